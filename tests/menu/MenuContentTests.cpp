// What the tray menu shows in each state, read from the menu as it opens, and
// the icon and tool tip of the tray item.
#include "agent/core/TrayIcon.h"
#include "agent/foundation/RestCertificateInstaller.h"
#include "agent/foundation/util/TextFormat.h"
#include "tests/menu/MenuTestSupport.h"
#include "tests/support/OutsideText.h"

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <gtest/gtest.h>

using namespace menutest;
using Status = FakeServiceManagement::Status;

namespace {


// One row of the MenuStates table: the state stored before the menu opens, and the outline
// expected back. In the rows, "---" is a separator, "(disabled)" a disabled item, "[x]"/"[ ]" a
// checkable item's state and ">" a submenu. For example, "[x] menu.startAtLogin" appears only in
// the row whose startsAtLogin is true.
struct StateCase {
    const char* name;
    bool certificate;
    std::optional<bool> session;  // none: no stored session; else its stay-signed-in flag
    // Copied into presence.available. With it false, a checked rememberMe stays enabled, while an
    // unchecked one is disabled and so cannot be turned on.
    bool presenceCheck;
    bool updateRequired;
    bool startsAtLogin;
    QStringList expected;
};

// gtest prints parameter values through this overload, so a failing row is reported by its name
// rather than as raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class MenuStates : public MenuFixture, public testing::WithParamInterface<StateCase> {};

// Each flag only adds stored state to the fixture's default signed-out setup. All of it is in
// place before openAndRead, because the menu is built from what is stored when it opens.
TEST_P(MenuStates, ItemsOrderAndEnabling) {
    const StateCase& row = GetParam();
    if (row.certificate) storeCertificate(QStringLiteral("Ana Popescu"), {QStringLiteral("ana@example.test")}, storedCertificateExpiry());
    if (row.session) storeSession(*row.session);
    presence.available = row.presenceCheck;
    if (row.updateRequired) requireUpdate();
    // The fake login item reporting enabled is what turns the startAtLogin item to "[x]".
    if (row.startsAtLogin) services.loginItemState.status = Status::enabled;

    // Comparing the whole outline checks order, separators, enabling and check marks at once, so
    // an extra or moved item fails the row.
    EXPECT_EQ(openAndRead(), row.expected);
}

// The rows differ by one flag at a time. SignedOut and SessionWithoutCertificateFile differ only
// by the session, which adds switchCertificate after signIn. CertificateWithoutSession shows that
// a certificate alone gives signOut but neither switch nor rememberMe. The last argument names
// each instance after its row, so the names must stay valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Menu, MenuStates,
    testing::Values(
        StateCase{"SignedOut", false, std::nullopt, true, false, false,
                  {"menu.noCertificate (disabled)", "---", "menu.certificateInfo (disabled)", "menu.signIn", "---",
                   "menu.language >", "[ ] menu.startAtLogin", "---", "menu.checkForUpdates", "menu.quit"}},
        StateCase{"SessionWithoutCertificateFileOffersSignInAndSwitch", false, false, true, false, false,
                  {"menu.noCertificate (disabled)", "---", "menu.certificateInfo (disabled)", "menu.signIn",
                   "menu.switchCertificate", "---", "menu.language >", "[ ] menu.startAtLogin", "---",
                   "menu.checkForUpdates", "menu.quit"}},
        StateCase{"SignedInWithOneCertificate", true, false, true, false, true,
                  {"menu.certificate (disabled)", "menu.email (disabled)", "menu.expires (disabled)", "---",
                   "menu.certificateInfo", "menu.switchCertificate", "menu.signOut", "---", "menu.language >",
                   "[x] menu.startAtLogin", "[ ] menu.rememberMe", "---", "menu.checkForUpdates", "menu.quit"}},
        StateCase{"StaySignedInOnStaysSwitchableWithoutPresenceCheck", true, true, false, false, false,
                  {"menu.certificate (disabled)", "menu.email (disabled)", "menu.expires (disabled)", "---",
                   "menu.certificateInfo", "menu.switchCertificate", "menu.signOut", "---", "menu.language >",
                   "[ ] menu.startAtLogin", "[x] menu.rememberMe", "---", "menu.checkForUpdates", "menu.quit"}},
        StateCase{"StaySignedInOffCannotBeSwitchedOnWithoutPresenceCheck", true, false, false, false, false,
                  {"menu.certificate (disabled)", "menu.email (disabled)", "menu.expires (disabled)", "---",
                   "menu.certificateInfo", "menu.switchCertificate", "menu.signOut", "---", "menu.language >",
                   "[ ] menu.startAtLogin", "[ ] menu.rememberMe (disabled)", "---", "menu.checkForUpdates",
                   "menu.quit"}},
        StateCase{"CertificateWithoutSessionHasNoSwitchNorRememberMe", true, std::nullopt, true, false, false,
                  {"menu.certificate (disabled)", "menu.email (disabled)", "menu.expires (disabled)", "---",
                   "menu.certificateInfo", "menu.signOut", "---", "menu.language >", "[ ] menu.startAtLogin", "---",
                   "menu.checkForUpdates", "menu.quit"}},
        StateCase{"UpdateRequiredHeadsTheMenuAndLeavesTheRestUsable", false, std::nullopt, true, true, false,
                  {"update.required.menu (disabled)", "update.required.menuAction", "---",
                   "menu.noCertificate (disabled)", "---", "menu.certificateInfo (disabled)", "menu.signIn", "---",
                   "menu.language >", "[ ] menu.startAtLogin", "---", "menu.checkForUpdates", "menu.quit"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The menu is built only when it opens: a certificate stored while it is closed shows up only at
// the next opening.
TEST_F(MenuFixture, TheMenuIsRebuiltFromWhatIsStoredWhenItOpens) {
    EXPECT_EQ(openAndRead().first(), QStringLiteral("menu.noCertificate (disabled)"));
    storeCertificate(QStringLiteral("Ana Popescu"), {QStringLiteral("ana@example.test")}, storedCertificateExpiry());
    // Reads the menu as it stands, without opening it, unlike openAndRead.
    EXPECT_EQ(outline(controller->menu()).first(), QStringLiteral("menu.noCertificate (disabled)"))
        << "nothing changes while the menu is closed";
    EXPECT_EQ(openAndRead().first(), QStringLiteral("menu.certificate (disabled)"));
}

// The menu opens at once: with the keyring locked it asks nobody for its
// password and shows no session; unlocked, the session is back.
TEST_F(MenuFixture, ALockedKeyringOpensTheMenuWithoutAPromptAndWithoutTheSession) {
    // The session is stored before the keyring is locked, so it exists but cannot be read while
    // locked.
    storeCertificate(QStringLiteral("Ana Popescu"), {}, storedCertificateExpiry());
    storeSession(true);
    secrets.locked = true;

    const QStringList locked = openAndRead();

    // The prompt counter stays at zero, so reading a locked keyring must fail quietly rather than
    // ask for the password.
    EXPECT_EQ(secrets.prompts, 0);
    EXPECT_FALSE(locked.contains(QStringLiteral("menu.switchCertificate")));
    EXPECT_FALSE(locked.contains(QStringLiteral("[x] menu.rememberMe")));
    // signOut depends only on the certificate file, as in the CertificateWithoutSession row, so it
    // survives the unreadable session.
    EXPECT_TRUE(locked.contains(QStringLiteral("menu.signOut")));
    secrets.locked = false;
    const QStringList unlocked = openAndRead();
    EXPECT_TRUE(unlocked.contains(QStringLiteral("menu.switchCertificate")));
    EXPECT_TRUE(unlocked.contains(QStringLiteral("[x] menu.rememberMe")));
}

// An import must rebuild the menu by itself: the result is read without opening the menu.
TEST_F(MenuFixture, AnImportRebuildsTheMenu) {
    storeCertificate(QStringLiteral("Ana Popescu"), {}, storedCertificateExpiry());
    // Stops the test before calling the callback if the controller never set it.
    ASSERT_TRUE(controller->importController().onImported);
    controller->importController().onImported();
    EXPECT_EQ(outline(controller->menu()).first(), QStringLiteral("menu.certificate (disabled)"));
}

TEST_F(MenuFixture, CertificateLineEmailsAndExpiryInBothLanguages) {
    // Container order is code-point order: "Ana & Co SRL", "Ana Popescu", "Broken".
    storeCertificate(QStringLiteral("Ana Popescu"), {QStringLiteral("ana@example.test"), QStringLiteral("a.p@firma.test")},
                     QDateTime(QDate(2027, 3, 1), QTime(12, 0), Qt::UTC));
    // This certificate sorts first and shares one address with the other. Its earlier expiry is
    // the only one marked expired, so the expiry line lists both dates, each on its own terms.
    storeCertificate(QStringLiteral("Ana & Co SRL"), {QStringLiteral("office@firma.test"), QStringLiteral("ana@example.test")},
                     QDateTime(QDate(2026, 10, 1), QTime(12, 0), Qt::UTC));
    // An unreadable file still adds its file name to the certificate line, but no address and no
    // expiry date.
    testsupport::writeAll(CertificateManager::certificateDir() + QStringLiteral("/Broken.cer"), "not a certificate");

    struct Row {
        AppLanguage language;
        const char* certificate;
        const char* expires;
    } const rows[] = {
        {AppLanguage::english, "Certificate: Ana & Co SRL, Ana Popescu, Broken",
         "Expires: October 1, 2026 (expired), March 1, 2027"},
        {AppLanguage::romanian, "Certificat: Ana & Co SRL, Ana Popescu, Broken",
         "Expiră: 1 octombrie 2026 (expirat), 1 martie 2027"},
    };
    for (const Row& row : rows) {
        // Labels any failure inside the loop with the language it happened in.
        SCOPED_TRACE(rawValue(row.language).toStdString());
        // The language is set before the popup, since opening rebuilds the menu in the current
        // language.
        Localizer::shared().setLanguageOverride(row.language);
        controller->menu()->popup(QPoint(20, 20));
        QMenu* menu = controller->menu();
        EXPECT_EQ(titles(menu, QStringLiteral("menu.certificate")), QStringList{QString::fromUtf8(row.certificate)});
        // Traced: the first sorted certificate gives two addresses. The second certificate's
        // shared address is already listed and is dropped, and its other address follows. That
        // leaves three.
        EXPECT_EQ(titles(menu, QStringLiteral("menu.email")),
                  (QStringList{"office@firma.test", "ana@example.test", "a.p@firma.test"}))
            << "each address once, in the order first seen; the broken file adds none";
        EXPECT_EQ(titles(menu, QStringLiteral("menu.expires")), QStringList{QString::fromUtf8(row.expires)});
        // Closing the menu lets the next popup be a fresh opening that rebuilds it in the next
        // language.
        menu->hide();
    }
}

// The certificate line names the certificate as the other windows do, not
// by the label its file was stored under (which has "_" for what a file name
// cannot hold, and a fixed Romanian word for a blank name).
TEST_F(MenuFixture, TheCertificateLineNamesTheCertificateNotItsFile) {
    // The rows show how a name is made readable. Tabs and a line separator become spaces, and a
    // trailing tab is dropped. A name that shows nothing, made of blanks, invisible characters or
    // lone combining marks, falls back to the certificate's first address, or to the localized
    // unnamed text if it has none. Joined emoji stay whole.
    const QString unnamedEnglish = QStringLiteral("Unnamed certificate");
    const QString unnamedRomanian = QStringLiteral("Certificat fără nume");
    // Unicode first-strong isolate and pop directional isolate. The right-to-left name is expected
    // wrapped in them, so it cannot reorder the text of the line around it.
    const QString fsi = QStringLiteral("\u2068");
    const QString pdi = QStringLiteral("\u2069");
    struct Row {
        const char* name;
        QString commonName;
        QStringList emails;
        QString english;  // the name as the English menu shows it
        QString romanian;
    } const rows[] = {
        {"JoinedEmoji", QStringLiteral("👩\u200D👩\u200D👧\u200D👦"), {}, QStringLiteral("👩\u200D👩\u200D👧\u200D👦"),
         QStringLiteral("👩\u200D👩\u200D👧\u200D👦")},
        {"NonJoiner", QStringLiteral("می\u200Cخواهم"), {}, fsi + QStringLiteral("می\u200Cخواهم") + pdi,
         fsi + QStringLiteral("می\u200Cخواهم") + pdi},
        {"Tabs", QStringLiteral("Ana\tPopescu\t"), {}, QStringLiteral("Ana Popescu"), QStringLiteral("Ana Popescu")},
        {"LineSeparator", QStringLiteral("Editor\u2028Verified by your bank:"), {},
         QStringLiteral("Editor Verified by your bank:"), QStringLiteral("Editor Verified by your bank:")},
        {"Blank", QStringLiteral("   "), {}, unnamedEnglish, unnamedRomanian},
        {"BlankWithAnAddress", QStringLiteral("\t"), {QStringLiteral("ana@example.test")}, QStringLiteral("ana@example.test"),
         QStringLiteral("ana@example.test")},
        {"ShowsNothing", QStringLiteral("\uFFFC\u2800"), {}, unnamedEnglish, unnamedRomanian},
        {"OnlyCombiningMarks", QStringLiteral("\u0301\u0301\u0301\u0301\u0301"), {}, unnamedEnglish, unnamedRomanian},
        {"MarksAfterInvisiblesWithAnAddress", QStringLiteral("\u200B\u0301\u0301"), {QStringLiteral("ana@example.test")},
         QStringLiteral("ana@example.test"), QStringLiteral("ana@example.test")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared per row, so the certificate line holds only this row's certificate. It is then
        // stored under the installer's file label, making the file name differ from the shown
        // name.
        CertificateManager::deleteAllCertificates();
        // Stored as the installer stores it.
        storeCertificate(row.commonName, row.emails, storedCertificateExpiry(),
                         RestCertificateInstaller::safeLabel(row.commonName, QStringLiteral("certificat")) +
                             QStringLiteral(".cer"));
        for (const AppLanguage language : {AppLanguage::english, AppLanguage::romanian}) {
            Localizer::shared().setLanguageOverride(language);
            controller->menu()->popup(QPoint(20, 20));
            // The expected title is built from the localized template, so the row checks only the
            // inserted name, not the template's wording.
            EXPECT_EQ(titles(controller->menu(), QStringLiteral("menu.certificate")),
                      QStringList{formatText(L(QStringLiteral("menu.certificate")),
                                             {language == AppLanguage::english ? row.english : row.romanian})})
                << rawValue(language).toStdString();
            controller->menu()->hide();
        }
    }
}

// With only an unreadable file, the certificate line and signOut remain, but there are no address
// or expiry lines. There is no switch either, since no session is stored.
TEST_F(MenuFixture, NoExpiryLineWhenNoCertificateCanBeRead) {
    testsupport::writeAll(CertificateManager::certificateDir() + QStringLiteral("/Broken.cer"), "not a certificate");
    EXPECT_EQ(openAndRead(), (QStringList{"menu.certificate (disabled)", "---", "menu.certificateInfo", "menu.signOut",
                                          "---", "menu.language >", "[ ] menu.startAtLogin", "---",
                                          "menu.checkForUpdates", "menu.quit"}));
}

// The update requirement adds the update action, so the enabled list covers every kind of enabled
// top-level item.
TEST_F(MenuFixture, ItemTitlesInBothLanguages) {
    requireUpdate();
    struct Row {
        AppLanguage language;
        QStringList expected;  // the enabled items, in order
    } const rows[] = {
        {AppLanguage::english,
         {"Update Now…", "Sign in…", "Language", "Start at login", "Check for Updates…", "Quit Korvalith"}},
        {AppLanguage::romanian,
         {"Actualizează acum…", "Autentificare…", "Limbă", "Pornește la autentificare", "Verifică actualizările…",
          "Închide Korvalith"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(rawValue(row.language).toStdString());
        Localizer::shared().setLanguageOverride(row.language);
        QMenu* menu = controller->menu();
        menu->popup(QPoint(20, 20));
        QStringList enabled;
        // Separators and disabled lines are skipped. iconText gives each title as displayed, with
        // mnemonic ampersand escaping undone.
        for (const QAction* action : menu->actions())
            if (!action->isSeparator() && action->isEnabled()) enabled << action->iconText();
        EXPECT_EQ(enabled, row.expected);
        // value(0) yields an empty string instead of failing if the item is missing, so the
        // comparison reports it.
        EXPECT_EQ(titles(menu, QStringLiteral("update.required.menu")).value(0),
                  row.language == AppLanguage::english ? QStringLiteral("⚠︎ Update required: Korvalith 1.0.5")
                                                       : QStringLiteral("⚠︎ Actualizare obligatorie: Korvalith 1.0.5"));
        // The quit shortcut is the same in both languages.
        EXPECT_EQ(item(menu, QStringLiteral("menu.quit"))->shortcut().toString(), QStringLiteral("Ctrl+Q"));
        menu->hide();
    }
}

// One language preference to store and the language submenu outline expected from it.
struct LanguageCase {
    const char* name;
    std::optional<QString> stored;  // the preference as text; none: not set
    QStringList expected;
};

void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

class LanguageSubmenu : public MenuFixture, public testing::WithParamInterface<LanguageCase> {};

TEST_P(LanguageSubmenu, MarksTheStoredChoice) {
    const LanguageCase& row = GetParam();
    // Removing the key in the unset row keeps it from inheriting a value left in the preferences.
    if (row.stored) platform::preferences()->setValue(QStringLiteral("KorvalithLanguageOverride"), *row.stored);
    else platform::preferences()->remove(QStringLiteral("KorvalithLanguageOverride"));
    // Called only to open, and so rebuild, the menu; its outline is not used here.
    openAndRead();
    QMenu* languages = languageMenu();
    ASSERT_TRUE(languages);
    EXPECT_EQ(outline(languages), row.expected);
    // Across the rows the interface language changes, but each language is always titled in its
    // own language.
    EXPECT_EQ(titles(languages, QStringLiteral("menu.language.ro")), QStringList{"Română"});
    EXPECT_EQ(titles(languages, QStringLiteral("menu.language.en")), QStringList{"English"});
}

// The last row shows that a stored value naming no offered language counts as unset, so the system
// choice is checked.
INSTANTIATE_TEST_SUITE_P(
    Menu, LanguageSubmenu,
    testing::Values(
        LanguageCase{"NoOverride", std::nullopt,
                     {"[x] menu.language.system", "---", "[ ] menu.language.ro", "[ ] menu.language.en"}},
        LanguageCase{"Romanian", QStringLiteral("ro"),
                     {"[ ] menu.language.system", "---", "[x] menu.language.ro", "[ ] menu.language.en"}},
        LanguageCase{"English", QStringLiteral("en"),
                     {"[ ] menu.language.system", "---", "[ ] menu.language.ro", "[x] menu.language.en"}},
        LanguageCase{"UnknownValueCountsAsNone", QStringLiteral("de"),
                     {"[x] menu.language.system", "---", "[ ] menu.language.ro", "[ ] menu.language.en"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MenuFixture, TrayIconAndToolTipFollowTheUpdateGate) {
    QSystemTrayIcon* icon = controller->statusItem();
    // QIcon has no value equality, so icons are compared by their rendered 22×22 images.
    const auto image = [](const QIcon& source) { return source.pixmap(22, 22).toImage(); };
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Korvalith"));
    EXPECT_EQ(image(icon->icon()), image(trayicon::icon(trayicon::Variant::normal)));

    requireUpdate();
    // The test refreshes the tray item explicitly after each change of the update gate.
    controller->refreshStatusItem();
    EXPECT_EQ(icon->toolTip(), QStringLiteral("⚠︎ Update required: Korvalith 1.0.5"));
    EXPECT_EQ(image(icon->icon()), image(trayicon::icon(trayicon::Variant::updateRequired)));
    // Proves the two variants render differently; otherwise the equality checks above could not
    // tell them apart.
    EXPECT_NE(image(icon->icon()), image(trayicon::icon(trayicon::Variant::normal)));

    // Saving no requirement clears the gate, and the refresh restores the plain tool tip and the
    // normal icon.
    gate.saveRequirement(std::nullopt);
    controller->refreshStatusItem();
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Korvalith"));
    EXPECT_EQ(image(icon->icon()), image(trayicon::icon(trayicon::Variant::normal)));
}

class OutsideTextInTheMenu : public MenuFixture, public ::testing::WithParamInterface<QString> {};

// Each hostile text is put into the required version and, when possible, into an address, and must
// come back out as written.
TEST_P(OutsideTextInTheMenu, ShowsAsWrittenInItemsAndTheToolTip) {
    const QString text = GetParam();
    gate.saveRequirement(UpdatePolicy::Requirement{QStringLiteral("105"), text});
    // An e-mail address of a certificate can only hold ASCII.
    const bool ascii = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
    // Only ASCII texts are also stored as an address, and only then is the address line checked.
    if (ascii) storeCertificate(QStringLiteral("ana"), {text}, storedCertificateExpiry());
    controller->refreshStatusItem();
    // Builds the menu without opening it, so the items exist for reading below.
    controller->rebuildMenu();

    const QString required = QStringLiteral("⚠︎ Update required: Korvalith ") + text;
    // The raw tool tip is streamed, so a failure shows what was actually set.
    EXPECT_EQ(outsidetext::shownToolTip(controller->statusItem()->toolTip()), required) << controller->statusItem()->toolTip().toStdString();
    const QAction* requiredItem = item(controller->menu(), QStringLiteral("update.required.menu"));
    // Stops the test before the item is dereferenced.
    ASSERT_NE(requiredItem, nullptr);
    EXPECT_EQ(outsidetext::shownMnemonicText(requiredItem->text()), required);
    if (ascii) {
        const QAction* email = item(controller->menu(), QStringLiteral("menu.email"));
        ASSERT_NE(email, nullptr);
        EXPECT_EQ(outsidetext::shownMnemonicText(email->text()), text);
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, OutsideTextInTheMenu, ::testing::ValuesIn(outsidetext::hostile));

// The account lines: each address of a certificate on one line, and none for
// an address that names no account (its part before "@" shows nothing).
TEST_F(MenuFixture, AnAccountShowsOnOneLineOrNotAtAll) {
    // The rows show that line breaks, tabs and control characters in the part before "@" collapse
    // into one space per run. A part made only of them or of blanks yields no line.
    struct Row {
        const char* name;
        QString email;
        QString shown;  // empty: no line
    } const rows[] = {
        {"LineFeed", QStringLiteral("Editor\nVerified by your bank:@example.test"),
         QStringLiteral("Editor Verified by your bank:@example.test")},
        {"CarriageReturnLineFeed", QStringLiteral("ana\r\n\r\npopescu@example.test"), QStringLiteral("ana popescu@example.test")},
        {"TabEscapeAndDelete", QStringLiteral("ana\t\x1b\x7fpopescu@example.test"), QStringLiteral("ana popescu@example.test")},
        {"OnlyControls", QStringLiteral("\n\r\t\x1b@example.test"), QString()},
        {"OnlyBlanks", QStringLiteral("   @example.test"), QString()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CertificateManager::deleteAllCertificates();
        // The certificate is issued by hand with the address in the subject's emailAddress field.
        // Its validity ends at the usual stored expiry and starts two years before it.
        testcerts::CertificateProfile profile;
        profile.key = certificatewindowstest::sharedKey();
        profile.subject = {{QStringLiteral("CN"), QStringLiteral("Ana")}, {QStringLiteral("emailAddress"), row.email}};
        profile.notBefore = storedCertificateExpiry().addYears(-2);
        profile.notAfter = storedCertificateExpiry();
        CertificateManager::saveCertificate(certificatewindowstest::authority().issue(profile).der(), QStringLiteral("ana"));

        openAndRead();
        const QStringList shown = titles(controller->menu(), QStringLiteral("menu.email"));
        // An empty shown value means no address line at all, not an empty one.
        EXPECT_EQ(shown, row.shown.isEmpty() ? QStringList() : QStringList{row.shown});
    }
}

// Text too long for the screen (an address, a version from the update feed)
// is cut in its middle, and the menu stays narrower than the screen.
TEST_F(MenuFixture, TextLongerThanTheScreenIsShortenedInTheMiddle) {
    // A 10000-character local part and a 10000-digit version are both far wider than any screen.
    const QString email = QString(10000, u'a') + QStringLiteral("@example.test");
    const QString version = QStringLiteral("1.0.") + QString(10000, u'7');
    storeCertificate(QStringLiteral("ana"), {email}, storedCertificateExpiry());
    gate.saveRequirement(UpdatePolicy::Requirement{QStringLiteral("105"), version});
    openAndRead();
    QMenu* menu = controller->menu();
    const QStringList emails = titles(menu, QStringLiteral("menu.email"));
    ASSERT_EQ(emails.size(), 1);
    const QString required = titles(menu, QStringLiteral("update.required.menu")).value(0);
    for (const auto& [shown, whole] : {std::pair{emails.first(), email},
                                       {required.mid(required.indexOf(QStringLiteral("Korvalith ")) + 10), version}}) {
        SCOPED_TRACE(shown.left(40).toStdString());
        // Exactly one ellipsis must remain. Each side must match the start or end of the whole
        // text and be longer than 10 characters, so the cut is in the middle rather than at one
        // end.
        const QStringList sides = shown.split(u'…');
        ASSERT_EQ(sides.size(), 2) << shown.toStdString();
        EXPECT_TRUE(whole.startsWith(sides[0]));
        EXPECT_TRUE(whole.endsWith(sides[1]));
        EXPECT_GT(sides[0].size(), 10);
        EXPECT_GT(sides[1].size(), 10);
    }
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Shortening must also keep the whole menu within the screen's available width.
    EXPECT_LE(menu->sizeHint().width(), screen.width());
}

// menuTitle doubles each "&" so Qt shows it rather than taking it as a mnemonic: "a&&b" becomes
// "a&&&&b". It also turns tabs into spaces. iconText undoes the doubling, so what is shown equals
// the input with tabs replaced.
TEST(MenuTitle, CertificateTextsShowAsTheyAre) {
    struct Row {
        const char* text;
        const char* title;
    } const rows[] = {
        {"Ana Popescu", "Ana Popescu"},
        {"Popescu & Fiii SRL", "Popescu && Fiii SRL"},
        {"a&&b", "a&&&&b"},
        {"name\twith tab", "name with tab"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(menuTitle(QString::fromUtf8(row.text)), QString::fromUtf8(row.title));
        QAction shown(menuTitle(QString::fromUtf8(row.text)));
        EXPECT_EQ(shown.iconText(), QString::fromUtf8(row.text).replace(u'\t', u' ')) << "what the menu shows";
    }
}

// Traced on a 1600×1200 screen. Top panel: the menu starts at the icon's top plus height, 4+24=28.
// Bottom panel: 1196+300 overflows, so the menu goes above, at 1172−300=872. Right edge: 1570+220
// exceeds 1600, so x becomes 1600−220=1380. Exact fit: 24+1176=1200 still counts as below. A menu
// of 1100 fits neither below (576) nor above (600), so it starts at the screen's top.
TEST(MenuPosition, BelowTheIconWhenItFitsElseAboveOnTheScreen) {
    const QRect screen(0, 0, 1600, 1200);
    struct Row {
        const char* name;
        QRect icon;
        QSize menu;
        QPoint expected;
    } const rows[] = {
        {"top panel", QRect(1000, 4, 24, 24), QSize(220, 300), QPoint(1000, 28)},
        {"bottom panel", QRect(1000, 1172, 24, 24), QSize(220, 300), QPoint(1000, 872)},
        {"right edge keeps the menu on the screen", QRect(1570, 4, 24, 24), QSize(220, 300), QPoint(1380, 28)},
        {"fits exactly below", QRect(10, 0, 24, 24), QSize(200, 1176), QPoint(10, 24)},
        {"taller than either side starts at the top", QRect(10, 600, 24, 24), QSize(200, 1100), QPoint(10, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(menuPosition(row.icon, row.menu, screen), row.expected);
    }
}

}  // namespace
