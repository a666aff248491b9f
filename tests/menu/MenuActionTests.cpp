// What each item of the tray menu does, triggered from the opened menu.
#include "platform/servicemanagement/LoginItemsSettings.h"
#include "tests/menu/MenuTestSupport.h"
#include "tests/support/LogCapture.h"

#include <QDialog>
#include <gtest/gtest.h>

using namespace menutest;
using Status = FakeServiceManagement::Status;
using testsupport::spinUntil;

namespace {


// Adds helpers on top of the menu fixture: storing a certificate and session to sign in, choosing
// an item as a user would, and reading the persisted language choice.
class MenuActions : public MenuFixture {
protected:
    // Stores a certificate and a session whose stay-signed-in flag is the given value, so the next
    // menu build shows the signed-in items.
    void signIn(bool staySignedIn) {
        storeCertificate(QStringLiteral("Ana Popescu"), {QStringLiteral("ana@example.test")}, storedCertificateExpiry());
        storeSession(staySignedIn);
    }
    // Opens the menu and triggers the item, as a click does (a disabled item does nothing).
    void choose(const QString& name, QMenu* in = nullptr) {
        // With no submenu given, the tray menu is popped up first so it is built as on a real
        // opening. Hiding it before the trigger matches a click, which closes the menu before the
        // action runs.
        QMenu* menu = in ? in : controller->menu();
        if (!in) menu->popup(QPoint(20, 20));
        QAction* action = item(menu, name);
        ASSERT_TRUE(action) << name.toStdString();
        menu->hide();
        action->trigger();
    }
    // Opens and reads the tray menu before choosing, so the language submenu exists when its item
    // is looked up.
    void chooseLanguage(const QString& name) {
        openAndRead();
        choose(name, languageMenu());
    }
    // Reads the language override straight from preferences; an invalid QVariant means no override
    // is stored.
    static QVariant storedLanguage() { return platform::preferences()->value(QStringLiteral("KorvalithLanguageOverride")); }
};

TEST_F(MenuActions, SignOutCallsTheOwnerAndRebuilds) {
    signIn(true);
    choose(QStringLiteral("menu.signOut"));
    // removals counts calls to the owner's removal callback. The menu's first row turns into the
    // no-certificate header without the menu being reopened.
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(outline(controller->menu()).first(), QStringLiteral("menu.noCertificate (disabled)"))
        << "rebuilt at once, without reopening";

    // With the callback cleared, signing out still rebuilds the menu but calls no one, so removals
    // stays at one and the header still shows a certificate.
    controller->onRemoveCertificate = nullptr;
    signIn(false);
    choose(QStringLiteral("menu.signOut"));  // nobody to call: only the rebuild
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(outline(controller->menu()).first(), QStringLiteral("menu.certificate (disabled)"));
}

// Choosing a language stores its code, switches the shared localizer, retitles the menu in that
// language and moves the check mark in the submenu.
TEST_F(MenuActions, PickingALanguagePersistsItAndRebuildsInIt) {
    chooseLanguage(QStringLiteral("menu.language.ro"));
    EXPECT_EQ(storedLanguage().toString(), QStringLiteral("ro"));
    EXPECT_EQ(Localizer::shared().currentLanguage(), AppLanguage::romanian);
    EXPECT_EQ(titles(controller->menu(), QStringLiteral("menu.quit")), QStringList{"Închide Korvalith"});
    EXPECT_EQ(outline(languageMenu()),
              (QStringList{"[ ] menu.language.system", "---", "[x] menu.language.ro", "[ ] menu.language.en"}));

    chooseLanguage(QStringLiteral("menu.language.en"));
    EXPECT_EQ(storedLanguage().toString(), QStringLiteral("en"));
    EXPECT_EQ(titles(controller->menu(), QStringLiteral("menu.quit")), QStringList{"Quit Korvalith"});

    // Choosing the system item removes the stored value instead of storing a code.
    chooseLanguage(QStringLiteral("menu.language.system"));
    EXPECT_FALSE(storedLanguage().isValid()) << "the system decides again";
    EXPECT_EQ(outline(languageMenu()),
              (QStringList{"[x] menu.language.system", "---", "[ ] menu.language.ro", "[ ] menu.language.en"}));
}

// The item's data, not its title, is what is acted on: a value outside the known languages is
// ignored and the stored code stays en.
TEST_F(MenuActions, ALanguageItemCarryingAnotherValueChangesNothing) {
    openAndRead();
    QAction* romanian = item(languageMenu(), QStringLiteral("menu.language.ro"));
    ASSERT_TRUE(romanian);
    romanian->setData(QStringLiteral("de"));
    romanian->trigger();
    EXPECT_EQ(storedLanguage().toString(), QStringLiteral("en"));
}

TEST_F(MenuActions, StartAtLoginTogglesTheLoginItemAndOpensItsPlaceWhenRefused) {
    // Each row sets the login item's status and which calls fail. It then checks the register and
    // unregister counts, whether the login-items settings page was opened, and the check mark
    // after the rebuild. A refused change opens the settings and leaves the mark as it was, and
    // requiresApproval counts as off, so choosing the item registers.
    struct Row {
        const char* name;
        Status before;
        int failingRegisters;
        bool unregisterFails;
        int registers, unregisters;
        bool settingsOpened;
        const char* checkedAfter;
    } const rows[] = {
        {"off, switched on", Status::notRegistered, 0, false, 1, 0, false, "[x] menu.startAtLogin"},
        {"on, switched off", Status::enabled, 0, false, 0, 1, false, "[ ] menu.startAtLogin"},
        {"on refused", Status::notRegistered, 1, false, 1, 0, true, "[ ] menu.startAtLogin"},
        {"off refused", Status::enabled, 0, true, 0, 1, true, "[x] menu.startAtLogin"},
        {"needs approval counts as off", Status::requiresApproval, 0, false, 1, 0, false, "[x] menu.startAtLogin"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Resetting the whole state and the list of opened pages for each row keeps counts from
        // earlier rows from carrying over.
        services.loginItemState = {};
        services.loginItemState.status = row.before;
        services.loginItemState.failingRegisters = row.failingRegisters;
        services.loginItemState.unregisterFails = row.unregisterFails;
        opener.opened.clear();
        choose(QStringLiteral("menu.startAtLogin"));
        EXPECT_EQ(services.loginItemState.registers, row.registers);
        EXPECT_EQ(services.loginItemState.unregisters, row.unregisters);
        EXPECT_EQ(opener.opened, row.settingsOpened ? QList<QUrl>{platform::loginItemsSettingsUrl()} : QList<QUrl>{});
        EXPECT_TRUE(outline(controller->menu()).contains(QString::fromUtf8(row.checkedAfter)))
            << "rebuilt with the login item's real state";
    }
}

// One presence-check outcome, and whether stay-signed-in should be stored after it.
struct RememberCase {
    const char* name;
    FakePresenceCheck::Verdict verdict;
    bool storedAfter;
};

void PrintTo(const RememberCase& c, std::ostream* os) { *os << c.name; }

class RememberMe : public MenuActions, public testing::WithParamInterface<RememberCase> {};

TEST_P(RememberMe, SwitchedOnOnlyAfterAConfirmedPresenceCheck) {
    signIn(false);
    // Switching on asks for presence with a reason text. Only a confirmed verdict stores the flag;
    // refusal or failure leaves it off. The refresh token and credential id are kept in every
    // case.
    presence.available = true;
    presence.verdict = GetParam().verdict;
    choose(QStringLiteral("menu.rememberMe"));
    // The action is read before the check answers, so a different action object after spinning
    // shows that the menu was rebuilt.
    QAction* clicked = item(controller->menu(), QStringLiteral("menu.rememberMe"));
    ASSERT_TRUE(spinUntil([&] { return item(controller->menu(), QStringLiteral("menu.rememberMe")) != clicked; }))
        << "the menu is rebuilt once the check has answered";
    EXPECT_EQ(presence.reasons, QStringList{"keep you signed in to Korvalith"});
    EXPECT_TRUE(outline(controller->menu())
                    .contains(GetParam().storedAfter ? QStringLiteral("[x] menu.rememberMe")
                                                     : QStringLiteral("[ ] menu.rememberMe")));
    const auto session = RemoteSessionStore::load();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->staySignedIn, GetParam().storedAfter);
    EXPECT_EQ(session->refreshToken, QStringLiteral("stored-refresh"));
    EXPECT_EQ(session->credentialID, QStringLiteral("cred-ana-1"));
}

INSTANTIATE_TEST_SUITE_P(Menu, RememberMe,
                         testing::Values(RememberCase{"Confirmed", FakePresenceCheck::confirmed(), true},
                                         RememberCase{"Refused", FakePresenceCheck::refused(), false},
                                         RememberCase{"Failed", FakePresenceCheck::failed("no finger"), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Switching off asks for no presence check. With presence unavailable, the item is then shown
// unchecked and disabled.
TEST_F(MenuActions, RememberMeSwitchesOffWithoutAPresenceCheck) {
    signIn(true);
    presence.available = false;
    choose(QStringLiteral("menu.rememberMe"));
    EXPECT_TRUE(presence.reasons.isEmpty());
    const auto session = RemoteSessionStore::load();
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->staySignedIn);
    EXPECT_EQ(session->refreshToken, QStringLiteral("stored-refresh"));
    EXPECT_TRUE(outline(controller->menu()).contains(QStringLiteral("[ ] menu.rememberMe (disabled)")));
}

TEST_F(MenuActions, RememberMeConfirmedAfterSignOutStoresNothing) {
    signIn(false);
    presence.available = true;
    choose(QStringLiteral("menu.rememberMe"));
    // The session is cleared while the check is pending, so the confirmed answer must not create a
    // stored session again.
    RemoteSessionStore::clear();  // the session ends while the user is asked
    ASSERT_TRUE(spinUntil([&] { return presence.reasons.size() == 1; }));
    // A short extra spin lets any write queued after the answer run before the store is read.
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(RemoteSessionStore::load());
}

// The menu's actions on the stored session wait on no person and no silent
// keyring: every keyring call they make runs within a short budget and none
// prompts, so a keyring that locked after the menu opened is asked for no
// password, and the stored session stays as it was.
struct LockedKeyringCase {
    const char* name;
    bool staySignedIn;
    const char* item;
    bool lockedDuringThePresenceCheck;  // else before the item is chosen
};

void PrintTo(const LockedKeyringCase& c, std::ostream* os) { *os << c.name; }

class ActionWithTheKeyringLocked : public MenuActions, public testing::WithParamInterface<LockedKeyringCase> {};

// The stored session's bytes are saved first and compared at the end. deadlines records the time
// budget of each keyring call, and prompts counts password requests.
TEST_P(ActionWithTheKeyringLocked, AsksForNoPasswordAndChangesNothing) {
    const LockedKeyringCase& c = GetParam();
    signIn(c.staySignedIn);
    presence.available = true;
    const QByteArray before = secrets.items.at(
        {QString::fromUtf8(RemoteSessionStore::kService), QString::fromUtf8(RemoteSessionStore::kAccount)});
    controller->menu()->popup(QPoint(20, 20));  // opened while the keyring answers
    QAction* action = item(controller->menu(), QString::fromLatin1(c.item));
    ASSERT_TRUE(action);
    controller->menu()->hide();
    secrets.deadlines.clear();
    // When the lock should come during the presence check, the keyring is open for the trigger
    // itself and is locked on the next line, while the check is still pending.
    secrets.locked = !c.lockedDuringThePresenceCheck;

    action->trigger();
    secrets.locked = true;
    // Switching on asks for presence, locked keyring or not; the choice is
    // held for the keyring, and the check ends before the test does.
    if (c.lockedDuringThePresenceCheck || (QLatin1String(c.item) == QLatin1String("menu.rememberMe") && !c.staySignedIn)) {
        ASSERT_TRUE(spinUntil([&] { return item(controller->menu(), QStringLiteral("menu.rememberMe")) != action; }))
            << "the menu is rebuilt once the check has answered";
        EXPECT_EQ(presence.reasons.size(), 1);
    }

    // No call may prompt, at least one keyring call must have been made, every call must carry a
    // deadline, and the stored item keeps its bytes.
    EXPECT_EQ(secrets.prompts, 0);
    EXPECT_FALSE(secrets.deadlines.empty()) << "the action asked the keyring nothing";
    for (const std::optional<qint64>& deadline : secrets.deadlines) EXPECT_TRUE(deadline.has_value()) << "a call outside a budget";
    EXPECT_EQ(secrets.items.at({QString::fromUtf8(RemoteSessionStore::kService), QString::fromUtf8(RemoteSessionStore::kAccount)}),
              before);
}

INSTANTIATE_TEST_SUITE_P(
    Menu, ActionWithTheKeyringLocked,
    testing::Values(LockedKeyringCase{"RememberMeOff", true, "menu.rememberMe", false},
                    LockedKeyringCase{"RememberMeOn", false, "menu.rememberMe", false},
                    LockedKeyringCase{"RememberMeOnLockedDuringThePresenceCheck", false, "menu.rememberMe", true},
                    LockedKeyringCase{"SwitchCertificate", false, "menu.switchCertificate", false}),
    [](const auto& info) { return std::string(info.param.name); });

// "Remember me" unchecked while the keyring is locked (or silent) is a
// decision: held and logged, shown as made in the menu meanwhile, and written
// at the keyring's next answer; a stop before that answer does not stay
// signed in on the stored flag.
TEST_F(MenuActions, RememberMeSwitchedOffWhileTheKeyringIsAwayIsHeldShownAndWrittenLater) {
    signIn(true);
    presence.available = true;
    controller->menu()->popup(QPoint(20, 20));  // opened while the keyring answers
    QAction* action = item(controller->menu(), QStringLiteral("menu.rememberMe"));
    ASSERT_TRUE(action);
    controller->menu()->hide();
    secrets.locked = true;
    LogCapture log;

    action->trigger();

    EXPECT_EQ(secrets.prompts, 0);
    // The held choice is logged exactly once, as an error in Romanian.
    EXPECT_EQ(log.lines().filter(QStringLiteral("ERROR Alegerea „rămâi conectat” (nu) nu a ajuns în depozitul de secrete")).size(), 1)
        << log.text().toStdString();
    // A rebuild while the keyring is locked still shows the choice as made, and switching off
    // asked for no presence check.
    controller->rebuildMenu();
    EXPECT_TRUE(outline(controller->menu()).contains(QStringLiteral("[ ] menu.rememberMe"))) << outline(controller->menu()).join(u'\n').toStdString();
    EXPECT_TRUE(presence.reasons.isEmpty());

    // Unlocking and rebuilding lets the keyring answer, and at that answer the held choice is
    // written to the stored session.
    secrets.locked = false;
    controller->rebuildMenu();
    EXPECT_TRUE(outline(controller->menu()).contains(QStringLiteral("[ ] menu.rememberMe")));
    const auto session = RemoteSessionStore::load();
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->staySignedIn) << "the keyring's next answer did not take the choice";
    EXPECT_EQ(session->refreshToken, QStringLiteral("stored-refresh"));
}

TEST_F(MenuActions, SignInWhileAnUpdateIsRequiredIsRefusedWithTheAlert) {
    requireUpdate();
    LogCapture log;
    choose(QStringLiteral("menu.signIn"));
    // With an update required, signing in starts no import and opens no browser. Instead the
    // required-update alert is shown, naming the minimum version, and the refusal is logged once.
    EXPECT_FALSE(controller->importController().inProgress());
    EXPECT_TRUE(browser.opened.isEmpty());
    QMessageBox* alert = updater->requiredUpdateAlert();
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("This version of Korvalith can no longer install certificates. Update to version 1.0.5 "
                             "or later to sign in."));
    EXPECT_EQ(log.count(QStringLiteral("ERROR Autentificare refuzată — update obligatoriu la 1.0.5")), 1);
}

// Without an update requirement, the item starts the import and opens the browser at the auth
// endpoint, and no alert appears.
TEST_F(MenuActions, SignInStartsTheBrowserSignIn) {
    choose(QStringLiteral("menu.signIn"));
    EXPECT_TRUE(controller->importController().inProgress());
    ASSERT_TRUE(spinUntil([&] { return browser.opened.size() == 1; }));
    EXPECT_TRUE(browser.opened.first().path().endsWith(QStringLiteral("/openid-connect/auth")));
    EXPECT_EQ(updater->requiredUpdateAlert(), nullptr);
}

TEST_F(MenuActions, UpdateItemsRunTheUpdaterCheck) {
    requireUpdate();
    // Both the required-update item and the regular check item lead to the same result box.
    // done(0) closes it, and the loop waits for the box to go before trying the next item.
    for (const char* name : {"update.required.menuAction", "menu.checkForUpdates"}) {
        SCOPED_TRACE(name);
        choose(QString::fromLatin1(name));
        // No feed is configured here: the check answers that at once.
        ASSERT_TRUE(updater->resultBox());
        EXPECT_EQ(updater->resultBox()->objectName(), QStringLiteral("updateCheckResult"));
        updater->resultBox()->done(0);
        ASSERT_TRUE(spinUntil([&] { return !updater->resultBox(); }));
    }
}

TEST_F(MenuActions, CertificateDetailsOpenTheDetailsWindow) {
    signIn(false);
    choose(QStringLiteral("menu.certificateInfo"));
    ASSERT_TRUE(controller->infoController().win());
    EXPECT_TRUE(controller->infoController().win()->isVisible());
}

TEST_F(MenuActions, QuitAsksTheApplicationToEnd) {
    choose(QStringLiteral("menu.quit"));
    EXPECT_EQ(terminations, 1);
}

// With no certificate stored, the details item is disabled, so triggering it opens no window.
TEST_F(MenuActions, DisabledItemsDoNothing) {
    choose(QStringLiteral("menu.certificateInfo"));  // no certificate: disabled
    EXPECT_FALSE(controller->infoController().win() && controller->infoController().win()->isVisible());
}

TEST_F(MenuActions, OpenMenuWhereNoMenuCanBePlacedWithATrayShowsTheWelcomeWindowOnTheNextTurn) {
    // The offscreen platform, like Wayland, tells no icon's place and places no free menu.
    tray.available = true;
    // openMenu defers the welcome window to the event loop. The menu itself stays closed because
    // the tray icon is what opens it.
    controller->openMenu();
    EXPECT_FALSE(welcome->window()->isVisible()) << "not before the event loop turns";
    ASSERT_TRUE(spinUntil([&] { return welcome->window()->isVisible(); }));
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(controller->menu()->isVisible()) << "the icon in the tray opens it";
}

TEST_F(MenuActions, OpenMenuWhereNoMenuCanBePlacedNorATrayShownOpensItInTheWelcomeWindow) {
    tray.available = false;
    QMenu* menu = controller->menu();
    // Runs twice, so that a second opening after the user has closed both the menu and the window
    // builds and shows them again.
    for (int opening = 1; opening <= 2; ++opening) {
        SCOPED_TRACE(opening == 1 ? "first opening" : "again, after the user closed both");
        controller->openMenu();
        EXPECT_FALSE(menu->isVisible()) << "not before the event loop turns";
        ASSERT_TRUE(spinUntil([&] { return menu->isVisible() && menu->windowHandle()->isExposed(); }));
        QDialog* window = welcome->window();
        EXPECT_TRUE(window->isVisible());
        // The menu is a popup of the welcome window's handle and is placed within that window's
        // frame.
        EXPECT_EQ(menu->windowHandle()->transientParent(), window->windowHandle())
            << "a popup of the welcome window, which Wayland can place";
        EXPECT_TRUE(window->frameGeometry().contains(menu->geometry().topLeft()));
        const QAction* signIn = item(menu, QStringLiteral("menu.signIn"));
        ASSERT_TRUE(signIn) << "built afresh as it opens";
        EXPECT_TRUE(signIn->isEnabled());
        menu->hide();
        window->close();
        ASSERT_FALSE(window->isVisible());
    }
}

// The menu is handed over before the welcome window is exposed, and closing the window first must
// cancel the pending popup.
TEST_F(MenuActions, AMenuWaitingForTheWelcomeWindowStaysClosedIfTheWindowIsClosedFirst) {
    welcome->show();
    ASSERT_FALSE(welcome->window()->windowHandle()->isExposed()) << "the window system has not answered yet";
    welcome->popUpMenu(controller->menu());
    welcome->window()->close();
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(controller->menu()->isVisible());
}

// The rows show where the menu opens: at the icon with a tray whose place is known, at the pointer
// when free menus can be placed, and otherwise through the welcome window, or inside it when there
// is no tray. A known icon place without a tray is not used.
TEST(MenuOpening, AtTheIconAtThePointerOrTheWelcomeWindow) {
    struct Row {
        const char* name;
        bool tray, iconPlaceKnown, freeMenusPlaced;
        MenuOpening expected;
    } const rows[] = {
        {"XEmbed tray", true, true, true, MenuOpening::atIcon},
        {"status-notifier tray on X11", true, false, true, MenuOpening::atPointer},
        {"no tray on X11", false, false, true, MenuOpening::atPointer},
        {"status-notifier tray on Wayland", true, false, false, MenuOpening::welcomeWindow},
        {"no tray on Wayland", false, false, false, MenuOpening::inWelcomeWindow},
        {"a place without a tray is not trusted", false, true, false, MenuOpening::inWelcomeWindow},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(menuOpening(row.tray, row.iconPlaceKnown, row.freeMenusPlaced), row.expected);
    }
}

// openMenu queues work for the next event-loop turn; resetting the controller before that turn
// must leave the welcome window hidden.
TEST_F(MenuActions, OpenMenuAfterTheControllerWentDoesNothing) {
    controller->openMenu();
    controller.reset();
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(welcome->window()->isVisible());
}

}  // namespace
