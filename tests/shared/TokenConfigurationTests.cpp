/*
 * Tests TokenConfiguration's binary format: serialize, parse and readFile. serialize returns an
 * empty optional when any container or the instance breaks a rule. parse enforces the same rules
 * on bytes, and also refuses truncation, trailing bytes, a wrong magic or a wrong version. It can
 * report the reason through an optional string. readFile accepts only a regular file no larger
 * than maximumFileSize.
 */
#include "shared/TokenConfiguration.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <gtest/gtest.h>

using Bytes = TokenConfiguration::Bytes;
using testsupport::ScratchDir;

namespace {

// Builds a container that passes every rule. The modulus starts with 0xC3, so it has no leading
// zero; the serial number and exponent are non-empty; and canSign is true only for even seeds.
TokenConfiguration::Container container(const std::string& id, std::uint8_t seed) {
    TokenConfiguration::Container c;
    c.objectID = id;
    c.certificateDER = Bytes(700, seed);
    c.modulus = Bytes(256, seed);
    c.modulus[0] = 0xC3;
    c.publicExponent = {0x01, 0x00, 0x01};
    c.subject = Bytes(40, std::uint8_t(seed + 1));
    c.issuer = Bytes(50, std::uint8_t(seed + 2));
    c.serialNumber = {0x02, 0x02, 0x4B, 0x56};
    c.canSign = seed % 2 == 0;
    return c;
}

TokenConfiguration twoContainers() {
    TokenConfiguration configuration;
    // Seeds 2 and 3 give one container that can sign and one that cannot, with distinct
    // identifiers.
    configuration.containers = {container("Ion Popescu", 2), container("certificat", 3)};
    return configuration;
}

}  // namespace

TEST(TokenConfiguration, RoundTripsEveryField) {
    const TokenConfiguration written = twoContainers();
    const auto bytes = written.serialize();
    ASSERT_TRUE(bytes);
    const auto read = TokenConfiguration::parse(*bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, written);
    // A default-constructed configuration is expected to carry the instance identifier
    // "korvalith".
    EXPECT_EQ(read->instanceID, "korvalith");
    EXPECT_FALSE(read->containers[1].canSign);
}

TEST(TokenConfiguration, AnEmptyTokenIsStillAToken) {
    // Zero containers still makes a valid file.
    const auto read = TokenConfiguration::parse(*TokenConfiguration{}.serialize());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->containers.empty());
}

TEST(TokenConfiguration, EveryTruncationAndAnyTrailingByteIsRefused) {
    const Bytes bytes = *twoContainers().serialize();
    for (std::size_t length = 0; length < bytes.size(); ++length)
        ASSERT_FALSE(TokenConfiguration::parse(std::span(bytes).first(length))) << length;
    Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(TokenConfiguration::parse(longer));
}

TEST(TokenConfiguration, RefusesAnotherMagicOrVersion) {
    const Bytes bytes = *twoContainers().serialize();
    Bytes wrongMagic = bytes;
    wrongMagic[0] = 'X';
    Bytes nextVersion = bytes;
    nextVersion[9] = 2;  // u16 version after the 8-byte magic
    // The reason is overwritten by each call, so only the version failure's text is checked.
    std::string why;
    EXPECT_FALSE(TokenConfiguration::parse(wrongMagic, &why));
    EXPECT_FALSE(TokenConfiguration::parse(nextVersion, &why));
    EXPECT_EQ(why, "unsupported version");
}

// Each row breaks one rule the reader enforces: the writer refuses it, so a
// file the module cannot read is never written.
struct BrokenCase {
    const char* name;
    // Changes a valid two-container configuration so that it breaks exactly one rule.
    void (*breakIt)(TokenConfiguration&);
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenConfiguration : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenConfiguration, IsNotWritten) {
    TokenConfiguration configuration = twoContainers();
    GetParam().breakIt(configuration);
    // serialize reports the broken rule by returning an empty optional.
    EXPECT_FALSE(configuration.serialize());
}

