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
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

using namespace delegatetest;
using testsupport::spinUntil;
using Reply = KorvalithSigningXPC::SignReply;

namespace {

// The menu's item with this text key, after the menu was filled.
QAction* menuItem(MenuBarController& menu, const char* key) {
    menu.rebuildMenu();
    for (QAction* action : menu.menu()->actions())
        if (action->objectName() == QLatin1String(key)) return action;
    return nullptr;
}

}  // namespace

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
    signIn(true);
    AppDelegate& agent = start();
    QAction* signOut = menuItem(agent.menuBarController(), "menu.signOut");
    ASSERT_NE(signOut, nullptr);
    LogCapture log;

    signOut->trigger();

    EXPECT_EQ(log.lines().value(0), QStringLiteral("INFO Ștergere certificate (cerere utilizator): 1 certificat(e)"));
    EXPECT_FALSE(RemoteSessionStore::load());
    EXPECT_TRUE(CertificateManager::allContainerNames().isEmpty());
    EXPECT_TRUE(publishedNames().empty());
    EXPECT_NE(menuItem(agent.menuBarController(), "menu.signIn"), nullptr) << "the menu shows the signed-out state";
}

TEST_F(DelegateTest, QuitFromTheMenuIsTheAgentsQuit) {
    AppDelegate& agent = start();
    QAction* quit = menuItem(agent.menuBarController(), "menu.quit");
    ASSERT_NE(quit, nullptr);
    quit->trigger();
    EXPECT_EQ(quits, 1);
}

// Confirming the change of certificate ends the request as cancelled, then
// the menu's switch flow opens the chooser.
TEST_F(DelegateTest, ThePanelsChangeOfCertificateRunsTheMenusSwitch) {
    storeCertificate();
    signIn(false);
    RemoteSessionStore::setCredentialCount(2);
    AppDelegate& agent = start();
    RawSigningClient client;
    client.send(RawSigningClient::requestFrame(container.toStdString(), digestBase64(), sha256.toStdString()));
    ASSERT_TRUE(spinUntil([&] { return agent.signController().isPresenting(); }));

    panelWidget<QPushButton>("changeButton")->click();
    Alert* sheet = agent.signController().changeCertificateSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->buttons().first()->click();  // "sign.change.confirm" comes first
    ASSERT_TRUE(spinUntil([&] { return sheet == nullptr || !sheet->isVisible(); }));

    EXPECT_EQ(client.awaitReply(), (Reply{std::nullopt, "The operation was cancelled.", true}));
    EXPECT_TRUE(spinUntil([&] {
        return agent.menuBarController().selectionController().isLoading() ||
               agent.menuBarController().selectionController().isOpen();
    }));
}

// Offscreen no menu can be placed: the welcome window comes instead and says
// where the menu is.
TEST_F(DelegateTest, ASecondLaunchOpensTheMenuOrElseTheWelcomeWindow) {
    AppDelegate& agent = start();
    ASSERT_FALSE(agent.welcomeController().window() && agent.welcomeController().window()->isVisible());

    ASSERT_TRUE(reopen.requestReopen());

    EXPECT_TRUE(spinUntil([&] {
        QDialog* welcome = agent.welcomeController().window();
        return welcome && welcome->isVisible();
    }));
}
