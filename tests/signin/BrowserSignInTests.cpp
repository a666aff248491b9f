/*
 * Tests of BrowserSignIn using a RestService with fixed local URLs, a fake URL opener in place of
 * the browser, a manual clock, and a loopback Client that plays the browser following the
 * redirect. Each run opens one authorization page whose query carries a state, a PKCE challenge
 * and a loopback redirect_uri. The tests read these back from the opened URL and send a raw GET to
 * that port. Outcomes are watched or finished, and failures are read as Failure, ListenerError or
 * RestError. The groups cover what a redirect carries, runs that end without one (port taken, no
 * randomness, bad configuration, time-out, cancel, owner dropped), and the optional
 * web-authentication sheet, which stands in for the browser when it starts.
 */
#include "agent/service/BrowserSignIn.h"
#include "agent/foundation/crypto/Crypto.h"
#include "agent/foundation/util/Strict.h"
#include "agent/service/RestService.h"
#include "tests/fakes/ManualClock.h"
#include "tests/fakes/FakeUrlOpener.h"
#include "tests/fakes/FakeWebAuthenticationSession.h"
#include "tests/signin/LoopbackClient.h"
#include "tests/support/TaskOutcome.h"
#include "tests/support/TestSupport.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QTcpServer>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using signintest::Client;
using signintest::listensHere;
using testsupport::spinUntil;
using testsupport::watch;
using Failure = BrowserSignIn::Failure;
using ListenerError = LoopbackOAuthListener::ListenerError;

namespace {

class BrowserSignInTest : public ::testing::Test {
protected:
    // Port 0 lets the listener take any free port, which the tests read back from redirect_uri.
    // The manual clock makes the five-minute time-out testable without waiting.
    BrowserSignIn::Options options() {
        BrowserSignIn::Options options;
        options.port = 0;
        options.clock = &clock;
        options.urlOpener = &browser;
        return options;
    }

    // value(0) gives an empty URL when nothing was opened, so these accessors then return empty
    // values instead of failing.
    QUrlQuery openedQuery() const { return QUrlQuery(browser.opened.value(0)); }
    QString sentState() const { return openedQuery().queryItemValue(QStringLiteral("state")); }
    // The listener's port is known only from the redirect_uri in the opened page, which is
    // percent-encoded inside the query and so is decoded first.
    quint16 redirectPort() const {
        return static_cast<quint16>(
            QUrl(openedQuery().queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)).port());
    }
    // The browser follows the service's redirect to the listener, and gets
    // the page it expects.
    void redirect(const QByteArray& query, const QByteArray& page = LoopbackOAuthListener::answer()) {
        // A raw HTTP/1.1 request with only a Host header, which is all the listener needs to read
        // the query.
        Client client(QHostAddress::LocalHost, redirectPort());
        ASSERT_TRUE(client.connected());
        client.send("GET /?" + query + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // The expected page is answer() for an accepted redirect and refusal() for one whose state
        // does not match.
        EXPECT_EQ(client.response(), page);
    }

    ManualClock clock;
    // A well-formed configuration, so runs get as far as opening a page, unlike the misconfigured
    // service further down.
    RestService service{RestService::Configuration{QUrl(QStringLiteral("http://127.0.0.1:9/api/")),
                                                   QUrl(QStringLiteral("http://127.0.0.1:9/auth/")),
                                                   QStringLiteral("korvalith-test"), {}}};
    FakeUrlOpener browser;
};

template <typename T>
std::optional<ListenerError::Kind> listenerErrorOf(const testsupport::TaskOutcome<T>& outcome) {
    // The template keyword is needed because outcome's type depends on T.
    const auto error = outcome.template errorAs<ListenerError>();
    // nullopt both when the run succeeded and when it failed with an error other than
    // ListenerError.
    return error ? std::optional(error->kind()) : std::nullopt;
}

// ---- what the redirect carries ------------------------------------------------

struct RedirectCase {
    const char* name;
    const char* query;  // "$S" stands for the state sent, "$s" for it in lower case
    // Set only for cases that must succeed; failure, payload and text are then not checked.
    std::optional<QString> code;
    std::optional<Failure::Kind> failure;
    // The decoded error_description if present, otherwise the decoded error, and nullopt when the
    // redirect has neither.
    std::optional<QString> payload;
    QString text;  // what the user would read (English)
};

// Lets gtest print a case by its name.
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

// The text shown when there is nothing to quote: an empty description, an empty code, or a state
// alone.
const QString cancelledText = QStringLiteral("Sign-in was cancelled or timed out. Please try again.");

class Redirects : public BrowserSignInTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, AreCheckedForStateThenCode) {
    const RedirectCase& c = GetParam();
    BrowserSignIn signIn(service, options());
    auto outcome = watch(signIn.run());
    ASSERT_EQ(browser.opened.size(), 1);
    const QString state = sentState();
    // The state is random for each run, so the placeholders are filled only after the page has
    // been opened.
    redirect(QByteArray(c.query).replace("$S", state.toUtf8()).replace("$s", state.toLower().toUtf8()));
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));

    // A case with a code expects success. Every other case expects a Failure whose kind, payload
    // and English text all match.
    if (c.code) {
        ASSERT_TRUE(outcome->value) << "failed: " << (outcome->error ? "error" : "?");
        EXPECT_EQ(outcome->value->code, *c.code);
        return;
    }
    const auto failure = outcome->errorAs<Failure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), c.failure);
    EXPECT_EQ(failure->payload(), c.payload);
    EXPECT_EQ(failure->errorDescription(), c.text);
}

