// The tray menu as the agent wires it: the update gate redraws it, its sign-out
// ends the session, the panel's change of certificate runs its switch flow,
// its quit is the agent's, and a second launch opens it.
#include "agent/windows/Alert.h"
#include "tests/delegate/DelegateFixture.h"

#include "agent/windows/RestCertificateSelectionWindowController.h"
#include "tests/fakes/RawSigningClient.h"
#include "tests/support/QtPrinters.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

using namespace delegatetest;
using testsupport::spinUntil;
using Reply = KorvalithSigningXPC::SignReply;

// Applying a requirement above the gate's starting version "100" must retitle the tray icon and
// add the update action, and the test reads the action without rebuilding the menu, so the redraw
// has to follow from the gate's change alone.
TEST_F(DelegateTest, TheMenuFollowsTheUpdateGate) {
    AppDelegate& agent = start();
    MenuBarController& menu = agent.menuBarController();
    EXPECT_EQ(menu.statusItem()->toolTip(), QStringLiteral("Korvalith"));

    gate.apply(UpdatePolicy::Requirement{QStringLiteral("200"), QStringLiteral("2.0.0")});

    EXPECT_EQ(menu.statusItem()->toolTip(), QStringLiteral("⚠︎ Update required: Korvalith 2.0.0"));
    EXPECT_NE(menu.menu()->findChild<QAction*>(QStringLiteral("update.required.menuAction")), nullptr);
}

TEST_F(DelegateTest, SigningOutFromTheMenuEndsTheSessionEvenForAUserWhoStaysSignedIn) {
    storeCertificate();
    // With staySignedIn true the session is remembered across restarts, yet the menu's sign-out
    // must still clear the stored session, the certificate folder and the published names.
    signIn(true);
    AppDelegate& agent = start();
    // menuItem rebuilds the menu before searching, so it reflects the agent's state at this
    // moment; a null result means no item carries that key.
    QAction* signOut = menuItem(agent.menuBarController(), "menu.signOut");
    ASSERT_NE(signOut, nullptr);
    // The capture begins after start(), so the deletion line is expected as the very first one
    // logged, before any other line the sign-out writes.
    LogCapture log;

    signOut->trigger();

    EXPECT_EQ(log.lines().value(0), QStringLiteral("INFO Ștergere certificate (cerere utilizator): 1 certificat(e)"));
    EXPECT_FALSE(RemoteSessionStore::load());
    EXPECT_TRUE(CertificateManager::allContainerNames().isEmpty());
    EXPECT_TRUE(publishedNames().empty());
    // menuItem rebuilds the menu again, so finding the sign-in item shows that the rebuilt menu
    // reads the signed-out state.
    EXPECT_NE(menuItem(agent.menuBarController(), "menu.signIn"), nullptr) << "the menu shows the signed-out state";
}

TEST_F(DelegateTest, QuitFromTheMenuIsTheAgentsQuit) {
    AppDelegate& agent = start();
    QAction* quit = menuItem(agent.menuBarController(), "menu.quit");
    ASSERT_NE(quit, nullptr);
    quit->trigger();
    // The fixture's quit callback only counts its calls, so exactly one shows the menu item
    // reached environment.quit once and not twice.
    EXPECT_EQ(quits, 1);
}

// Confirming the change of certificate ends the request as cancelled, then
// the menu's switch flow opens the chooser.
TEST_F(DelegateTest, ThePanelsChangeOfCertificateRunsTheMenusSwitch) {
    storeCertificate();
    signIn(false);
    // Recorded before start(), so the agent sees two credentials for the session when the request
    // arrives.
    RemoteSessionStore::setCredentialCount(2);
    AppDelegate& agent = start();
    RawSigningClient client;
    // One raw frame for the stored container, the digest of the fixed text and the SHA-256
    // identifier; the panel opening is what the spin waits for.
    client.send(RawSigningClient::requestFrame(container.toStdString(), digestBase64(), sha256.toStdString()));
    ASSERT_TRUE(spinUntil([&] { return agent.signController().isPresenting(); }));

    panelWidget<QPushButton>("changeButton")->click();
    Alert* sheet = agent.signController().changeCertificateSheet();
    ASSERT_NE(sheet, nullptr);
    // Relies on the sheet's button order; if the confirm button moves, this clicks the wrong one.
    sheet->buttons().first()->click();  // "sign.change.confirm" comes first
    // The sheet either goes away or is hidden once confirmed; both count as dismissed.
    ASSERT_TRUE(spinUntil([&] { return sheet == nullptr || !sheet->isVisible(); }));

    // No signature, the cancellation message and the last field true: the requester is told the
    // request was cancelled.
    EXPECT_EQ(client.awaitReply(), (Reply{std::nullopt, "The operation was cancelled.", true}));
    EXPECT_TRUE(spinUntil([&] {
        // Either state passes, since the chooser may still be loading credentials from the service
        // when it is first checked.
        return agent.menuBarController().selectionController().isLoading() ||
               agent.menuBarController().selectionController().isOpen();
    }));
}

