// The update feed's check against answers that never end, break their
// framing or reach the answer limit, from a server in a process of its own
// writing as fast as the socket takes, reached directly or through a proxy:
// each check ends in one error (or reads the feed, at the limit), the memory
// stays within a fixed bound, and the next check on the same client reads the
// feed.
#include "tests/fakes/TestFeedSigner.h"
#include "tests/fakes/hostile-http/HostileExchange.h"

#include <gtest/gtest.h>

namespace {

using fakes::HostileEnd;

class FeedAnswerBound : public ::testing::TestWithParam<fakes::HostileCase> {};

TEST_P(FeedAnswerBound, EndsInOneErrorWithinTheBoundAndTheNextCheckReadsTheFeed) {
    const TestFeedSigner signer;
    const QByteArray feed = signer.sign(TestFeedSigner::document(
        {{QStringLiteral("110"), QStringLiteral("1.1"), {}, {}, QStringLiteral("https://example.org/k.tar.xz")}}));
    fakes::HostileServer server(GetParam(), feed);
    ASSERT_FALSE(server.origin().isEmpty()) << "the server did not start";

    const fakes::ProbeOutcome outcome = server.probe(QStringLiteral("feed"), QString::fromLatin1(GetParam().shape),
                                                     {QStringLiteral("--feed-key"), signer.publicKey()});

    ASSERT_TRUE(outcome.reported) << outcome.said.toStdString();
    switch (GetParam().end) {
    case HostileEnd::tooLarge:
        EXPECT_EQ(outcome.failure, fakes::feedLimitWords(GetParam())) << outcome.said.toStdString();
        break;
    case HostileEnd::damaged:
        EXPECT_EQ(outcome.failure, QStringLiteral("response damaged or cut short")) << outcome.said.toStdString();
        break;
    case HostileEnd::answered: EXPECT_EQ(outcome.failure, std::nullopt) << outcome.said.toStdString(); break;
    }
    EXPECT_LE(outcome.growthKiB, fakes::peakGrowthLimitKiB) << outcome.said.toStdString();
    EXPECT_TRUE(outcome.nextAnswered) << outcome.said.toStdString();
    // Behind the proxy every call to hostile.test went through it, and none to 127.0.0.1.
    EXPECT_EQ(outcome.relayed, fakes::expectedRelayed(GetParam())) << outcome.said.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Shapes, FeedAnswerBound, ::testing::ValuesIn(fakes::hostileCases()),
                         [](const auto& info) { return fakes::hostileCaseName(info.param); });

}  // namespace