// error_description beats error whenever it is present, even when empty. '+' reads as a blank in
// error and description, but in the code "a+b%2Bc" gives "a+b+c". An empty code, or a state alone,
// fails with the cancelled text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Redirects,
    ::testing::Values(
        RedirectCase{"StateAndCode", "code=abc&state=$S", QStringLiteral("abc"), {}, {}, {}},
        RedirectCase{"DescriptionWins", "state=$S&error=access_denied&error_description=User%20cancelled", {},
                     Failure::authFailed, QStringLiteral("User cancelled"),
                     QStringLiteral("A server error occurred. (User cancelled)")},
        RedirectCase{"FormEncodedDescriptionReadsWithBlanks",
                     "state=$S&error=access_denied&error_description=End-User+aborted+interaction", {},
                     Failure::authFailed, QStringLiteral("End-User aborted interaction"),
                     QStringLiteral("A server error occurred. (End-User aborted interaction)")},
        RedirectCase{"FormEncodedErrorReadsWithBlanks", "state=$S&error=access+denied", {}, Failure::authFailed,
                     QStringLiteral("access denied"), QStringLiteral("A server error occurred. (access denied)")},
        RedirectCase{"EncodedPlusInTheDescriptionStaysAPlus",
                     "state=$S&error=invalid_request&error_description=C%2B%2B+client", {}, Failure::authFailed,
                     QStringLiteral("C++ client"), QStringLiteral("A server error occurred. (C++ client)")},
        RedirectCase{"PlusInTheCodeStays", "code=a+b%2Bc&state=$S", QStringLiteral("a+b+c"), {}, {}, {}},
        RedirectCase{"EmptyDescriptionStillWins", "state=$S&error=access_denied&error_description=", {},
                     Failure::authFailed, QString(), cancelledText},
        RedirectCase{"ErrorAlone", "state=$S&error=access_denied", {}, Failure::authFailed,
                     QStringLiteral("access_denied"), QStringLiteral("A server error occurred. (access_denied)")},
        RedirectCase{"EmptyCode", "state=$S&code=", {}, Failure::authFailed, std::nullopt, cancelledText},
        RedirectCase{"StateAlone", "state=$S", {}, Failure::authFailed, std::nullopt, cancelledText}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer without this sign-in's state (another process's, an old tab's)
// is refused in the browser, with the mismatch text, and the sign-in waits
// on for its own.
TEST_F(BrowserSignInTest, AnAnswerWithoutItsStateIsRefusedAndTheSignInGoesOn) {
    BrowserSignIn signIn(service, options());
    auto outcome = watch(signIn.run());
    ASSERT_EQ(browser.opened.size(), 1);
    const QByteArray state = sentState().toUtf8();
    // Four refused answers: no state, the right state in lower case (so matching is
    // case-sensitive), a foreign state, and an empty query.
    for (const QByteArray& query : {QByteArray("error=access_denied"), "code=abc&state=" + state.toLower(),
                                    QByteArray("code=abc&state=0"), QByteArray()}) {
        SCOPED_TRACE(query.toStdString());
        redirect(query, LoopbackOAuthListener::refusal());
        // The listener gets a turn to act on the request before the test checks that the run is
        // still open.
        QCoreApplication::processEvents();
        EXPECT_FALSE(outcome->done);
    }
    // After the refusals, the right state still completes the same run.
    redirect("code=abc&state=" + state);
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->value);
    EXPECT_EQ(outcome->value->code, QStringLiteral("abc"));
}