// A browser step-up that the user finishes after signing out from the menu:
// the sign-out ends the request, and whatever the browser brings afterwards
// neither signs the user back in nor signs anything.
struct LateStepUp {
    const char* name;
    bool exchangeInFlight;  // the browser has answered and the code exchange waits; else the browser is still open
};
void PrintTo(const LateStepUp& c, std::ostream* os) { *os << c.name; }

class StepUpAfterSignOut : public DelegateTest, public ::testing::WithParamInterface<LateStepUp> {};

TEST_P(StepUpAfterSignOut, AdoptsNothingAndSignsNothing) {
    storeCertificate();
    signIn(false);
    // A second factor valid for only ten more seconds counts as stale here, so the panel offers
    // the browser step-up instead of signing directly.
    service.setSessionSecondFactorValidUntil(time.now().addSecs(10));  // stale: the step-up is offered
    AppDelegate& agent = start();
    RawSigningClient client;
    client.send(RawSigningClient::requestFrame(container.toStdString(), digestBase64(), sha256.toStdString()));
    ASSERT_TRUE(spinUntil([&] { return agent.signController().areAuthRequirementsLoaded(); }));
    panelWidget<QLineEdit>("pinField")->setText(QStringLiteral("1234"));
    // When the browser opens, the service extends the second factor to ten minutes, so a step-up
    // finishing late would succeed and any adoption would show.
    browser.onOpen = [this](const QUrl&) { service.setSessionSecondFactorValidUntil(time.now().addSecs(600)); };
    browser.follows = GetParam().exchangeInFlight;
    // Holding the token answers keeps the code exchange waiting, so the sign-out lands while it is
    // in flight.
    if (GetParam().exchangeInFlight) service.holdAnswers(fakes::FakeSigningService::tokenPath);
    panelWidget<QPushButton>("confirmSignInButton")->click();
    ASSERT_TRUE(agent.signController().isStepUpRunning());
    if (GetParam().exchangeInFlight) {
        // Waiting for the second token request makes sure the exchange has reached the service and
        // is held before the sign-out.
        ASSERT_TRUE(spinUntil([&] { return service.requestsTo(fakes::FakeSigningService::tokenPath).size() == 2; }));
    }

    QAction* signOut = menuItem(agent.menuBarController(), "menu.signOut");
    ASSERT_NE(signOut, nullptr);
    LogCapture log;
    signOut->trigger();

    EXPECT_EQ(client.awaitReply(), (Reply{std::nullopt, "The operation was cancelled.", true}))
        << "the request outlived the session it was to be signed with";
    if (GetParam().exchangeInFlight) {
        // Counted before the release, so any later info request shows the resumed step-up adopted
        // the tokens and asked for the credential's state.
        const auto infoRequests = service.requestsTo(fakes::FakeSigningService::infoPath).size();
        // Exactly one answer was held, the exchange; releasing it lets the step-up resume after
        // the session has ended.
        ASSERT_EQ(service.releaseHeldAnswers(), 1);
        // The step-up resumes: it drops the tokens, or adopts them and asks for the credential's state.
        EXPECT_TRUE(spinUntil([&] {
            return log.count(QStringLiteral("INFO Step-up: the session ended meanwhile; tokens discarded")) == 1 ||
                   service.requestsTo(fakes::FakeSigningService::infoPath).size() > infoRequests;
        }, std::chrono::seconds(30)));
    } else {
        const int before = browser.pagesLoaded;
        // The browser is made to follow and reopens the first address it was given, which finishes
        // the step-up only now; a rise in loaded pages shows it ran.
        browser.follows = true;
        ASSERT_FALSE(browser.opened.isEmpty());
        browser.open(browser.opened.first());
        EXPECT_TRUE(spinUntil([&] { return browser.pagesLoaded > before; }, std::chrono::seconds(30)));
    }
    // A fixed pause of 100 ms lets any late callbacks run before the final checks; its result is
    // ignored.
    spinUntil([] { return false; }, std::chrono::milliseconds(100));

    EXPECT_FALSE(RemoteSessionStore::load());
    EXPECT_FALSE(agent.signController().isPresenting());
    service.clearRequests();
    // The client must fail to produce a token and send no token request, so it holds neither an
    // access token nor anything to refresh with.
    const auto token = testsupport::finish(rest->accessToken());
    EXPECT_TRUE(token.done && token.error) << "the step-up's tokens were adopted after the sign-out";
    EXPECT_TRUE(service.requestsTo(fakes::FakeSigningService::tokenPath).isEmpty());
    // No request to the sign-hash path means nothing was signed after the sign-out.
    EXPECT_TRUE(service.requestsTo(fakes::FakeSigningService::signHashPath).isEmpty());
}

