// A real browser signs in through the fake signing service and the loopback
// redirect on the sign-in's own port 9111; this folder's tests run alone.
#include "agent/service/BrowserSignIn.h"
#include "agent/service/RestService.h"
#include "tests/browser/HeadlessChromium.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/ManualClock.h"
#include "tests/fakes/signing-service/FakeSigningService.h"
#include "tests/support/TaskOutcome.h"

#include <QHostAddress>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using fakes::FakeSigningService;
using testsupport::finish;
using Failure = BrowserSignIn::Failure;
using ListenerError = LoopbackOAuthListener::ListenerError;

namespace {

// A cold browser start on a busy machine takes a few seconds.
constexpr auto browserTime = 90s;

// Turns a failed task's stored exception into text for assertion messages: no exception reads as
// "no error", a std::exception goes through userMessage, and anything else reads as unknown.
std::string describe(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return userMessage(e).toStdString();
    } catch (...) {
        return "an unknown error";
    }
}

class BrowserEndToEnd : public ::testing::Test {
protected:
    // The order matters. The service must be running before RestService is built, because
    // configuration() reads its base URLs. Chromium takes over "http" last. If Chromium is
    // missing, the first ASSERT fails SetUp and gtest skips the test body.
    void SetUp() override {
        ASSERT_FALSE(HeadlessChromium::program().isEmpty()) << "chromium is missing (scripts/deps/browser.txt)";
        ASSERT_TRUE(service.start());
        rest = std::make_unique<RestService>(configuration());
        chromium.becomeDefaultBrowser();
    }

    // Points the client at the fake service's API and authorization addresses and at its client
    // ID.
    RestService::Configuration configuration() const {
        return RestService::Configuration{service.apiBaseUrl(), service.authBaseUrl(), service.settings.clientID,
                                          QString()};
    }

    // The defaults but for the clock, so the five minutes never pass: the
    // real port, the desktop's URL opener (this browser), no sheet.
    BrowserSignIn::Options options() {
        BrowserSignIn::Options options;
        // A manual clock never advances, so the sign-in's five-minute timeout cannot fire while a
        // slow browser starts.
        options.clock = &clock;
        return options;
    }

    ManualClock clock;
    FakeSigningService service;
    FakeSecretStore secrets;
    // Puts the fake secret store in place for the fixture's lifetime. It is declared after
    // secrets, so it is built after it and destroyed before it.
    ScopedSecretStore installedSecrets{secrets};
    std::unique_ptr<RestService> rest;  // once the service has its address
    // Declared last, so it is destroyed first: its browsers are killed and its "http" handler
    // removed before the service and client go away.
    HeadlessChromium chromium;
};

TEST_F(BrowserEndToEnd, TheBrowsersCodeIsExchangedWithTheVerifierAndTheTokensAdopted) {
    BrowserSignIn signIn(*rest, options());
    const QString email = service.defaultUser().email;
    // Waits up to browserTime for the browser to reach the loopback redirect and for the sign-in
    // to finish.
    const auto outcome = finish(signIn.run(email), browserTime);
    // If the sign-in never finished, the browser's own output is the most useful message.
    ASSERT_TRUE(outcome.done) << chromium.log().toStdString();
    ASSERT_TRUE(outcome.value) << describe(outcome.error);
    EXPECT_EQ(chromium.launches(), 1);

    const BrowserSignIn::Callback& callback = *outcome.value;
    // The redirect address uses the sign-in's own port 9111 on localhost.
    EXPECT_EQ(callback.redirectURI, QStringLiteral("http://localhost:9111"));
    const auto authorization = service.requestsTo(FakeSigningService::authorizationPath);
    ASSERT_EQ(authorization.size(), 1);
    // The email given to run() reaches the authorization request as login_hint, fully decoded.
    EXPECT_EQ(authorization.first().query.queryItemValue(QStringLiteral("login_hint"), QUrl::FullyDecoded), email);

    const auto exchanged = finish(
        rest->exchangeAuthorizationCodeUncommitted(callback.code, callback.redirectURI, callback.codeVerifier));
    ASSERT_TRUE(exchanged.value) << "the service refused the code or its verifier";
    const RestService::PendingTokens& pending = *exchanged.value;
    EXPECT_EQ(pending.subject, service.defaultUser().subject);
    EXPECT_EQ(pending.email, email);
    const auto tokenRequests = service.requestsTo(FakeSigningService::tokenPath);
    ASSERT_EQ(tokenRequests.size(), 1);
    // The token request must carry the same verifier and redirect address as the callback, or the
    // service would refuse the code.
    EXPECT_EQ(tokenRequests.first().formValue(QStringLiteral("code_verifier")), callback.codeVerifier);
    EXPECT_EQ(tokenRequests.first().formValue(QStringLiteral("redirect_uri")), callback.redirectURI);

    rest->adopt(pending);
    const auto token = finish(rest->accessToken());
    ASSERT_TRUE(token.value);
    EXPECT_EQ(*token.value, pending.token.accessToken);
    // Still only one request to the token path: accessToken() answered from the adopted tokens
    // without refreshing them.
    EXPECT_EQ(service.requestsTo(FakeSigningService::tokenPath).size(), 1) << "adopted tokens need no refresh";
}

TEST_F(BrowserEndToEnd, AnErrorAnswerEndsTheSignInWithItsDescription) {
    // The authorization page answers with an error instead of a code; its description must come
    // back as the failure's payload.
    service.setAuthorizationError(QStringLiteral("access_denied"), QStringLiteral("User cancelled"));
    BrowserSignIn signIn(*rest, options());
    const auto outcome = finish(signIn.run(), browserTime);
    ASSERT_TRUE(outcome.done) << chromium.log().toStdString();
    const auto failure = outcome.errorAs<Failure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Failure::authFailed);
    EXPECT_EQ(failure->payload(), QStringLiteral("User cancelled"));
    // A refused sign-in never reaches the token endpoint.
    EXPECT_TRUE(service.requestsTo(FakeSigningService::tokenPath).isEmpty());
}

TEST_F(BrowserEndToEnd, ThePortTakenByAnotherProgramCannotStartAndOpensNoBrowser) {
    QTcpServer other;
    // Taking the callback port first makes the loopback listener fail to start; the test expects
    // no browser launch.
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, LoopbackOAuthListener::callbackPort));
    BrowserSignIn signIn(*rest, options());
    // No time limit is given: without a browser there is nothing slow to wait for.
    const auto outcome = finish(signIn.run());
    const auto error = outcome.errorAs<ListenerError>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ListenerError::cannotStart);
    EXPECT_EQ(chromium.launches(), 0);
}

}  // namespace
