// The browser sign-in controller from the click to the installed
// certificate, against the fake signing service and a browser stand-in that
// follows its redirects to the sign-in's own loopback port.
#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/KeyringAction.h"
#include "agent/windows/RestSignInController.h"
#include "tests/certificatewindows/SignInFlowSupport.h"
#include "tests/fakes/FollowingBrowser.h"
#include "tests/fakes/ManualClock.h"
#include "tests/support/OutsideText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TaskOutcome.h"

#include <algorithm>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using fakes::FakeSigningService;
using testsupport::spinUntil;

namespace {

// The title every sign-in alert carries as its main text. The failure, configuration and
// publication tests compare alert->text() against it, while the informative text carries the
// reason.
const QString signInTitle = QStringLiteral("Korvalith — Sign in");

class SignInFlow : public ImportFixture {
protected:
    // The base fixture must be set up first, because makeController reads its `rest` client and
    // notification service.
    void SetUp() override {
        ImportFixture::SetUp();
        makeController(*rest);
    }
    // Replaces any earlier controller with one built on the given client; the configuration test
    // calls it again with a misconfigured client. The environment receives pointers, so the
    // client, the notifications and this fixture must outlive the controller.
    void makeController(RestService& client) {
        RestSignInController::Environment environment;
        environment.service = &client;
        environment.notifications = &notifications;
        // The controller's keyring work watches this token; TearDown and the stop cases request it
        // to end a wait.
        environment.keyringStop = keyringStop.get_token();
        // Called once for each sign-in the controller starts, so browsersMade shows whether a
        // click began a new attempt or was ignored.
        environment.makeBrowser = [this](RestService& client) {
            ++browsersMade;
            BrowserSignIn::Options options;
            options.port = 0;
            // The browser's wait only advances when the test calls browserClock.advance, so the
            // timeout case runs without real sleeping.
            options.clock = &browserClock;
            options.urlOpener = &browser;
            return std::make_unique<BrowserSignIn>(client, options);
        };
        controller = std::make_unique<RestSignInController>(environment);
        // Records each announced import and whether an alert was already up at that moment. The
        // stay-signed-in cases expect the import before the offer, so alertWhenImported is false
        // there even though an alert appears afterward.
        controller->onImported = [this] {
            ++imported;
            alertWhenImported = controller->currentAlert() != nullptr;
        };
    }
    // Steps run in order: stop the keyring work, wait for its steps, close any alert still up,
    // drop the controller, and only then tear down the base fixture, whose fake secret store those
    // steps call into.
    void TearDown() override {
        // No keyring call outlives the store it calls.
        keyringStop.request_stop();
        // Waits up to 60 s for outstanding keyring steps; a false result fails the test.
        EXPECT_TRUE(KeyringAction::awaitSteps(QDeadlineTimer(60s)));
        if (Alert* alert = controller->currentAlert()) alert->reject();
        controller.reset();
        ImportFixture::TearDown();
    }

    // Generous waits: the fake service makes a key for every certificate it
    // issues, which takes long on a busy machine.
    bool ended() { return spinUntil([&] { return !controller->inProgress(); }, 60s); }
    // Requires both an alert and its visibility, so an alert object that exists but is not yet
    // shown does not count.
    bool alertShown() {
        return spinUntil([&] { return controller->currentAlert() && controller->currentAlert()->isVisible(); }, 60s);
    }
    // Polls the chooser's open state for up to 60 s, the same budget as the other waits.
    bool chooserOpen() { return spinUntil([&] { return controller->selectionController().isOpen(); }, 60s); }

    // A session of another user, stored before this sign-in, with nothing in memory.
    void storePreviousSession() {
        // The stored session belongs to an account other than the service's default user and has
        // its own refresh token. Later checks can then tell whether the sign-in replaced it or
        // left it, for example by "previous-refresh" being what the client sends next.
        RemoteSessionStore::save(QStringLiteral("previous@example.test"), QStringLiteral("cred-previous"),
                                 QStringLiteral("previous-refresh"));
    }