TEST_F(BrowserSignInTest, TheCallbackCarriesTheVerifierOfTheChallengeSentAndTheRedirectUri) {
    BrowserSignIn signIn(service, options());
    auto outcome = watch(signIn.run(QStringLiteral("ana@example.ro")));
    ASSERT_EQ(browser.opened.size(), 1);
    const QUrlQuery query = openedQuery();
    EXPECT_EQ(query.queryItemValue(QStringLiteral("login_hint"), QUrl::FullyDecoded), QStringLiteral("ana@example.ro"));
    // The challenge method sent is S256, which the check on the verifier below relies on.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
    // A fresh random UUID in capitals.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                    .match(sentState())
                    .hasMatch())
        << sentState().toStdString();
    // State comes before code here, so the order of the query items does not matter.
    redirect("state=" + sentState().toUtf8() + "&code=c0de");
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->value);

    const BrowserSignIn::Callback& callback = *outcome->value;
    EXPECT_EQ(callback.code, QStringLiteral("c0de"));
    // The redirect URI is localhost with the listener's port and no path, and it equals the one
    // sent on the page, which the later code exchange must repeat.
    EXPECT_EQ(callback.redirectURI, QStringLiteral("http://localhost:%1").arg(redirectPort()));
    EXPECT_EQ(callback.redirectURI, query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    // The S256 relation: base64url of the SHA-256 of the verifier must equal the challenge that
    // was sent.
    EXPECT_EQ(strict::encodeBase64Url(crypto::sha256(callback.codeVerifier.toUtf8())),
              query.queryItemValue(QStringLiteral("code_challenge")).toUtf8());
    // The listener stops listening once the redirect has been taken.
    EXPECT_FALSE(listensHere(redirectPort()));
}

TEST_F(BrowserSignInTest, EachRunSendsItsOwnStateAndChallenge) {
    BrowserSignIn signIn(service, options());
    QSet<QString> states, challenges;
    for (int run = 0; run < 2; ++run) {
        // Cleared so that value(0) reads this run's page and not the previous one.
        browser.opened.clear();
        auto outcome = watch(signIn.run());
        ASSERT_EQ(browser.opened.size(), 1);
        states.insert(sentState());
        challenges.insert(openedQuery().queryItemValue(QStringLiteral("code_challenge")));
        redirect("state=" + sentState().toUtf8() + "&code=x");
        ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
        EXPECT_TRUE(outcome->value);
    }
    // Two distinct entries in each set: one BrowserSignIn object reuses neither state nor
    // challenge across runs.
    EXPECT_EQ(states.size(), 2);
    EXPECT_EQ(challenges.size(), 2);
}