// The modulus cases sit one byte past each end: 63 bytes is too short and 2049 is too long.
INSTANTIATE_TEST_SUITE_P(
    Rules, BrokenConfiguration,
    ::testing::Values(
        BrokenCase{"EmptyObjectID", [](TokenConfiguration& c) { c.containers[0].objectID.clear(); }},
        BrokenCase{"ObjectIDNotUtf8", [](TokenConfiguration& c) { c.containers[0].objectID = "\xC3("; }},
        BrokenCase{"DuplicateObjectID", [](TokenConfiguration& c) { c.containers[1].objectID = "Ion Popescu"; }},
        BrokenCase{"EmptyCertificate", [](TokenConfiguration& c) { c.containers[0].certificateDER.clear(); }},
        BrokenCase{"ModulusWithLeadingZero", [](TokenConfiguration& c) { c.containers[0].modulus[0] = 0; }},
        BrokenCase{"ModulusTooShort", [](TokenConfiguration& c) { c.containers[0].modulus.resize(63); }},
        BrokenCase{"ModulusTooLong", [](TokenConfiguration& c) { c.containers[0].modulus.resize(2049, 1); }},
        BrokenCase{"EmptyExponent", [](TokenConfiguration& c) { c.containers[0].publicExponent.clear(); }},
        BrokenCase{"EmptySerial", [](TokenConfiguration& c) { c.containers[0].serialNumber.clear(); }},
        BrokenCase{"EmptyInstance", [](TokenConfiguration& c) { c.instanceID.clear(); }},
        BrokenCase{"TooManyContainers", [](TokenConfiguration& c) {
                       // Starts at the current count of 2 and adds up to index maximumContainers
                       // inclusive. If maximumContainers were 4, it would add c2, c3 and c4, for
                       // five containers in all, one over the limit.
                       for (std::size_t i = c.containers.size(); i <= TokenConfiguration::maximumContainers; ++i)
                           c.containers.push_back(container("c" + std::to_string(i), 4));
                   }}));

TEST(TokenConfiguration, TheReaderChecksTheRulesItselfNotOnlyTheWriter) {
    TokenConfiguration configuration;
    configuration.containers = {container("Ixx", 2), container("Jxx", 2)};
    const Bytes valid = *configuration.serialize();
    ASSERT_TRUE(TokenConfiguration::parse(valid));
    // Returns the offset of the first match, or valid.size() when there is none; the bounds check
    // below catches the second case.
    auto offsetOf = [&](const Bytes& marker) {
        return std::size_t(std::search(valid.begin(), valid.end(), marker.begin(), marker.end()) - valid.begin());
    };
    // Each edit changes one byte of a valid file. Turning "Jxx" into "Ixx" duplicates the first
    // identifier. The u32 length 3 followed by 01 00 01 locates the exponent, and + 4 steps past
    // the length. The last byte is the second container's can-sign flag.
    const std::pair<const char*, std::size_t> edits[] = {
        {"second identifier made equal to the first", offsetOf({'J', 'x', 'x'})},
        {"modulus with a leading zero", offsetOf({0xC3})},
        {"exponent with a leading zero", offsetOf({0, 0, 0, 3, 1, 0, 1}) + 4},
        {"can-sign flag 2", valid.size() - 1},
    };
    // The entries pair with edits by index.
    const std::uint8_t replacement[] = {'I', 0, 0, 2};
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        Bytes broken = valid;
        ASSERT_LT(edits[i].second, broken.size()) << edits[i].first;
        broken[edits[i].second] = replacement[i];
        EXPECT_FALSE(TokenConfiguration::parse(broken)) << edits[i].first;
    }
}

TEST(TokenConfigurationFile, ReadsARegularFileAndNothingElse) {
    ScratchDir dir;
    const QString good = dir.file(QStringLiteral("korvalith.token"));
    const Bytes bytes = *twoContainers().serialize();
    testsupport::writeAll(good, QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    // A valid file round-trips to an equal configuration.
    EXPECT_EQ(TokenConfiguration::readFile(good.toStdString()), twoContainers());

    EXPECT_FALSE(TokenConfiguration::readFile(dir.file(QStringLiteral("missing")).toStdString()));
    EXPECT_FALSE(TokenConfiguration::readFile(dir.path().toStdString())) << "a folder";
    const QString huge = dir.file(QStringLiteral("huge.token"));
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    // Grows the file to one byte over maximumFileSize, so the size check alone has to refuse it.
    ASSERT_TRUE(file.resize(qint64(TokenConfiguration::maximumFileSize) + 1));
    file.close();
    std::string why;
    EXPECT_FALSE(TokenConfiguration::readFile(huge.toStdString(), &why));
    // /dev/zero is not a regular file and never ends, so the refusal cannot depend on reaching end
    // of file.
    EXPECT_FALSE(TokenConfiguration::readFile("/dev/zero")) << "a device, however long";
}
