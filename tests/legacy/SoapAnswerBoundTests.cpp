// The legacy SOAP client against answers that never end, break their framing
// or reach the answer limit, from a server in a process of its own writing as
// fast as the socket takes, reached directly or through a proxy: each call
// ends in one error (or its answer, at the limit), the client's memory stays
// within a fixed bound, and the next call is answered.
#include "tests/fakes/hostile-http/HostileExchange.h"

#include <gtest/gtest.h>

namespace {

using fakes::HostileEnd;

std::optional<QString> expectedFailure(HostileEnd end) {
    switch (end) {
    case HostileEnd::damaged: return QStringLiteral("networkError The server's response arrived damaged or cut short.");
    // Past a limit: no answer to GetApiVersion.
    case HostileEnd::tooLarge:
        return QStringLiteral("parseError Error parsing the response: Unexpected server response for GetApiVersion.");
    case HostileEnd::answered: break;
    }
    return std::nullopt;
}

class SoapAnswerBound : public ::testing::TestWithParam<fakes::HostileCase> {};

TEST_P(SoapAnswerBound, EndsInOneErrorWithinTheBoundAndTheNextCallIsAnswered) {
    fakes::HostileServer server(GetParam());
    ASSERT_FALSE(server.origin().isEmpty()) << "the server did not start";

    const fakes::ProbeOutcome outcome = server.probe(QStringLiteral("soap"), QString::fromLatin1(GetParam().shape));

    ASSERT_TRUE(outcome.reported) << outcome.said.toStdString();
    EXPECT_EQ(outcome.failure, expectedFailure(GetParam().end)) << outcome.said.toStdString();
    EXPECT_LE(outcome.growthKiB, fakes::peakGrowthLimitKiB) << outcome.said.toStdString();
    EXPECT_TRUE(outcome.nextAnswered) << outcome.said.toStdString();
    // Behind the proxy every call to hostile.test went through it, and none to 127.0.0.1.
    EXPECT_EQ(outcome.relayed, fakes::expectedRelayed(GetParam())) << outcome.said.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Shapes, SoapAnswerBound, ::testing::ValuesIn(fakes::hostileCases()),
                         [](const auto& info) { return fakes::hostileCaseName(info.param); });

}  // namespace