// ---- ends without a redirect -------------------------------------------------

TEST_F(BrowserSignInTest, APortAlreadyTakenCannotStartAndOpensNoPage) {
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    auto taken = options();
    // The port is already held by another server, so the run fails with cannotStart before any
    // page is opened.
    taken.port = other.serverPort();
    BrowserSignIn signIn(service, taken);
    const auto outcome = testsupport::finish(signIn.run());
    EXPECT_EQ(listenerErrorOf(outcome), ListenerError::cannotStart);
    EXPECT_TRUE(browser.opened.isEmpty());
}

TEST_F(BrowserSignInTest, WithoutSecureRandomnessNoPageIsOpened) {
    auto noRandom = options();
    // A pkceRandom that yields nullopt means no secure bytes are available. The run then fails
    // with authFailed instead of sending a weak state or challenge.
    noRandom.pkceRandom = [](int) { return std::optional<QByteArray>(); };
    BrowserSignIn signIn(service, noRandom);
    const auto outcome = testsupport::finish(signIn.run());
    const auto failure = outcome.errorAs<Failure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Failure::authFailed);
    EXPECT_TRUE(browser.opened.isEmpty());
}

// An Info.json that names no usable service opens no page: the sign-in ends
// at once with the configuration's error.
TEST_F(BrowserSignInTest, AWrongConfigurationOpensNoPage) {
    // The problem names a wrong key, and the auth URL has no scheme. The run must return this same
    // problem inside a misconfigured RestError.
    const RestService::ConfigurationProblem problem{QString(), {QStringLiteral("KorvalithAuthURL")}, QString()};
    RestService misconfigured{RestService::Configuration{QUrl(QStringLiteral("https://api.example.test")),
                                                         QUrl(QStringLiteral("login.example.test")),
                                                         QStringLiteral("korvalith-test"), {}, problem}};
    BrowserSignIn signIn(misconfigured, options());
    const auto outcome = testsupport::finish(signIn.run());
    const auto error = outcome.errorAs<RestService::RestError>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RestService::RestError::Kind::misconfigured);
    EXPECT_EQ(error->configurationProblem(), problem);
    EXPECT_TRUE(browser.opened.isEmpty());
}

TEST_F(BrowserSignInTest, NoRedirectWithinFiveMinutesIsATimeout) {
    BrowserSignIn signIn(service, options());  // the default time-out
    auto outcome = watch(signIn.run());
    ASSERT_EQ(browser.opened.size(), 1);
    // At 299 s the listener is still up, and at 300 s it gives up. clock.sleeps shows the time-out
    // was set once, as a single 300 s sleep.
    clock.advance(299s);
    EXPECT_TRUE(listensHere(redirectPort())) << "gave up before five minutes";
    clock.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(listenerErrorOf(*outcome), ListenerError::timeout);
    EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>{300s});
    EXPECT_FALSE(listensHere(redirectPort()));
}

TEST_F(BrowserSignInTest, CancelEndsTheWaitAtOnceAndFreesThePort) {
    BrowserSignIn signIn(service, options());
    auto outcome = watch(signIn.run());
    ASSERT_EQ(browser.opened.size(), 1);
    // Cancel is reported with the same timeout kind as a real time-out, and it frees the port at
    // once.
    signIn.cancel();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(listenerErrorOf(*outcome), ListenerError::timeout);
    EXPECT_FALSE(listensHere(redirectPort()));
}

TEST_F(BrowserSignInTest, ACancelBeforeTheWaitBeganEndsItAsSoonAsItStarts) {
    BrowserSignIn signIn(service, options());
    // Cancel comes from inside onOpen, before the wait has begun. The run still ends with timeout,
    // and no sleep is ever set.
    browser.onOpen = [&](const QUrl&) { signIn.cancel(); };
    const auto outcome = testsupport::finish(signIn.run());
    EXPECT_EQ(listenerErrorOf(outcome), ListenerError::timeout);
    EXPECT_TRUE(clock.sleeps.empty()) << "a time-out was set for a wait already decided";
    EXPECT_FALSE(listensHere(redirectPort()));
}