    // Records each opened URL in `opened`. While `follows` is true it completes the sign-in by
    // following the redirects; false leaves the page unanswered.
    FollowingBrowser browser;
    // Time passes for the browser's wait only through advance(); pendingSleeps() shows whether the
    // wait has started sleeping.
    ManualClock browserClock;
    std::stop_source keyringStop;  // the agent's stop
    std::unique_ptr<RestSignInController> controller;
    // Counts calls to the makeBrowser factory, one for each started sign-in.
    int browsersMade = 0;
    int imported = 0;
    bool alertWhenImported = false;
};

// The road with one credential and no presence check. There is no chooser and no offer; the
// certificate is stored and published, and the session and listing cache name the new user. The
// legacy entry and biometric marker saved beforehand are removed, and the activation policy is
// regular during the flow and accessory after it.
TEST_F(SignInFlow, OneCredentialIsInstalledPublishedRememberedAndAnnounced) {
    storePreviousSession();
    CredentialStore::save(QStringLiteral("1800101000000"), QStringLiteral("1111"));
    CredentialStore::saveBiometric(QStringLiteral("1800101000000"), QStringLiteral("1111"));

    controller->show();
    // Checked right after show(), while the flow still runs.
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::regular);
    ASSERT_TRUE(ended());

    EXPECT_EQ(controller->currentAlert(), nullptr) << "no presence check here, so no offer";
    EXPECT_EQ(storedCertificates(), QStringList{"Ana Popescu"});
    EXPECT_EQ(publishedNames(), std::vector<std::string>{"Ana Popescu"});
    const auto session = RemoteSessionStore::load();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->email, service.defaultUser().email);
    EXPECT_EQ(session->credentialID, QStringLiteral("cred-ana-1"));
    // False because ImportFixture leaves presence.available false, so no stay offer is made.
    EXPECT_FALSE(session->staySignedIn);
    EXPECT_EQ(RemoteSessionStore::credentialCount(), 1);
    EXPECT_EQ(CredentialListCache::load().size(), 1);
    EXPECT_EQ(CredentialStore::loadUsername(), service.defaultUser().email);
    EXPECT_FALSE(CredentialStore::load()) << "the remembered legacy user goes";
    EXPECT_FALSE(CredentialStore::hasBiometricCredentials());
    EXPECT_EQ(imported, 1);
    ASSERT_TRUE(spinUntil([&] { return center.added.size() == 1; }));
    EXPECT_EQ(center.added.front().body, QStringLiteral("The certificate 'Ana Popescu' was imported and registered."));
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::accessory);
    // No refresh request means an access token of the new user is still in the client's memory.
    EXPECT_EQ(refreshTokenSentNext(), QStringLiteral("<no refresh: an access token was in memory>"))
        << "the new user's tokens are the client's now";
}

// Three credentials, one without a certificate, leave two candidates, so the chooser opens. The
// count and cache are written with those two before any choice is made.
TEST_F(SignInFlow, SeveralCredentialsOpenTheChooserAndTheChosenOneIsInstalled) {
    addCredential(QStringLiteral("cred-ana-2"), QStringLiteral("Ana Popescu (firma)"));
    addCredential(QStringLiteral("cred-ana-3"), QStringLiteral("No Certificate"), false);

    controller->show();
    ASSERT_TRUE(chooserOpen());
    RestCertificateSelectionWindowController& chooser = controller->selectionController();
    EXPECT_EQ(chooser.credentials().size(), 2) << "only the credentials that carry a certificate";
    EXPECT_EQ(RemoteSessionStore::credentialCount(), 2);
    EXPECT_EQ(CredentialListCache::load().size(), 2);

    // A click while the chooser is open makes no second browser and leaves the chooser open.
    controller->show();  // a second click meanwhile
    EXPECT_EQ(browsersMade, 1);
    EXPECT_TRUE(chooser.isOpen());

    // chooseCard clicks the card whose full title matches and then the choose button; false means
    // no card carried that title.
    ASSERT_TRUE(chooseCard(chooser, QStringLiteral("Ana Popescu (firma)")));
    ASSERT_TRUE(ended());
    EXPECT_EQ(storedCertificates(), QStringList{"Ana Popescu (firma)"});
    EXPECT_EQ(publishedNames(), std::vector<std::string>{"Ana Popescu (firma)"});
    EXPECT_EQ(RemoteSessionStore::load()->credentialID, QStringLiteral("cred-ana-2"));
}

