// A client whose Info.json names no usable service refuses every call with
// the configuration's error: nothing reaches any server, and no one is asked
// to confirm a session that could not be used anyway.
#include "tests/service/ServiceTestSupport.h"

using namespace servicetest;

// Google Test prints each parameter with this: the unreadable file when one is set, else the wrong
// keys joined by commas, so the first value below prints KorvalithApiBaseURL.
void PrintTo(const RestService::ConfigurationProblem& problem, std::ostream* os) {
    *os << (problem.unreadableFile.isEmpty() ? problem.wrongKeys.join(u',') : problem.unreadableFile).toStdString();
}

namespace {

class WrongConfiguration : public ServiceTest, public ::testing::WithParamInterface<RestService::ConfigurationProblem> {
protected:
    // The client a wrong Info.json gives, with the fake service's addresses
    // left in place: were anything sent, the service would see it.
    std::unique_ptr<TestableRestService> misconfiguredClient() {
        RestService::Configuration wrong = configuration();
        // Only the problem differs from a working configuration, so the problem alone must make
        // every call fail.
        wrong.problem = GetParam();
        return makeClient(wrong);
    }
};

TEST_P(WrongConfiguration, EveryCallFailsWithItAndSendsNothing) {
    // A remembered stay-signed-in session would ask for presence first.
    remember(QStringLiteral("stored-refresh"), true);
    const auto client = misconfiguredClient();
    const QString id = QStringLiteral("cred-ana-1");
    const QStringList hashes{QStringLiteral("q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=")};
    const QString sha256 = QStringLiteral("2.16.840.1.101.3.4.2.1");
    const QString rsa = QStringLiteral("1.2.840.113549.1.1.11");

    // Errors are collected first and checked in one loop, where SCOPED_TRACE names the operation
    // in any failure.
    std::vector<std::pair<const char*, RestService::RestError>> failures;
    // restError records a failure when a call succeeds, so a call that ignores the problem fails
    // the test here.
    failures.emplace_back("accessToken", run(client->accessToken()).restError());
    failures.emplace_back("login", run(client->login(QStringLiteral("ana@example.test"), QStringLiteral("pw"))).restError());
    failures.emplace_back("exchangeAuthorizationCode",
                          run(client->exchangeAuthorizationCodeUncommitted(QStringLiteral("code"),
                                                                           QStringLiteral("http://localhost:9111"),
                                                                           QStringLiteral("verifier")))
                              .restError());
    failures.emplace_back("listCredentials", run(client->listCredentials()).restError());
    failures.emplace_back("credentialInfo", run(client->credentialInfo(id)).restError());
    failures.emplace_back("getChallenge", run(client->getChallenge(id, QStringLiteral("SMS"))).restError());
    failures.emplace_back("authorize", run(client->authorize(id, hashes, sha256, QStringLiteral("1234"), std::nullopt,
                                                             std::nullopt, 1))
                                           .restError());
    failures.emplace_back("signHash", run(client->signHash(id, QStringLiteral("sad"), hashes, sha256, rsa)).restError());
    failures.emplace_back("post", run(client->post(QStringLiteral("/v2/info"), {}, false)).restError());
    for (const auto& [operation, error] : failures) {
        SCOPED_TRACE(operation);
        // Each of the nine calls must end with this kind, carry the exact problem it was given,
        // and describe it with the problem's own user text.
        EXPECT_EQ(error.kind(), RestService::RestError::Kind::misconfigured);
        EXPECT_EQ(error.configurationProblem(), GetParam());
        EXPECT_EQ(error.errorDescription(), GetParam().userText());
    }
    // The client keeps the fake service's addresses, so any request sent by any of the nine calls
    // would be counted here.
    EXPECT_EQ(service.requests().size(), 0);
    EXPECT_EQ(presence.reasons, QStringList()) << "a presence check for a session that cannot be used";
}

// One value names a wrong key with no file, the other an unreadable file with no keys; the name
// function gives them the suffixes Address and File.
INSTANTIATE_TEST_SUITE_P(
    Problems, WrongConfiguration,
    ::testing::Values(RestService::ConfigurationProblem{QString(), {QStringLiteral("KorvalithApiBaseURL")},
                                                        QStringLiteral("KorvalithApiBaseURL = \"cloudsign.example.ro\"")},
                      RestService::ConfigurationProblem{QStringLiteral("/etc/korvalith/Info.json"), {},
                                                        QStringLiteral("line 3, column 1: missing object")}),
    [](const auto& info) { return info.param.unreadableFile.isEmpty() ? std::string("Address") : std::string("File"); });

}  // namespace