TEST_F(BrowserSignInTest, CancelWhileNothingRunsLeavesTheNextRunAlone) {
    BrowserSignIn signIn(service, options());
    // A cancel with no run pending is not remembered, so the next run completes normally.
    signIn.cancel();
    auto outcome = watch(signIn.run());
    ASSERT_EQ(browser.opened.size(), 1);
    redirect("state=" + sentState().toUtf8() + "&code=abc");
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->value);
}

TEST_F(BrowserSignInTest, DroppedWhileWaitingTheRunEndsWithTimeoutAndThePortIsFree) {
    auto signIn = std::make_unique<BrowserSignIn>(service, options());
    auto outcome = watch(signIn->run());
    ASSERT_EQ(browser.opened.size(), 1);
    const quint16 port = redirectPort();
    // Destroying the owner frees the port at once, and the pending run still completes, with
    // timeout.
    signIn.reset();
    EXPECT_FALSE(listensHere(port)) << "still bound after the owner let go";
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(listenerErrorOf(*outcome), ListenerError::timeout);
}

TEST_F(BrowserSignInTest, DroppedAfterTheRedirectArrivedTheRunStillEndsWithTimeout) {
    auto signIn = std::make_unique<BrowserSignIn>(service, options());
    auto outcome = watch(signIn->run());
    ASSERT_EQ(browser.opened.size(), 1);
    const quint16 port = redirectPort();
    Client client(QHostAddress::LocalHost, port);
    client.send("GET /?state=" + sentState().toUtf8() + "&code=abc HTTP/1.1\r\n\r\n", 0);
    // One turn at a time until the listener has taken the redirect (it stops
    // listening then); the run resumes only on a later turn.
    for (int turn = 0; turn < 1000 && listensHere(port); ++turn) QCoreApplication::processEvents();
    // The listener has read the redirect and stopped listening, but the run has not yet resumed.
    // Dropping the owner in this gap still ends the run with timeout, although the browser already
    // got the answer page.
    ASSERT_FALSE(listensHere(port));
    ASSERT_FALSE(outcome->done);
    signIn.reset();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(listenerErrorOf(*outcome), ListenerError::timeout);
    EXPECT_EQ(client.response(), LoopbackOAuthListener::answer());
}

// ---- the browser sheet -----------------------------------------------------------

TEST_F(BrowserSignInTest, WithoutASheetTheDefaultBrowserOpensThePage) {
    FakeWebAuthenticationSessionFactory sheets;
    // The sheet fails to start, so the default browser opens the same URL, and the failed sheet
    // session is destroyed.
    sheets.startSucceeds = false;
    auto withSheets = options();
    withSheets.webAuthentication = &sheets;
    BrowserSignIn signIn(service, withSheets);
    auto outcome = watch(signIn.run());
    ASSERT_EQ(sheets.sessions.size(), 1);
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened.first(), sheets.sessions.first()->url);
    // The sheet is given BrowserSignIn's callback scheme.
    EXPECT_EQ(sheets.sessions.first()->callbackScheme, QStringLiteral("ro.mirovance.korvalith"));
    EXPECT_TRUE(sheets.sessions.first()->destroyed);
    redirect("state=" + sentState().toUtf8() + "&code=abc");
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->value);
}

TEST_F(BrowserSignInTest, TheLinuxDesktopHasNoSheet) {
    bool called = false;
    // On this platform the system factory makes a session whose start fails and whose cancel never
    // calls the completion.
    auto session = platform::WebAuthenticationSessionFactory::system().make(
        QUrl(QStringLiteral("http://127.0.0.1/")), BrowserSignIn::callbackScheme, {},
        [&](auto) { called = true; });
    EXPECT_FALSE(session->start());
    session->cancel();
    EXPECT_FALSE(called);
}