// The default credential loses its certificate, so only the added one qualifies out of three. A
// single candidate is installed without the chooser window ever being shown, and the stored count
// is 1, not 3.
TEST_F(SignInFlow, OnlyOneOfThreeWithACertificateIsInstalledWithoutTheChooser) {
    service.credentials().first().withCertificate = false;
    addCredential(QStringLiteral("cred-ana-2"), QStringLiteral("Ana Cu Certificat"));
    addCredential(QStringLiteral("cred-ana-3"), QStringLiteral("Fara"), false);
    controller->show();
    ASSERT_TRUE(ended());
    EXPECT_FALSE(controller->selectionController().win()->isVisible());
    EXPECT_EQ(storedCertificates(), QStringList{"Ana Cu Certificat"});
    EXPECT_EQ(RemoteSessionStore::credentialCount(), 1);
}

// Escape cancels the chooser: there is no alert and nothing is installed, and the client's next
// refresh uses the previous session's token. The count of 2 is still stored because it was written
// before the choice.
TEST_F(SignInFlow, CancellingTheChooserShowsNothingAndAdoptsNothing) {
    storePreviousSession();
    addCredential(QStringLiteral("cred-ana-2"), QStringLiteral("Second"));
    controller->show();
    ASSERT_TRUE(chooserOpen());
    QTest::keyClick(controller->selectionController().win(), Qt::Key_Escape);
    ASSERT_TRUE(ended());
    EXPECT_EQ(controller->currentAlert(), nullptr);
    EXPECT_TRUE(storedCertificates().isEmpty());
    EXPECT_EQ(RemoteSessionStore::credentialCount(), 2) << "count and cache are written before the choice";
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::accessory);
    EXPECT_EQ(refreshTokenSentNext(), QStringLiteral("previous-refresh"));
}

// An empty listing must leave the preset count of 5 and the cached listing untouched. The critical
// alert keeps the flow in progress until it is answered.
TEST_F(SignInFlow, NoCredentialEndsInTheAlertAndKeepsTheLastListing) {
    RemoteSessionStore::setCredentialCount(5);
    const QList<rest::CredentialInfo> cached{{QStringLiteral("cached-1")}};
    CredentialListCache::save(cached);
    service.credentials().clear();

    controller->show();
    ASSERT_TRUE(alertShown());
    Alert* alert = controller->currentAlert();
    EXPECT_EQ(alert->icon(), QMessageBox::Critical);
    EXPECT_EQ(alert->text(), signInTitle);
    EXPECT_EQ(alert->informativeText(), QStringLiteral("No cloud signing certificate was found for this account."));
    EXPECT_TRUE(controller->inProgress()) << "the flow ends when the alert is answered";
    EXPECT_EQ(RemoteSessionStore::credentialCount(), 5);
    EXPECT_EQ(CredentialListCache::load(), cached);

    // A click while the alert is up must not create a second browser.
    controller->show();
    EXPECT_EQ(browsersMade, 1) << "a click while the alert is up starts nothing";
    // An empty text clicks the sole button when the alert has exactly one button.
    ASSERT_TRUE(answer(alert, QString()));
    ASSERT_TRUE(ended());
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::accessory);
}

// The page opens but is never followed. On the manual clock the flow is still running at 299 s and
// ends at 300 s, with no alert and no token request. Setting follows back to true, a later click
// makes a second browser and installs normally.
TEST_F(SignInFlow, ABrowserLeftAloneTimesOutSilently) {
    storePreviousSession();
    browser.follows = false;
    controller->show();
    // The advances below only reach the wait once the page is open and the browser's wait is
    // sleeping on the manual clock.
    ASSERT_TRUE(spinUntil([&] { return browser.opened.size() == 1 && browserClock.pendingSleeps() > 0; }));
    controller->show();
    EXPECT_EQ(browsersMade, 1);
    browserClock.advance(299s);
    EXPECT_TRUE(controller->inProgress());
    browserClock.advance(1s);
    ASSERT_TRUE(ended());
    EXPECT_EQ(controller->currentAlert(), nullptr);
    EXPECT_TRUE(service.requestsTo(FakeSigningService::tokenPath).isEmpty());
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::accessory);

    // The next click starts afresh.
    browser.follows = true;
    controller->show();
    ASSERT_TRUE(ended());
    EXPECT_EQ(browsersMade, 2);
    EXPECT_EQ(storedCertificates(), QStringList{"Ana Popescu"});
}

