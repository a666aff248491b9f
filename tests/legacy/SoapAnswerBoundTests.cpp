// The legacy SOAP client against answers that never end or break their
// framing, from a server in a process of its own writing as fast as the
// socket takes: each call ends in one error, the client's memory stays within
// a fixed bound, and the next call is answered.
#include "tests/fakes/hostile-http/HostileExchange.h"

#include <gtest/gtest.h>

namespace {

using fakes::HostileEnd;

QString expectedFailure(HostileEnd end) {
    if (end == HostileEnd::damaged) return QStringLiteral("networkError The server's response arrived damaged or cut short.");
    // Past the limit, or what came cannot be read: both leave no answer to GetApiVersion.
    return QStringLiteral("parseError Error parsing the response: Unexpected server response for GetApiVersion.");
}

class SoapAnswerBound : public ::testing::TestWithParam<fakes::HostileCase> {};

TEST_P(SoapAnswerBound, EndsInOneErrorWithinTheBoundAndTheNextCallIsAnswered) {
    const fakes::HostileServer server(GetParam().https);
    ASSERT_FALSE(server.origin().isEmpty()) << "the server did not start";

    const fakes::ProbeOutcome outcome = server.probe(QStringLiteral("soap"), QString::fromLatin1(GetParam().shape));

    ASSERT_TRUE(outcome.reported) << outcome.said.toStdString();
    EXPECT_EQ(outcome.failure, expectedFailure(GetParam().end)) << outcome.said.toStdString();
    EXPECT_LE(outcome.growthKiB, fakes::peakGrowthLimitKiB) << outcome.said.toStdString();
    EXPECT_TRUE(outcome.nextAnswered) << outcome.said.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Shapes, SoapAnswerBound, ::testing::ValuesIn(fakes::hostileCases()),
                         [](const auto& info) { return fakes::hostileCaseName(info.param); });

}  // namespace
