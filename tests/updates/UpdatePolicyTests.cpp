/*
 * Tests the parts of the update policy that work on plain data. verifySignedFeed checks a feed
 * against its trailing signature block and returns the bytes the signature covers, or throws a
 * PolicyError whose kind the tests compare. parseItems reads items from the RSS and throws
 * malformedFeed on bad XML. requiredUpdate derives the requirement from those items and the system
 * version, and logs when a critical minimum cannot be reached. compareVersions and SystemVersion
 * read version text, and one process test checks that the signing script produces the same bytes
 * as the test signer.
 */
#include "agent/core/UpdatePolicy.h"
#include "tests/fakes/TestFeedSigner.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <functional>
#include <gtest/gtest.h>

namespace {

using Kind = UpdatePolicy::PolicyError::Kind;
using Item = UpdatePolicy::Item;

// A function-local static is built on its first call, so sig below, a namespace-scope value
// computed at start-up, never reaches an unconstructed signer.
const TestFeedSigner& feedSigner() {
    static const TestFeedSigner instance;
    return instance;
}

// One item, build 105 shown as 1.0.5. Every signature case is built around these bytes.
const QByteArray kDocument = TestFeedSigner::document({{QStringLiteral("105"), QStringLiteral("1.0.5")}});

QByteArray block(const QByteArray& lines) { return "<!-- korvalith-signature:\n" + lines + "-->\n"; }
QByteArray signatureLine(const QByteArray& document) {
    return "edSignature: " + feedSigner().signature(document).toBase64() + "\n";
}
// The optional line that gives the size of the signed document. When it is present, the verifier
// compares the document's size with it.
QByteArray lengthLine(qsizetype length) { return "length: " + QByteArray::number(length) + "\n"; }

// nullopt: the feed verifies and gives the document back.
std::optional<Kind> outcome(const QByteArray& feed, const QString& key, QByteArray* signedBytes = nullptr) {
    // Any exception other than PolicyError escapes and fails the test.
    try {
        const QByteArray bytes = UpdatePolicy::verifySignedFeed(feed, key);
        if (signedBytes) *signedBytes = bytes;
        return std::nullopt;
    } catch (const UpdatePolicy::PolicyError& error) {
        return error.kind();
    }
}

struct SignatureCase {
    const char* name;
    std::function<QByteArray()> feed;
    std::optional<Kind> expected;
    // Cases name another key only when the key itself is under test.
    QString key = feedSigner().publicKey();
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class FeedSignature : public testing::TestWithParam<SignatureCase> {};

TEST_P(FeedSignature, Outcome) {
    const SignatureCase& c = GetParam();
    QByteArray signedBytes;
    const auto result = outcome(c.feed(), c.key, &signedBytes);
    EXPECT_EQ(result, c.expected);
    // On success, the returned bytes are exactly the document before the block, however the block
    // is laid out.
    if (!c.expected) {
        EXPECT_EQ(signedBytes, kDocument);
    }
}

// The signature line for kDocument under the test key, shared by the cases that build their own
// blocks.
const QByteArray sig = signatureLine(kDocument);

// The rules the cases show. A feed is unsigned when its block is missing, not closed by -->, or
// has a marker not followed by a line feed. It is also unsigned when the signature line is
// missing, indented or not decodable, or when the block is not UTF-8. The last block and its last
// signature or length line count. A length must equal the document size, but an empty, non-numeric
// or overflowing value means no length. A bad key is reported before the signature is checked.
// Bytes after the closing line are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedSignature,
    testing::Values(
        SignatureCase{"signed", [] { return feedSigner().sign(kDocument); }, std::nullopt},
        SignatureCase{"emptyFeed", [] { return QByteArray(); }, Kind::unsignedFeed},
        SignatureCase{"noBlock", [] { return kDocument; }, Kind::unsignedFeed},
        SignatureCase{"markerWithoutEnd",
                      [] { return kDocument + "<!-- korvalith-signature:\n" + sig + lengthLine(kDocument.size()); },
                      Kind::unsignedFeed},
        SignatureCase{"otherKeyword",
                      [] { return kDocument + "<!-- signature:\n" + sig + "-->\n"; }, Kind::unsignedFeed},
        SignatureCase{"markerWithoutLineFeed",
                      [] { return kDocument + "<!-- korvalith-signature: " + sig + "-->\n"; }, Kind::unsignedFeed},
        SignatureCase{"indentedSignatureLine", [] { return kDocument + block(" " + sig); }, Kind::unsignedFeed},
        SignatureCase{"noSignatureLine", [] { return kDocument + block(lengthLine(kDocument.size())); },
                      Kind::unsignedFeed},
        SignatureCase{"signatureNotBase64", [] { return kDocument + block("edSignature: abc\n"); },
                      Kind::unsignedFeed},
        SignatureCase{"blockNotUtf8", [] { return kDocument + block(sig + "note: \xff\xfe\n"); }, Kind::unsignedFeed},
        SignatureCase{"foreignCharactersInSignatureIgnored",
                      [] {
                          // Stray characters and spaces in the signature value are skipped, unlike
                          // in the key, where even a trailing line feed is rejected.
                          QByteArray spread = feedSigner().signature(kDocument).toBase64();
                          // Inserted at offset 20, inside the base64 text.
                          spread.insert(20, "*~ ");
                          return kDocument + block("edSignature: \t" + spread + " \n");
                      },
                      std::nullopt},
        SignatureCase{"signatureOf63Bytes",
                      [] { return kDocument + block("edSignature: " + feedSigner().signature(kDocument).left(63).toBase64() + "\n"); },
                      Kind::badSignature},
        SignatureCase{"laterSignatureLineWins",
                      [] { return kDocument + block(signatureLine("other") + sig); }, std::nullopt},
        SignatureCase{"alteredByte",
                      [] {
                          QByteArray feed = feedSigner().sign(kDocument);
                          // The first 105 lies in the document, before the block, so the signed
                          // bytes change while the block stays as it was.
                          feed[feed.indexOf("105")] = '6';
                          return feed;
                      },
                      Kind::badSignature},
        SignatureCase{"signedByAnotherKey", [] { return feedSigner().sign(kDocument); }, Kind::badSignature,
                      TestFeedSigner::otherPublicKey()},
        SignatureCase{"lengthOneHigher", [] { return kDocument + block(sig + lengthLine(kDocument.size() + 1)); },
                      Kind::badSignature},
        SignatureCase{"lengthOneLower", [] { return kDocument + block(lengthLine(kDocument.size() - 1) + sig); },
                      Kind::badSignature},
        SignatureCase{"lengthWithPlus",
                      [] { return kDocument + block(sig + "length: +" + QByteArray::number(kDocument.size()) + "\n"); },
                      std::nullopt},
        SignatureCase{"lengthEmptyMeansNone", [] { return kDocument + block(sig + "length:  \n"); }, std::nullopt},
        SignatureCase{"lengthNotNumericMeansNone", [] { return kDocument + block(sig + "length: 12a\n"); },
                      std::nullopt},
        SignatureCase{"lengthOverflowMeansNone",
                      [] { return kDocument + block(sig + "length: 99999999999999999999\n"); }, std::nullopt},
        SignatureCase{"laterLengthLineReplacesEvenWithNone",
                      [] { return kDocument + block(sig + lengthLine(3) + "length: x\n"); }, std::nullopt},
        SignatureCase{"laterWrongLengthCounts",
                      [] { return kDocument + block(sig + lengthLine(kDocument.size()) + lengthLine(3)); },
                      Kind::badSignature},
        SignatureCase{"crlfAndOtherLineEnds",
                      [] {
                          // A blank CRLF line after the marker, lines ending in CRLF or in another
                          // line separator, and a closing --> with no line feed are all accepted.
                          return kDocument + "<!-- korvalith-signature:\n\r\n" + sig.trimmed() + "\r\n" +
                                 lengthLine(kDocument.size()).trimmed() + "\xe2\x80\xa8" + "-->";
                      },
                      std::nullopt},
        SignatureCase{"bytesAfterEndIgnored", [] { return feedSigner().sign(kDocument) + "\n\ngarbage <!-- \xff"; },
                      std::nullopt},
        SignatureCase{"secondBogusMarkerIsTheOneChecked",
                      [] { return feedSigner().sign(kDocument) + block("edSignature: AAAA\n"); }, Kind::badSignature},
        SignatureCase{"secondMarkerWithoutSignature",
                      [] { return feedSigner().sign(kDocument) + block("note: none\n"); }, Kind::unsignedFeed},
        SignatureCase{"keyNotBase64", [] { return feedSigner().sign(kDocument); }, Kind::badPublicKey,
                      QStringLiteral("not a key!")},
        SignatureCase{"keyWithLineBreak", [] { return feedSigner().sign(kDocument); }, Kind::badPublicKey,
                      feedSigner().publicKey() + u'\n'},
        SignatureCase{"keyOf31Bytes", [] { return feedSigner().sign(kDocument); }, Kind::badPublicKey,
                      QString::fromLatin1(QByteArray(31, 'k').toBase64())},
        SignatureCase{"keyEmpty", [] { return feedSigner().sign(kDocument); }, Kind::badPublicKey, QString()},
        SignatureCase{"badKeyReportedBeforeBadSignature", [] { return kDocument + block(signatureLine("x")); },
                      Kind::badPublicKey, QString::fromLatin1(QByteArray(33, 'k').toBase64())}),
    [](const testing::TestParamInfo<SignatureCase>& info) { return std::string(info.param.name); });

TEST(FeedSignature, TwoBlocksTheFirstIsSignedContent) {
    // Signing an already signed feed: the outer block, the last one, is the one checked, and the
    // inner block becomes part of the signed content.
    const QByteArray once = feedSigner().sign(kDocument);
    QByteArray signedBytes;
    EXPECT_EQ(outcome(feedSigner().sign(once), feedSigner().publicKey(), &signedBytes), std::nullopt);
    EXPECT_EQ(signedBytes, once);
}

TEST(FeedSignature, ErrorsCarryTheirCaseNames) {
    const std::pair<Kind, const char*> names[] = {{Kind::unsignedFeed, "unsigned"},
                                                  {Kind::badPublicKey, "badPublicKey"},
                                                  {Kind::badSignature, "badSignature"},
                                                  {Kind::malformedFeed, "malformedFeed"}};
    // name() and what() give the same text for each kind, and this is the text the monitor's log
    // lines show in brackets.
    for (const auto& [kind, name] : names) {
        EXPECT_EQ(UpdatePolicy::PolicyError(kind).name(), QString::fromLatin1(name));
        EXPECT_STREQ(UpdatePolicy::PolicyError(kind).what(), name);
    }
}

// The signing tool and the agent agree on the format: a feed signed by
// scripts/sign-feed verifies under the key it prints.
TEST(SignFeedTool, SignsWhatTheAgentVerifies) {
    // The script takes a PEM private key, and a compile-time macro gives its path.
    testsupport::ScratchDir dir;
    testsupport::writeAll(dir.file("key.pem"), feedSigner().privateKeyPem());
    testsupport::writeAll(dir.file("feed.xml"), kDocument);

    QProcess publicKey;
    // --public-key prints the base64 public key for the PEM file, and it must equal the key the
    // verifier is given.
    publicKey.start(QStringLiteral(KORVALITH_SIGN_FEED_SCRIPT), {QStringLiteral("--public-key"), dir.file("key.pem")});
    ASSERT_TRUE(publicKey.waitForFinished(30000));
    ASSERT_EQ(publicKey.exitCode(), 0) << publicKey.readAllStandardError().constData();
    EXPECT_EQ(QString::fromLatin1(publicKey.readAllStandardOutput().trimmed()), feedSigner().publicKey());

    QProcess sign;
    // Signing writes the signed feed to standard output.
    sign.start(QStringLiteral(KORVALITH_SIGN_FEED_SCRIPT), {dir.file("key.pem"), dir.file("feed.xml")});
    ASSERT_TRUE(sign.waitForFinished(30000));
    ASSERT_EQ(sign.exitCode(), 0) << sign.readAllStandardError().constData();
    const QByteArray feed = sign.readAllStandardOutput();
    EXPECT_EQ(feed, feedSigner().sign(kDocument));  // Ed25519 signatures are deterministic
    QByteArray signedBytes;
    EXPECT_EQ(outcome(feed, feedSigner().publicKey(), &signedBytes), std::nullopt);
    EXPECT_EQ(signedBytes, kDocument);
}

// --- Items -------------------------------------------------------------------

QByteArray rss(const QByteArray& items) {
    // Declares the feed's namespace under the prefix the cases use. parseItems matches elements by
    // the namespace URI, not by the prefix.
    return R"(<?xml version="1.0"?><rss version="2.0" xmlns:korvalith="urn:ro.mirovance.korvalith:update-feed"><channel>)" +
           items + "</channel></rss>";
}

// The fields in order are version, short version, minimum system version, critical mark and
// enclosure URL. nullopt means the field is absent, which is not the same as an empty string.
Item item(QString version, std::optional<QString> shortVersion = std::nullopt,
          std::optional<QString> minimumSystem = std::nullopt, std::optional<QString> critical = std::nullopt,
          std::optional<QString> url = std::nullopt) {
    return Item{std::move(version), std::move(shortVersion), std::move(minimumSystem), std::move(critical),
                std::move(url)};
}

struct ParseCase {
    const char* name;
    QByteArray feed;
    QList<Item> expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class FeedItems : public testing::TestWithParam<ParseCase> {};

// Items come back in feed order, exactly as read.
TEST_P(FeedItems, Read) { EXPECT_EQ(UpdatePolicy::parseItems(GetParam().feed), GetParam().expected); }

// Version and short version come from the item's own elements or, failing those, from the last
// enclosure's attributes, which are reset for each item. An element wins even when it is empty.
// Text is trimmed, CDATA is read, and text restarts at each child element. Items without a version
// are dropped, even critical ones. Elements outside an item or under another namespace are
// ignored. A critical mark with no attribute reads as empty. A version field over 64 characters,
// or one that spans lines, drops only its own item.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedItems,
    testing::Values(
        ParseCase{"allElements",
                  rss("<item><korvalith:version>105</korvalith:version><korvalith:shortVersion>1.0.5</korvalith:shortVersion>"
                      "<korvalith:minimumSystemVersion>12</korvalith:minimumSystemVersion>"
                      "<korvalith:criticalUpdate korvalith:version=\"104\"/>"
                      "<enclosure url=\"https://example.org/k.tar.xz\"/></item>"),
                  {item("105", "1.0.5", "12", "104", "https://example.org/k.tar.xz")}},
        ParseCase{"feedOrderKept",
                  rss("<item><korvalith:version>2</korvalith:version></item>"
                      "<item><korvalith:version>1</korvalith:version></item>"),
                  {item("2"), item("1")}},
        ParseCase{"textTrimmed",
                  rss("<item><korvalith:version>\n  105 \t</korvalith:version>"
                      "<korvalith:shortVersion> 1.0.5\n</korvalith:shortVersion></item>"),
                  {item("105", "1.0.5")}},
        ParseCase{"cdataText", rss("<item><korvalith:version><![CDATA[107]]></korvalith:version></item>"),
                  {item("107")}},
        ParseCase{"enclosureSuppliesVersions",
                  rss("<item><enclosure url=\"https://e/x\" korvalith:version=\"106\" korvalith:shortVersion=\"1.0.6\"/></item>"),
                  {item("106", "1.0.6", std::nullopt, std::nullopt, "https://e/x")}},
        ParseCase{"ownElementsWinOverEnclosure",
                  rss("<item><korvalith:version>110</korvalith:version><korvalith:shortVersion>1.1</korvalith:shortVersion>"
                      "<enclosure korvalith:version=\"99\" korvalith:shortVersion=\"0.9\"/></item>"),
                  {item("110", "1.1")}},
        ParseCase{"emptyShortVersionElementStillWins",
                  rss("<item><korvalith:version>110</korvalith:version><korvalith:shortVersion></korvalith:shortVersion>"
                      "<enclosure korvalith:shortVersion=\"0.9\"/></item>"),
                  {item("110", "")}},
        ParseCase{"laterEnclosureReplacesBoth",
                  rss("<item><enclosure korvalith:version=\"1\" korvalith:shortVersion=\"a\"/>"
                      "<enclosure korvalith:version=\"2\"/></item>"),
                  {item("2")}},
        ParseCase{"enclosureDoesNotLeakIntoNextItem",
                  rss("<item><enclosure korvalith:version=\"5\" korvalith:shortVersion=\"0.5\" url=\"https://e/5\"/></item>"
                      "<item><korvalith:version>6</korvalith:version></item>"),
                  {item("5", "0.5", std::nullopt, std::nullopt, "https://e/5"), item("6")}},
        ParseCase{"itemWithoutVersionDroppedEvenWhenCritical",
                  rss("<item><korvalith:shortVersion>9</korvalith:shortVersion><korvalith:criticalUpdate/></item>"
                      "<item><korvalith:version>   </korvalith:version></item>"),
                  {}},
        ParseCase{"criticalWithoutAttributeIsEmpty",
                  rss("<item><korvalith:version>200</korvalith:version><korvalith:criticalUpdate/></item>"),
                  {item("200", std::nullopt, std::nullopt, "")}},
        ParseCase{"criticalOutsideItemIgnored",
                  rss("<korvalith:criticalUpdate korvalith:version=\"900\"/><item><korvalith:version>3</korvalith:version></item>"),
                  {item("3")}},
        ParseCase{"versionOutsideItemIgnored",
                  rss("<korvalith:version>900</korvalith:version><item><korvalith:version>3</korvalith:version></item>"),
                  {item("3")}},
        ParseCase{"otherPrefixIsAnotherName",
                  R"(<rss xmlns:k="urn:ro.mirovance.korvalith:update-feed" xmlns:korvalith="urn:other"><channel>)"
                  "<item><k:version>5</k:version></item>"
                  "<item><korvalith:version>6</korvalith:version><k:criticalUpdate/></item></channel></rss>",
                  {item("6")}},
        // The text of an element restarts at every element start or end, so a
        // version split by a child element keeps only its last piece.
        ParseCase{"unknownElementsIgnored",
                  rss("<item><title>x</title><korvalith:version>4<b>ignored</b>5</korvalith:version>"
                      "<description>y</description></item>"),
                  {item("5")}},
        ParseCase{"noItems", rss(""), {}},
        // Versions end up in windows: one longer than a short version string
        // or on more than one line leaves its item out, the others stay.
        ParseCase{"versionsAtTheLengthLimitKept",
                  rss("<item><korvalith:version>" + QByteArray(64, '1') + "</korvalith:version><korvalith:shortVersion>" +
                      QByteArray(64, 'W') + "</korvalith:shortVersion><korvalith:criticalUpdate korvalith:version=\"" +
                      QByteArray(64, '2') + "\"/></item>"),
                  {item(QString(64, u'1'), QString(64, u'W'), std::nullopt, QString(64, u'2'))}},
        ParseCase{"tooLongVersionsLeaveTheirItemOut",
                  rss("<item><korvalith:version>" + QByteArray(65, '1') + "</korvalith:version></item>"
                      "<item><korvalith:version>3</korvalith:version><korvalith:shortVersion>" + QByteArray(4096, 'W') +
                      "</korvalith:shortVersion></item>"
                      "<item><enclosure korvalith:version=\"4\" korvalith:shortVersion=\"" + QByteArray(65, 'x') +
                      "\"/></item>"
                      "<item><korvalith:version>5</korvalith:version><korvalith:criticalUpdate korvalith:version=\"" +
                      QByteArray(65, '5') + "\"/></item>"
                      "<item><korvalith:version>6</korvalith:version><korvalith:shortVersion>1.0.6</korvalith:shortVersion></item>"),
                  {item("6", "1.0.6")}},
        ParseCase{"versionsOnMoreThanOneLineLeaveTheirItemOut",
                  rss("<item><korvalith:version>3</korvalith:version><korvalith:shortVersion>1\n\n\n\n2</korvalith:shortVersion></item>"
                      "<item><korvalith:version>4</korvalith:version><korvalith:shortVersion>1&#x2028;2</korvalith:shortVersion></item>"
                      "<item><korvalith:version>5&#x85;1</korvalith:version></item>"
                      "<item><korvalith:version>6</korvalith:version></item>"),
                  {item("6")}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(FeedItemsErrors, MalformedXmlIsMalformedFeed) {
    // Empty input, an unclosed element, an undefined entity, a second root element and plain text
    // must all throw malformedFeed. A parse that returns counts as a failure.
    const QByteArray feeds[] = {"", "<rss><channel></rss>", "<rss>&undefined;</rss>",
                                rss("<item><korvalith:version>1</korvalith:version></item>") + "<second/>",
                                "not xml at all"};
    for (const QByteArray& feed : feeds) {
        SCOPED_TRACE(feed.constData());
        try {
            UpdatePolicy::parseItems(feed);
            ADD_FAILURE() << "parsed";
        } catch (const UpdatePolicy::PolicyError& error) {
            EXPECT_EQ(error.kind(), Kind::malformedFeed);
        }
    }
}

TEST(FeedItemsErrors, ExternalEntitiesAreNeverRead) {
    testsupport::ScratchDir dir;
    testsupport::writeAll(dir.file("secret.txt"), "999");
    // mid(21) cuts the 21-character XML declaration off rss()'s output, so the DOCTYPE sits
    // between this declaration and the root element.
    const QByteArray feed = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY e SYSTEM \"file://" +
                            dir.file("secret.txt").toUtf8() + "\">]>" +
                            rss("<item><korvalith:version>&e;</korvalith:version></item>").mid(21);
    // The test passes either when the parse is refused as malformed or when the entity stays
    // unread. Either way, the file's 999 must never appear as a version.
    try {
        const QList<Item> items = UpdatePolicy::parseItems(feed);
        for (const Item& read : items) EXPECT_NE(read.version, QStringLiteral("999"));
    } catch (const UpdatePolicy::PolicyError& error) {
        EXPECT_EQ(error.kind(), Kind::malformedFeed);
    }
}

// --- Required update -----------------------------------------------------------

using Requirement = UpdatePolicy::Requirement;
using SystemVersion = UpdatePolicy::SystemVersion;

// A nullopt system stands for an unknown system version. logsIgnored says whether the line for a
// minimum no compatible update reaches is expected.
struct RequirementCase {
    const char* name;
    QList<Item> items;
    std::optional<SystemVersion> system;
    std::optional<Requirement> expected;
    bool logsIgnored = false;
};

void PrintTo(const RequirementCase& c, std::ostream* os) { *os << c.name; }

class RequiredUpdate : public testing::TestWithParam<RequirementCase> {};

TEST_P(RequiredUpdate, Derived) {
    const RequirementCase& c = GetParam();
    LogCapture log;
    EXPECT_EQ(UpdatePolicy::requiredUpdate(c.items, c.system), c.expected);
    // Only the fixed end of the ignored line is matched here. The next test checks the whole line.
    const bool logged = !log.lines().filter(QStringLiteral("nu îl atinge — ignorat")).isEmpty();
    EXPECT_EQ(logged, c.logsIgnored);
}

// 12.0.0, which meets each item's minimum system except where a case sets 14 or 99.
const SystemVersion debian12{12, 0, 0};

// The minimum build is the highest critical mark, and an empty mark stands for the item's own
// version. When the system version is known, an item whose minimum system is above it is
// incompatible. If no compatible item ranks at or above the minimum, no requirement is made and a
// line is logged. For example, marks 150 and 180 give minimum 180, shown as 1.8 from item 180. The
// display text comes from an item ranking equal to the minimum where possible, otherwise from the
// lowest compatible item above it, and otherwise it is the minimum build.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequiredUpdate,
    testing::Values(
        RequirementCase{"noCriticalItem", {item("105", "1.0.5"), item("106")}, debian12, std::nullopt},
        RequirementCase{"noItems", {}, debian12, std::nullopt},
        RequirementCase{"criticalWithoutVersionUsesItsOwn", {item("200", "2.0", {}, "")}, debian12,
                        Requirement{"200", "2.0"}},
        RequirementCase{"highestCriticalWins",
                        {item("150", "1.5", {}, "150"), item("190", "1.9", {}, "180"), item("180", "1.8")},
                        debian12, Requirement{"180", "1.8"}},
        RequirementCase{"criticalNamesOlderBuild", {item("300", "3.0", {}, "120"), item("120", "1.2")}, debian12,
                        Requirement{"120", "1.2"}},
        RequirementCase{"nothingCompatibleReachesIt",
                        {item("200", "2.0", "14.0", ""), item("100", "1.0")}, SystemVersion{13, 6, 1}, std::nullopt,
                        true},
        RequirementCase{"minimumSystemEqualIsCompatible", {item("200", "2.0", "13.6.1", "")}, SystemVersion{13, 6, 1},
                        Requirement{"200", "2.0"}},
        RequirementCase{"unknownSystemTakesEveryItem", {item("200", "2.0", "99", "")}, std::nullopt,
                        Requirement{"200", "2.0"}},
        // The first item ranking equal to the minimum has no short version: the
        // search stops there, and the lowest candidate (that same item) has none either.
        RequirementCase{"exactItemWithoutShortStopsSearch",
                        {item("200", {}, {}, ""), item("200", "2.0-late"), item("210", "2.1")}, debian12,
                        Requirement{"200", "200"}},
        RequirementCase{"lowestCandidateShortWhenExactIsIncompatible",
                        {item("200", {}, "14", ""), item("200", "2.0-late"), item("210", "2.1")}, debian12,
                        Requirement{"200", "2.0-late"}},
        RequirementCase{"lowestCandidateShortWhenExactHasNone",
                        {item("210", "2.1", {}, "200"), item("205", "2.0.5")}, debian12, Requirement{"200", "2.0.5"}},
        RequirementCase{"displayFallsBackToBuild", {item("210", {}, {}, "200")}, debian12,
                        Requirement{"200", "200"}},
        RequirementCase{"equalRankingBuildsCountAsExact", {item("2.0", "two", {}, "2")}, debian12,
                        Requirement{"2", "two"}},
        RequirementCase{"incompatibleExactStillNamesDisplay",
                        {item("200", "2.0", "14", ""), item("201", "2.0.1")}, debian12, Requirement{"200", "2.0"}}),
    [](const testing::TestParamInfo<RequirementCase>& info) { return std::string(info.param.name); });

TEST(RequiredUpdateRules, LogLineNamesTheMinimum) {
    LogCapture log;
    // Item 200 needs system 14.0 and the system is 13.6.1, so nothing compatible reaches build
    // 200.
    UpdatePolicy::requiredUpdate({item("200", "2.0", "14.0", "")}, SystemVersion{13, 6, 1});
    EXPECT_EQ(log.count(QStringLiteral(
                  "INFO Politică update: minim build 200 cerut, dar niciun update compatibil nu îl atinge — ignorat")),
              1);
}

// --- Versions ------------------------------------------------------------------

TEST(CompareVersions, Table) {
    // Versions split on dots and compare part by part as signed 64-bit numbers. Empty parts are
    // skipped, and missing parts count as 0. A part that is not a whole number counts as 0: 2a,
    // beta, a part with a leading space, or one past the largest signed 64-bit value. A leading +
    // or - is read as a sign. So 1.10 is above 1.9, and 1.2 equals 1.2.0.
    struct Row {
        const char* a;
        const char* b;
        int expected;
    } const rows[] = {
        {"1.10", "1.9", 1},   {"1.9", "1.10", -1},  {"1.2", "1.2.0", 0},   {"1.2a", "1.0", 0},
        {"", "0", 0},         {"", "0.0.1", -1},    {"1..2", "1.2", 0},    {"2", "10", -1},
        {"100", "100", 0},    {"+3", "3", 0},       {"-1", "0", -1},       {" 5", "0", 0},
        {"beta", "0", 0},     {"1.0.0.1", "1", 1},  {".5", "5", 0},        {"9223372036854775808", "0", 0},
        {"9223372036854775807", "9223372036854775806", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        EXPECT_EQ(UpdatePolicy::compareVersions(QString::fromLatin1(row.a), QString::fromLatin1(row.b)), row.expected);
        // Swapping the arguments must negate the result, so each row is checked in both
        // directions.
        EXPECT_EQ(UpdatePolicy::compareVersions(QString::fromLatin1(row.b), QString::fromLatin1(row.a)), -row.expected);
    }
}

TEST(SystemVersionText, ReadsOsReleaseVersionIds) {
    // Unlike compareVersions, fromText gives nullopt instead of zeroing a bad part. More than
    // three parts, a non-numeric part or a negative number give nullopt, and missing parts become
    // 0.
    const std::pair<const char*, std::optional<SystemVersion>> rows[] = {
        {"12", SystemVersion{12, 0, 0}},        {"22.04", SystemVersion{22, 4, 0}},
        {"3.18.4", SystemVersion{3, 18, 4}},    {"", std::nullopt},
        {"rolling", std::nullopt},              {"12.x", std::nullopt},
        {"1.2.3.4", std::nullopt},              {"-1", std::nullopt},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SystemVersion::fromText(QString::fromLatin1(text)), expected);
    }
    // text() writes the three parts joined by dots.
    EXPECT_EQ((SystemVersion{13, 6, 1}.text()), QStringLiteral("13.6.1"));
}

}  // namespace