// An Info.json that names no usable service: no page opens, and the critical
// alert says why, naming the key, in the person's language.
TEST_F(SignInFlow, AWrongConfigurationIsSaidAndOpensNoPage) {
    // A problem whose list names only the auth URL key; the client built from it is misconfigured,
    // and the controller is rebuilt on that client.
    const RestService::ConfigurationProblem problem{QString(), {QStringLiteral("KorvalithAuthURL")}, QString()};
    RestService misconfigured{RestService::Configuration{service.apiBaseUrl(), service.authBaseUrl(),
                                                         service.settings.clientID, {}, problem}};
    makeController(misconfigured);
    // The alert must match problem.userText() in each language. The override is reset after the
    // loop so later tests see the default language.
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::romanian}) {
        SCOPED_TRACE(rawValue(language).toStdString());
        Localizer::shared().setLanguageOverride(language);
        controller->show();
        ASSERT_TRUE(alertShown());
        Alert* alert = controller->currentAlert();
        EXPECT_EQ(alert->icon(), QMessageBox::Critical);
        EXPECT_EQ(alert->informativeText(), problem.userText());
        EXPECT_TRUE(alert->informativeText().contains(QStringLiteral("KorvalithAuthURL")));
        ASSERT_TRUE(answer(alert, QString()));
        ASSERT_TRUE(ended());
    }
    Localizer::shared().setLanguageOverride(std::nullopt);
    EXPECT_TRUE(browser.opened.isEmpty());
    // No request reaches the fake service at all, so the problem is reported before any network
    // step.
    EXPECT_TRUE(service.requests().isEmpty());
    EXPECT_EQ(imported, 0);
}

// ---- every other failure: the critical alert, nothing of the new user kept ----

struct FailureCase {
    // Names the generated test through the suite's name generator and PrintTo.
    const char* name;
    // Puts the fake service into the failing state before the click.
    std::function<void(FakeSigningService&)> arrange;
    // The informative text the critical alert must show.
    QString text;
};
// Lets gtest print a case by its name rather than its raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Each case runs on a fresh SignInFlow fixture.
class SignInFailures : public SignInFlow, public ::testing::WithParamInterface<FailureCase> {};

// For every failure: a critical alert with the expected text. After answering it, nothing is
// imported or stored, the stored session still names the previous user, and the client's next
// refresh uses the previous token.
TEST_P(SignInFailures, EndInTheCriticalAlertAndKeepTheStoredSessionsTokens) {
    storePreviousSession();
    GetParam().arrange(service);
    controller->show();
    ASSERT_TRUE(alertShown());
    Alert* alert = controller->currentAlert();
    EXPECT_EQ(alert->icon(), QMessageBox::Critical);
    EXPECT_EQ(alert->text(), signInTitle);
    EXPECT_EQ(alert->informativeText(), GetParam().text);
    ASSERT_TRUE(answer(alert, QString()));
    ASSERT_TRUE(ended());
    EXPECT_EQ(imported, 0);
    EXPECT_TRUE(storedCertificates().isEmpty());
    EXPECT_EQ(RemoteSessionStore::load()->email, QStringLiteral("previous@example.test"));
    EXPECT_EQ(refreshTokenSentNext(), QStringLiteral("previous-refresh"))
        << "no token of the new user stays in memory beside the stored session";
}