TEST_F(BrowserSignInTest, AShownSheetReplacesTheBrowserAndClosesOnceTheRedirectIsIn) {
    FakeWebAuthenticationSessionFactory sheets;
    auto withSheets = options();
    withSheets.webAuthentication = &sheets;
    BrowserSignIn signIn(service, withSheets);
    auto outcome = watch(signIn.run());
    ASSERT_EQ(sheets.sessions.size(), 1);
    // When the sheet starts, the default browser opens nothing. The test copies the sheet's URL so
    // that the page helpers can read it.
    EXPECT_TRUE(browser.opened.isEmpty());
    browser.opened.append(sheets.sessions.first()->url);  // the sheet shows the page
    redirect("state=" + sentState().toUtf8() + "&code=abc");
    ASSERT_TRUE(spinUntil([&] { return outcome->done && sheets.sessions.first()->destroyed; }));
    EXPECT_TRUE(outcome->value);
    // Once the listener delivers, the run cancels and destroys the sheet, and a late
    // cancelledLogin from it is ignored.
    EXPECT_TRUE(sheets.sessions.first()->cancelled);
    // The sheet reporting its own cancellation afterwards changes nothing.
    sheets.sessions.first()->completion(platform::WebAuthenticationSession::Completion::cancelledLogin);
}

TEST_F(BrowserSignInTest, ClosingTheSheetEndsTheRunAtOnceWithTimeout) {
    using Completion = platform::WebAuthenticationSession::Completion;
    // A callback or otherError ending of the sheet is ignored and the listener keeps waiting. Only
    // cancelledLogin ends the run, with timeout, as a cancel would.
    for (const Completion other : {Completion::callback, Completion::otherError}) {
        FakeWebAuthenticationSessionFactory sheets;
        auto withSheets = options();
        withSheets.webAuthentication = &sheets;
        BrowserSignIn signIn(service, withSheets);
        auto outcome = watch(signIn.run());
        ASSERT_EQ(sheets.sessions.size(), 1);
        const auto port = static_cast<quint16>(
            QUrl(QUrlQuery(sheets.sessions.first()->url).queryItemValue(QStringLiteral("redirect_uri"),
                                                                         QUrl::FullyDecoded))
                .port());
        // Other endings of the sheet are not results: only the listener delivers.
        sheets.sessions.first()->completion(other);
        // Five event-loop turns give a wrongly handled completion time to end the run or close the
        // listener.
        for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
        EXPECT_TRUE(listensHere(port)) << "the sign-in gave up";
        EXPECT_FALSE(outcome->done);
        sheets.sessions.first()->completion(Completion::cancelledLogin);
        ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
        EXPECT_EQ(listenerErrorOf(*outcome), ListenerError::timeout);
    }
}

TEST_F(BrowserSignInTest, TheSheetAttachesToTheAnchorWindow) {
    FakeWebAuthenticationSessionFactory sheets;
    auto withSheets = options();
    withSheets.webAuthentication = &sheets;
    BrowserSignIn signIn(service, withSheets);
    QWindow window;
    // The anchor is read whenever the sheet asks for it, not fixed at start. After it changes to
    // one returning null, the session reports the focus window instead.
    signIn.anchor = [&] { return &window; };
    auto outcome = watch(signIn.run());
    ASSERT_EQ(sheets.sessions.size(), 1);
    EXPECT_EQ(sheets.sessions.first()->anchor(), &window);
    signIn.anchor = [] { return nullptr; };
    EXPECT_EQ(sheets.sessions.first()->anchor(), QGuiApplication::focusWindow());
    // Cancelled so that the run ends before the window and the sign-in go out of scope.
    signIn.cancel();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
}

}  // namespace
