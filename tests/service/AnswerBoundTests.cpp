// The REST client and its token endpoint against answers that never end,
// break their framing or reach the answer limit, from a server in a process
// of its own writing as fast as the socket takes, reached directly or through
// a proxy: each call ends in one error (or its answer, at the limit), the
// client's memory stays within a fixed bound, and the next call on the same
// client is answered.
#include "tests/fakes/hostile-http/HostileExchange.h"

#include <gtest/gtest.h>

namespace {

using fakes::HostileEnd;

// The error the client ends each kind of answer with, as the probe prints it.
std::optional<QString> expectedFailure(const QString& client, const fakes::HostileCase& c) {
    const HostileEnd end = c.end;
    const QString answered =
        client == QLatin1String("api") ? QStringLiteral("/v2/credentials/list")
                                       : QStringLiteral("/realms/mirovance/protocol/openid-connect/token");
    switch (end) {
    case HostileEnd::tooLarge:
        return QStringLiteral("parseError Error parsing the response: ") + answered + QStringLiteral(" (") +
               fakes::restLimitWords(c) + u')';
    case HostileEnd::damaged: return QStringLiteral("networkError The server's response arrived damaged or cut short.");
    case HostileEnd::answered: break;
    }
    return std::nullopt;
}

class RestAnswerBound : public ::testing::TestWithParam<fakes::HostileCase> {};

TEST_P(RestAnswerBound, EndsInOneErrorWithinTheBoundAndTheNextCallIsAnswered) {
    fakes::HostileServer server(GetParam());
    ASSERT_FALSE(server.origin().isEmpty()) << "the server did not start";
    for (const char* client : {"api", "token"}) {
        SCOPED_TRACE(client);
        const fakes::ProbeOutcome outcome = server.probe(QString::fromLatin1(client), QString::fromLatin1(GetParam().shape));

        ASSERT_TRUE(outcome.reported) << outcome.said.toStdString();
        EXPECT_EQ(outcome.failure, expectedFailure(QString::fromLatin1(client), GetParam())) << outcome.said.toStdString();
        EXPECT_LE(outcome.growthKiB, fakes::peakGrowthLimitKiB) << outcome.said.toStdString();
        EXPECT_TRUE(outcome.nextAnswered) << outcome.said.toStdString();
        // Behind the proxy every call to hostile.test went through it, and none to 127.0.0.1.
        EXPECT_EQ(outcome.relayed, fakes::expectedRelayed(GetParam())) << outcome.said.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RestAnswerBound, ::testing::ValuesIn(fakes::hostileCases()),
                         [](const auto& info) { return fakes::hostileCaseName(info.param); });

}  // namespace