// The final lambda names each instance after its case, so failures read as
// Cases/SignInFailures.TheCodeIsRefused and so on.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignInFailures,
    ::testing::Values(
        FailureCase{"TheServiceRefusesInTheBrowser",
                    [](FakeSigningService& s) { s.setAuthorizationError(QStringLiteral("access_denied"), QStringLiteral("Account disabled")); },
                    QStringLiteral("A server error occurred. (Account disabled)")},
        FailureCase{"TheCodeIsRefused",
                    [](FakeSigningService& s) {
                        // Only the next token-exchange request answers 400 with invalid_grant,
                        // which the alert words as wrong credentials.
                        s.reactNext(FakeSigningService::tokenPath,
                                    FakeSigningService::Reaction::error(400, QStringLiteral("invalid_grant")));
                    },
                    QStringLiteral("Incorrect username or password.")},
        FailureCase{"TheListingFails", importroads::listingFails, QStringLiteral("HTTP 503")},
        FailureCase{"TheCertificateCannotBeRead", importroads::unreadableCertificate,
                    QStringLiteral("The server returned a certificate that cannot be read.")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the previous user's stored session is never written ----------------------

// How the service hands out tokens: access tokens that the client refreshes
// before its first call (45 s or less, or no lifetime at all), with refresh
// tokens that rotate or stay.
struct TokenKind {
    const char* name;
    // The access-token lifetime the service reports, in seconds; nullopt reports none.
    std::optional<int> accessTokenLifetime;
    // Whether each refresh hands out a new refresh token instead of keeping the old one.
    bool rotate;
};
void PrintTo(const TokenKind& c, std::ostream* os) { *os << c.name; }

// A road on which the new user's sign-in ends without an installation.
struct UnfinishedRoad {
    const char* name;
    std::function<void(FakeSigningService&)> arrange;
    bool chooser;  // ends by cancelling the chooser, else by answering the alert
};
void PrintTo(const UnfinishedRoad& c, std::ostream* os) { *os << c.name; }

// Combines every road with every token kind: 4 × 4 = 16 instances.
class UnfinishedSignIn : public SignInFlow,
                         public ::testing::WithParamInterface<std::tuple<UnfinishedRoad, TokenKind>> {};

TEST_P(UnfinishedSignIn, LeavesThePreviousUsersStoredSessionAsItWas) {
    const auto& [road, tokens] = GetParam();
    service.settings.accessTokenLifetime = tokens.accessTokenLifetime;
    service.settings.rotateRefreshTokens = tokens.rotate;
    RemoteSessionStore::save(QStringLiteral("previous@example.test"), QStringLiteral("cred-previous"),
                             QStringLiteral("previous-refresh"));
    // The snapshot is taken before arrange and the click, so any write by the new user's sign-in
    // changes the comparison at the end.
    const auto previous = RemoteSessionStore::load();
    road.arrange(service);

    controller->show();
    if (road.chooser) {
        ASSERT_TRUE(chooserOpen());
        QTest::keyClick(controller->selectionController().win(), Qt::Key_Escape);
    } else {
        ASSERT_TRUE(alertShown());
        ASSERT_TRUE(answer(controller->currentAlert(), QString()));
    }
    ASSERT_TRUE(ended());

    // Every token kind makes the client refresh before its first call. At least one refresh_token
    // grant therefore shows that the check below ran after the new user's tokens were refreshed.
    const auto grants = service.requestsTo(FakeSigningService::tokenPath);
    EXPECT_TRUE(std::any_of(grants.begin(), grants.end(), [](const FakeSigningService::RecordedRequest& request) {
        return request.formValue(QStringLiteral("grant_type")) == QLatin1String("refresh_token");
    })) << "the new user's short-lived token was used without a refresh";
    EXPECT_EQ(RemoteSessionStore::load(), previous) << "the new user's sign-in wrote into the stored session";
    EXPECT_EQ(refreshTokenSentNext(), QStringLiteral("previous-refresh"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnfinishedSignIn,
    ::testing::Combine(
        ::testing::Values(
            UnfinishedRoad{"ListingFails", importroads::listingFails, false},
            UnfinishedRoad{"EmptyList", importroads::emptyList, false},
            UnfinishedRoad{"ChooserCancelled", importroads::twoCredentials, true},
            UnfinishedRoad{"InstallationFails", importroads::unreadableCertificate, false}),
        ::testing::Values(TokenKind{"ShortLivedRotating", 30, true}, TokenKind{"ShortLivedKept", 45, false},
                          TokenKind{"NoLifetimeRotating", std::nullopt, true},
                          TokenKind{"NoLifetimeKept", std::nullopt, false})),
    [](const auto& info) {
        // Joins the two names, e.g. ListingFailsShortLivedRotating.
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// With no lifetime, the listing refreshes first; with rotation, that refresh spends the code
// exchange's refresh token. Both the live client and a restarted client reading the store must
// then obtain an access token, so each must hold the rotated token.
TEST_F(SignInFlow, TheNewUsersRotatedTokenIsTheOneInstalled) {
    service.settings.accessTokenLifetime = std::nullopt;  // the listing refreshes first
    service.settings.rotateRefreshTokens = true;          // and spends the token of the code exchange
    storePreviousSession();
    controller->show();
    ASSERT_TRUE(ended());
    ASSERT_EQ(storedCertificates(), QStringList{"Ana Popescu"});
    const auto session = RemoteSessionStore::load();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->email, service.defaultUser().email);

    // finish waits for the token request; an error would mean the client still held the spent
    // token.
    EXPECT_FALSE(testsupport::finish(rest->accessToken()).error) << "the client holds a spent token";
    // After a restart the stored token is the live one.
    RestService restarted(
        RestService::Configuration{service.apiBaseUrl(), service.authBaseUrl(), service.settings.clientID, QString()});
    EXPECT_FALSE(testsupport::finish(restarted.accessToken()).error) << "the store holds a spent token";
}

// ---- staying signed in ----------------------------------------------------------

struct StayCase {
    const char* name;
    // Whether a presence check exists on this machine; without one, no stay offer is made.
    bool available;
    const char* button;  // nullptr: no offer is made
    // What the presence check answers when asked.
    FakePresenceCheck::Verdict verdict;
    // The staySignedIn value the stored session must end with.
    bool stored;
};
void PrintTo(const StayCase& c, std::ostream* os) { *os << c.name; }

class StaySignedIn : public SignInFlow, public ::testing::WithParamInterface<StayCase> {};

TEST_P(StaySignedIn, IsStoredTrueOnlyAfterASuccessfulPresenceCheck) {
    const StayCase& c = GetParam();
    presence.available = c.available;
    presence.verdict = c.verdict;
    controller->show();
    if (c.button) {
        ASSERT_TRUE(alertShown());
        EXPECT_EQ(imported, 1) << "the menu shows the new certificate while the offer is open";
        EXPECT_FALSE(alertWhenImported);
        EXPECT_EQ(controller->currentAlert()->text(), QStringLiteral("Stay signed in?"));
        EXPECT_TRUE(center.added.empty()) << "the notification comes after the answer";
        ASSERT_TRUE(answer(controller->currentAlert(), QString::fromUtf8(c.button)));
    }
    ASSERT_TRUE(ended());
    ASSERT_TRUE(RemoteSessionStore::load());
    EXPECT_EQ(RemoteSessionStore::load()->staySignedIn, c.stored);
    // Only pressing "Stay signed in" asks the presence check, which records its reason. "Not now"
    // and the no-offer case leave the reasons empty, and every case posts exactly one notification
    // after the answer.
    const bool prompted = c.button && QString::fromUtf8(c.button) == QLatin1String("Stay signed in");
    EXPECT_EQ(presence.reasons, prompted ? QStringList{"keep you signed in to Korvalith"} : QStringList{});
    EXPECT_TRUE(spinUntil([&] { return center.added.size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaySignedIn,
    ::testing::Values(StayCase{"ConfirmedByThePresenceCheck", true, "Stay signed in", FakePresenceCheck::confirmed(), true},
                      StayCase{"RefusedByThePresenceCheck", true, "Stay signed in", FakePresenceCheck::refused(), false},
                      StayCase{"FailedPresenceCheck", true, "Stay signed in",
                               FakePresenceCheck::failed(QStringLiteral("no finger")), false},
                      StayCase{"NotNow", true, "Not now", FakePresenceCheck::confirmed(), false},
                      StayCase{"NoPresenceCheckOnThisComputer", false, nullptr, FakePresenceCheck::confirmed(), false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a keyring that does not answer at once ---------------------------------

// What the keyring does while the sign-in saves, and what happens while it waits.
struct KeyringWait {
    const char* name;
    // In the silent mode the store stops answering.
    bool silent;  // else locked, with its prompt waiting for the person
    // Meanwhile: the agent's stop, or the person's answer at the prompt.
    enum class Then { nothing, stop, unlock, dismiss } then;
    bool held;  // the session reaches the keyring only at its next answer
};
void PrintTo(const KeyringWait& c, std::ostream* os) { *os << c.name; }

class KeyringWaits : public SignInFlow, public ::testing::WithParamInterface<KeyringWait> {};

// No keyring call of the sign-in holds the main thread: the event loop turns
// while one waits. A stop ends the wait at once, a locked keyring's prompt
// waits for the person, and a session the keyring did not take is held and
// written at its next answer.
TEST_P(KeyringWaits, HoldNoMainThreadAndLoseNoSession) {
    const KeyringWait& c = GetParam();
    using Then = KeyringWait::Then;
    // The previous user's remembered legacy PIN and its Touch ID marker, which the sign-in removes.
    const FakeSecretStore::Key legacyUser{QString::fromLatin1(CredentialStore::kService), QStringLiteral("korvalith-user")};
    const FakeSecretStore::Key legacyMarker{QString::fromLatin1(CredentialStore::kService),
                                            QStringLiteral("korvalith-user-biometric-flag")};
    secrets.items[legacyUser] = R"({"cnp":"1800101000000","pin":"1111"})";
    secrets.items[legacyMarker] = "1";
    LogCapture log;
    // In the locked mode a prompt shows and waits until answerPrompt is called.
    if (c.silent) secrets.silence();
    else {
        secrets.locked = true;
        secrets.promptWaits = true;
    }
    controller->show();
    // Waits until a keyring call is pending: a waiting call when silent, a showing prompt when
    // locked.
    ASSERT_TRUE(spinUntil([&] { return c.silent ? secrets.waitingCalls() > 0 : secrets.promptShowing(); }, 60s));
    bool fired = false;
    // A zero-delay timer that fires shows that the main event loop still turns while the keyring
    // call waits.
    QTimer::singleShot(0, [&] { fired = true; });
    EXPECT_TRUE(spinUntil([&] { return fired; }));
    EXPECT_TRUE(controller->inProgress());

    switch (c.then) {
    case Then::nothing:
        break;
    case Then::stop: {
        QElapsedTimer stopping;
        stopping.start();
        keyringStop.request_stop();
        ASSERT_TRUE(KeyringAction::awaitSteps(QDeadlineTimer(60s)));
        // The elapsed time must stay under the step budget, so it was the stop that ended the
        // wait.
        EXPECT_LT(stopping.elapsed(), KeyringAction::stepBudget.count()) << "the stop, not the budget, ended the wait";
        EXPECT_FALSE(secrets.promptShowing());
        break;
    }
    case Then::unlock:
    case Then::dismiss:
        // true unlocks the keyring; false dismisses the prompt.
        secrets.answerPrompt(c.then == Then::unlock);
        break;
    }
    ASSERT_TRUE(ended());
    ASSERT_TRUE(KeyringAction::awaitSteps(QDeadlineTimer(60s)));
    // No secret-store call may run on the thread that created the store.
    EXPECT_EQ(secrets.callsOnCreatingThread, 0);
    EXPECT_EQ(secrets.prompts, c.silent ? 0 : 1) << "one prompt for the whole sign-in";
    EXPECT_EQ(imported, 1);

    // The session the sign-in should form: default user, first credential, the refresh token the
    // client holds now, and staySignedIn false.
    const RemoteSessionStore::Session ana{service.defaultUser().email, QStringLiteral("cred-ana-1"),
                                          rest->refreshTokenInMemory(), false};
    // Held cases keep the session only in memory. The keyring then lacks the session item, the
    // legacy entry is still present, its clearing is pending, and the expected error line is
    // logged. The unlocked case shows the opposite on each point.
    EXPECT_EQ(RemoteSessionStore::holdsUnsaved(), c.held);
    EXPECT_EQ(RemoteSessionStore::lastKnown(), ana) << "the session the agent holds";
    EXPECT_EQ(secrets.items.count({QString::fromLatin1(RemoteSessionStore::kService),
                                  QString::fromLatin1(RemoteSessionStore::kAccount)}) > 0, !c.held);
    EXPECT_EQ(secrets.items.count(legacyUser) > 0, c.held) << "the previous user's legacy PIN";
    EXPECT_EQ(CredentialStore::holdsClearing(), c.held);
    EXPECT_EQ(log.lines().contains(QStringLiteral("ERROR Keychain: credențialele utilizatorului anterior nu au putut fi "
                                                  "șterse — le șterg la următorul răspuns al depozitului de secrete")),
              c.held)
        << log.text().toStdString();

    // Once the store answers again and is unlocked, a load returns the held session and nothing
    // stays held. The legacy entry and marker are gone, and no clearing stays pending.
    secrets.speak();
    secrets.locked = false;
    EXPECT_EQ(RemoteSessionStore::load(), ana);
    EXPECT_FALSE(RemoteSessionStore::holdsUnsaved());
    EXPECT_EQ(secrets.items.count(legacyUser), 0u) << "not cleared at the keyring's next answer";
    EXPECT_EQ(secrets.items.count(legacyMarker), 0u);
    EXPECT_FALSE(CredentialStore::holdsClearing());
}

// The person signs out from the tray while the sign-in's save waits at the
// keyring's unlock prompt, then unlocks it: the sign-out is the later
// decision. The new user's session is not stored, its certificate not
// published, and the client holds none of its tokens.
TEST_F(SignInFlow, ASignOutWhileTheSaveWaitsAtThePromptEndsTheNewSessionToo) {
    // The new user's save waits at the unlock prompt while the tray signs out. Answering the
    // prompt afterwards must not revive the new session, its certificate or its tokens.
    storePreviousSession();
    secrets.locked = true;
    secrets.promptWaits = true;
    controller->show();
    ASSERT_TRUE(spinUntil([&] { return secrets.promptShowing(); }, 60s));
    {
        // As the tray's sign-out: a short budget, no prompt.
        const platform::SecretStoreBudget tray(std::chrono::milliseconds(200));
        // Runs within the 200 ms budget set above; the budget ends when `tray` leaves the block.
        RemoteSessionStore::clear();
    }
    // Drops the client's tokens and the installed certificates, as the tray's sign-out does,
    // before the prompt is answered.
    rest->clearTokenCache();
    CertificateManager::deleteAllCertificates();
    // Unlocking comes after the sign-out, which is the later decision.
    secrets.answerPrompt(true);
    ASSERT_TRUE(ended());
    ASSERT_TRUE(KeyringAction::awaitSteps(QDeadlineTimer(60s)));

    EXPECT_EQ(imported, 0);
    EXPECT_EQ(controller->currentAlert(), nullptr);
    EXPECT_EQ(secrets.items.count({QString::fromLatin1(RemoteSessionStore::kService),
                                  QString::fromLatin1(RemoteSessionStore::kAccount)}), 0u);
    EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
    EXPECT_TRUE(publishedNames().empty());
    EXPECT_EQ(rest->refreshTokenInMemory(), std::nullopt);
}

// Five waits. `held` is false only in the case where the person unlocks the prompt.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyringWaits,
    ::testing::Values(KeyringWait{"SilentUntilItsBudget", true, KeyringWait::Then::nothing, true},
                      KeyringWait{"SilentUntilTheAgentStops", true, KeyringWait::Then::stop, true},
                      KeyringWait{"LockedUntilThePersonUnlocksIt", false, KeyringWait::Then::unlock, false},
                      KeyringWait{"LockedAndThePromptDismissed", false, KeyringWait::Then::dismiss, true},
                      KeyringWait{"LockedUntilTheAgentStops", false, KeyringWait::Then::stop, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Removing the driver's module file makes publication fail after the certificate is saved. The
// result is a warning rather than a critical alert, with the import already announced, and no
// notification after the answer.
TEST_F(SignInFlow, AFailedPublicationWarnsWithTheLabelAndPostsNothing) {
    QFile::remove(userModules() + QStringLiteral("/") + TokenProvisioner::driverIdentifier + QStringLiteral(".module"));
    controller->show();
    ASSERT_TRUE(alertShown());
    Alert* alert = controller->currentAlert();
    EXPECT_EQ(alert->icon(), QMessageBox::Warning);
    EXPECT_EQ(alert->text(), signInTitle);
    EXPECT_TRUE(alert->informativeText().startsWith(
        QStringLiteral("Certificate saved locally as 'Ana Popescu', but the token's registration failed: ")));
    EXPECT_EQ(imported, 1);
    EXPECT_EQ(storedCertificates(), QStringList{"Ana Popescu"});
    ASSERT_TRUE(answer(alert, QString()));
    ASSERT_TRUE(ended());
    EXPECT_TRUE(center.added.empty());
}

// Server text carrying markup must be shown as plain text, both as the alert's main text format
// and in the informative label, which is found by its object name.
TEST_F(SignInFlow, AlertTextFromTheServerIsPlainText) {
    service.setAuthorizationError(QStringLiteral("access_denied"), QStringLiteral("<a href='https://evil'>click</a>"));
    controller->show();
    ASSERT_TRUE(alertShown());
    Alert* alert = controller->currentAlert();
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    const auto* informative = alert->findChild<QLabel*>(QStringLiteral("informativeLabel"));
    ASSERT_TRUE(informative);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
}

class ServerTextInTheAlert : public SignInFlow, public ::testing::WithParamInterface<QString> {};

// Each hostile string must appear verbatim after the title and the generic server-error message,
// as outsidetext::shown reads the alert.
TEST_P(ServerTextInTheAlert, ShowsAsWritten) {
    service.setAuthorizationError(QStringLiteral("access_denied"), GetParam());
    controller->show();
    ASSERT_TRUE(alertShown());
    EXPECT_EQ(outsidetext::shown(controller->currentAlert()),
              signInTitle + QStringLiteral("\nA server error occurred. (%1)").arg(GetParam()));
}

// One instance for each string in outsidetext::hostile.
INSTANTIATE_TEST_SUITE_P(Hostile, ServerTextInTheAlert, ::testing::ValuesIn(outsidetext::hostile));

}  // namespace
