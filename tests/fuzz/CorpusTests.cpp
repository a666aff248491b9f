// The seeds the fuzz targets start from: each target has some, and each seed
// is a valid input of the kind that target reads, so that the fuzzer starts
// inside the formats instead of at their first byte.
#include "shared/KorvalithSigningXPC.h"
#include "shared/TokenConfiguration.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <gtest/gtest.h>

namespace {

const QString fuzzFolder = QStringLiteral(KORVALITH_SOURCE_DIR "/tests/fuzz");

std::vector<std::uint8_t> bytesOf(const QString& path) {
    const QByteArray read = testsupport::readAll(path);
    return {read.begin(), read.end()};
}

QFileInfoList seedsOf(const QString& target) {
    return QDir(fuzzFolder + QStringLiteral("/corpus/") + target).entryInfoList(QDir::Files, QDir::Name);
}

// A payload that decodes, as a request or a reply, to what encodes back to it.
bool decodesWhole(std::span<const std::uint8_t> payload) {
    using X = KorvalithSigningXPC;
    const auto same = [&](const std::optional<std::vector<std::uint8_t>>& frame) {
        return frame && std::equal(frame->begin() + X::headerLength, frame->end(), payload.begin(), payload.end());
    };
    if (const auto request = X::decodeRequest(payload)) return same(X::encode(*request));
    if (const auto reply = X::decodeReply(payload)) return same(X::encode(*reply));
    return false;
}

}  // namespace

TEST(FuzzCorpus, EveryTargetHasSeeds) {
    const QStringList targets = QDir(fuzzFolder).entryList({QStringLiteral("*_fuzzer.cpp")}, QDir::Files);
    ASSERT_FALSE(targets.isEmpty());
    for (const QString& source : targets) {
        const QString target = QFileInfo(source).completeBaseName();
        SCOPED_TRACE(target.toStdString());
        EXPECT_GE(seedsOf(target).size(), 3);
    }
}

TEST(FuzzCorpus, TokenConfigurationSeedsAreConfigurationsTheModuleReads) {
    std::size_t containers = 0;
    for (const QFileInfo& seed : seedsOf(QStringLiteral("token_configuration_fuzzer"))) {
        SCOPED_TRACE(seed.fileName().toStdString());
        const auto bytes = bytesOf(seed.filePath());
        std::string why;
        const auto configuration = TokenConfiguration::parse(bytes, &why);
        ASSERT_TRUE(configuration) << why;
        EXPECT_EQ(configuration->serialize(), bytes);
        containers = std::max(containers, configuration->containers.size());
    }
    EXPECT_GE(containers, 2u) << "no seed holds several certificates";
}

TEST(FuzzCorpus, SigningSeedsAreMessagesOrStreamsOfFrames) {
    int requests = 0;
    int replies = 0;
    int streams = 0;
    for (const QFileInfo& seed : seedsOf(QStringLiteral("signing_xpc_fuzzer"))) {
        SCOPED_TRACE(seed.fileName().toStdString());
        const auto bytes = bytesOf(seed.filePath());
        if (decodesWhole(bytes)) {
            if (KorvalithSigningXPC::decodeRequest(bytes)) ++requests;
            else ++replies;
            continue;
        }
        // Otherwise whole frames one after another, as a socket carries them.
        KorvalithSigningXPC::FrameReader reader;
        reader.append(bytes);
        int frames = 0;
        while (const auto payload = reader.next()) {
            EXPECT_TRUE(decodesWhole(*payload));
            ++frames;
        }
        EXPECT_FALSE(reader.failed());
        EXPECT_EQ(reader.pending(), 0u);
        EXPECT_GE(frames, 1) << "neither a message nor frames";
        ++streams;
    }
    EXPECT_GE(requests, 1);
    EXPECT_GE(replies, 1);
    EXPECT_GE(streams, 1);
}