// Each parameter's name becomes the suffix of its test's name.
INSTANTIATE_TEST_SUITE_P(Orders, StepUpAfterSignOut,
                         ::testing::Values(LateStepUp{"BrowserStillOpen", false}, LateStepUp{"ExchangeInFlight", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DelegateTest, SwitchingToAnotherCertificateFromTheMenuEndsTheOpenRequest) {
    storeCertificate();
    signIn(false);
    AppDelegate& agent = start();
    RawSigningClient client;
    client.send(RawSigningClient::requestFrame(container.toStdString(), digestBase64(), sha256.toStdString()));
    ASSERT_TRUE(spinUntil([&] { return agent.signController().isPresenting(); }));
    // Added after the panel is presenting and owned by the same user, so the chooser lists two
    // credentials.
    fakes::FakeSigningService::Credential second;
    second.credentialID = QStringLiteral("cred-ana-2");
    second.ownerSubject = service.defaultUser().subject;
    second.commonName = QStringLiteral("Ana Popescu (firma)");
    service.addCredential(second);
    LogCapture log;

    agent.menuBarController().switchCertificate();
    RestCertificateSelectionWindowController& chooser = agent.menuBarController().selectionController();
    // Up to sixty seconds, since the chooser fetches the credentials from the service before it
    // can hold two.
    ASSERT_TRUE(spinUntil([&] { return chooser.isOpen() && chooser.credentials().size() == 2; }, std::chrono::seconds(60)));
    EXPECT_TRUE(agent.signController().isPresenting()) << "opening the chooser alone ends nothing";
    // Picks whichever listed credential is not the stored one, since the test does not fix the
    // order of the list.
    chooser.complete(chooser.credentials().value(1).credentialID == credentialID ? chooser.credentials().value(0)
                                                                                 : chooser.credentials().value(1));

    EXPECT_EQ(client.awaitReply(), (Reply{std::nullopt, "The operation was cancelled.", true}));
    EXPECT_FALSE(agent.signController().isPresenting());
    // Exactly one cancellation line; on failure the whole log is printed.
    EXPECT_EQ(log.lines().count(QStringLiteral("INFO Semnare anulată — utilizatorul schimbă certificatul")), 1)
        << log.text().toStdString();
}

// Offscreen no menu can be placed: the welcome window comes instead and says
// where the menu is.
TEST_F(DelegateTest, ASecondLaunchOpensTheMenuOrElseTheWelcomeWindow) {
    AppDelegate& agent = start();
    // The fixture sets the welcome window's suppress key, so it must not be showing after start.
    ASSERT_FALSE(agent.welcomeController().window() && agent.welcomeController().window()->isVisible());

    // requestReopen is the signal a second launch sends; offscreen, the welcome window is expected
    // to appear in place of the menu.
    ASSERT_TRUE(reopen.requestReopen());

    EXPECT_TRUE(spinUntil([&] {
        QDialog* welcome = agent.welcomeController().window();
        return welcome && welcome->isVisible();
    }));
}
