// The password sign-in and import window against the fake signing service.
#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/windows/RestCertificateImportWindowController.h"
#include "tests/certificatewindows/SignInFlowSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using fakes::FakeSigningService;
using testsupport::spinUntil;

namespace {

// Fixture for the password import window: each test gets its own
// RestCertificateImportWindowController, driven through show(), the form fields and
// didTapImport(). The test then waits for isBusy() to clear before it checks the form, the
// CredentialStore and the fake service.
class ImportWindow : public ImportFixture {
protected:
    // The base SetUp must run first, because the Environment takes the addresses of rest and
    // notifications, which the base fixture owns.
    void SetUp() override {
        ImportFixture::SetUp();
        RestCertificateImportWindowController::Environment environment;
        environment.service = rest.get();
        environment.notifications = &notifications;
        window = std::make_unique<RestCertificateImportWindowController>(environment);
        // Counts onImported calls, so tests can check that an import was reported exactly once, or
        // never.
        window->onImported = [this] { ++imported; };
    }
    // Any alert still open, such as an unanswered remember warning, is rejected first. The window
    // is then destroyed before the base TearDown, since it points into the base fixture's service
    // and notifications.
    void TearDown() override {
        if (Alert* alert = window->currentAlert()) alert->reject();
        window.reset();
        ImportFixture::TearDown();
    }

    // findChild returns null when no child carries the object name, and every helper below
    // dereferences the result. The names used here must therefore match the window's object names
    // exactly.
    template <typename T>
    T* control(const char* name) const {
        return window->win()->findChild<T*>(QString::fromLatin1(name));
    }
    QLineEdit* field(const char* name) const { return control<QLineEdit>(name); }
    QLabel* status() const { return control<QLabel>("statusLabel"); }
    QCheckBox* remember() const { return control<QCheckBox>("rememberCheckbox"); }

    // All three fields are always written. The default empty PIN clears the field, so an
    // autofilled or earlier PIN never leaks into the next attempt.
    void fill(const QString& email, const QString& password, const QString& pin = QString()) {
        field("usernameField")->setText(email);
        field("accountPasswordField")->setText(password);
        field("pinField")->setText(pin);
    }
    void fillDefaultUser(const QString& pin = QString()) {
        fill(service.defaultUser().email, service.defaultUser().password, pin);
    }
    // Ticks "remember me" and answers the warning with `button`.
    void tickRemember(const QString& button) {
        // Clicking the box does not change it at once: the window first raises an alert, and its
        // answer decides the final state. A failed ASSERT here only returns from this helper, and
        // the calling test keeps running.
        remember()->click();
        ASSERT_TRUE(spinUntil([&] { return window->currentAlert() && window->currentAlert()->isVisible(); }));
        ASSERT_TRUE(answer(window->currentAlert(), button));
    }
    // Allows 60 seconds because one import makes several round trips to the fake service. Returns
    // false on timeout, so callers wrap it in ASSERT_TRUE.
    bool idle() { return spinUntil([&] { return !window->isBusy(); }, std::chrono::seconds(60)); }

    std::unique_ptr<RestCertificateImportWindowController> window;
    int imported = 0;
};

// Starts with a PIN, a biometric PIN and an account password all stored. Importing with the box
// unticked must delete all three but still keep the username.
TEST_F(ImportWindow, ImportsWithoutRememberingAndForgetsWhatWasRemembered) {
    CredentialStore::save(QStringLiteral("old@example.test"), QStringLiteral("9999"));
    CredentialStore::saveBiometric(QStringLiteral("old@example.test"), QStringLiteral("9999"));
    CredentialStore::saveAccountPassword(QStringLiteral("old password"));
    window->show();
    // Something was remembered, so the form starts with the box ticked; untick it.
    remember()->click();
    ASSERT_FALSE(remember()->isChecked());
    fillDefaultUser();

    window->didTapImport();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(status()->isHidden()) << status()->text().toStdString();
    EXPECT_FALSE(window->win()->isVisible());
    // The imported container takes the certificate's name, which is also the name published and
    // later stored.
    EXPECT_EQ(window->importedContainer(), QStringLiteral("Ana Popescu"));
    EXPECT_EQ(publishedNames(), std::vector<std::string>{"Ana Popescu"});
    EXPECT_EQ(imported, 1);
    EXPECT_EQ(CredentialStore::loadUsername(), service.defaultUser().email);
    EXPECT_FALSE(CredentialStore::load());
    EXPECT_FALSE(CredentialStore::hasBiometricCredentials());
    EXPECT_FALSE(CredentialStore::loadAccountPassword());
    // The notification can arrive after the window is idle, so this spins instead of checking
    // once.
    EXPECT_TRUE(spinUntil([&] { return center.added.size() == 1; }));
    EXPECT_TRUE(field("accountPasswordField")->text().isEmpty());
}

TEST_F(ImportWindow, RememberingWithThePresenceCheckFillsThePinAfterTheNextCheck) {
    presence.available = true;
    window->show();
    EXPECT_EQ(remember()->text(), QStringLiteral("Remember me (protected by your fingerprint)"));
    // The PIN carries surrounding whitespace. The stored value below is "1234", so the PIN is
    // trimmed before it is saved.
    fillDefaultUser(QStringLiteral(" 1234\t"));
    tickRemember(QStringLiteral("Enable"));
    ASSERT_TRUE(remember()->isChecked());
    window->didTapImport();
    ASSERT_TRUE(idle());
    ASSERT_FALSE(window->win()->isVisible());
    EXPECT_TRUE(CredentialStore::hasBiometricCredentials());
    EXPECT_EQ(CredentialStore::load(), (CredentialStore::Credentials{service.defaultUser().email, "1234"}));
    EXPECT_EQ(CredentialStore::loadAccountPassword(), service.defaultUser().password);

    // Second showing of the same controller. The account password is filled at once, but the
    // biometric PIN only after the presence check passes, hence the spin on pinAutofilled().
    window->show();
    EXPECT_TRUE(field("pinField")->text().isEmpty()) << "the PIN waits for the check";
    EXPECT_EQ(field("accountPasswordField")->text(), service.defaultUser().password);
    ASSERT_TRUE(spinUntil([&] { return window->pinAutofilled(); }));
    EXPECT_EQ(presence.reasons.last(), QStringLiteral("pre-fill the certificate PIN"));
    EXPECT_EQ(field("pinField")->text(), QStringLiteral("1234"));
    EXPECT_EQ(field("usernameField")->text(), service.defaultUser().email);
    EXPECT_TRUE(control<QToolButton>("pinRevealButton")->isHidden()) << "a remembered PIN is never revealed";
}

// The presence check is set to refuse, so the stored biometric PIN must never reach the form, and
// a refusal shows no status line.
TEST_F(ImportWindow, ARefusedCheckLeavesThePinEmpty) {
    presence.available = true;
    CredentialStore::saveBiometric(QStringLiteral("ana@example.test"), QStringLiteral("1234"));
    presence.verdict = FakePresenceCheck::refused();
    window->show();
    ASSERT_TRUE(spinUntil([&] { return presence.reasons.size() == 1; }));
    // A predicate that is never true turns spinUntil into a fixed 50 ms of event processing. This
    // gives a late autofill the chance to show up before the asserts.
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(field("pinField")->text().isEmpty());
    EXPECT_FALSE(window->pinAutofilled());
    EXPECT_TRUE(status()->isHidden());
}

// Without a presence check, the label offers the login keyring instead of the fingerprint. Saving
// stores the plain PIN and no biometric entry.
TEST_F(ImportWindow, RememberingWithoutThePresenceCheckKeepsThePinInTheKeyring) {
    CredentialStore::saveBiometric(QStringLiteral("x@example.test"), QStringLiteral("0000"));
    CredentialStore::clear();
    window->show();
    EXPECT_EQ(remember()->text(), QStringLiteral("Remember me (save credentials in the login keyring)"));
    remember()->click();  // the marker ticked it: start unticked
    fillDefaultUser(QStringLiteral("4321"));
    // Answering "Don't save" leaves the box unticked. The second tick, answered "Save
    // credentials", is the one that sticks.
    tickRemember(QStringLiteral("Don't save"));
    EXPECT_FALSE(remember()->isChecked());
    tickRemember(QStringLiteral("Save credentials"));
    ASSERT_TRUE(remember()->isChecked());
    window->didTapImport();
    ASSERT_TRUE(idle());
    EXPECT_EQ(CredentialStore::load(), (CredentialStore::Credentials{service.defaultUser().email, "4321"}));
    EXPECT_FALSE(CredentialStore::hasBiometricCredentials());

    window->show();
    // Checked right after show() with no spinning: a keyring PIN is filled during show(), unlike
    // the biometric one.
    EXPECT_TRUE(window->pinAutofilled());
    EXPECT_EQ(field("pinField")->text(), QStringLiteral("4321"));
    EXPECT_TRUE(remember()->isChecked());
}

// One form that validation must reject before any request goes out. text is the exact status line
// expected, and name becomes the test-name suffix.
struct MissingCase {
    const char* name;
    QString email;
    QString password;
    QString pin;
    bool remember;
    QString text;
};
// Makes gtest print the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class ImportWindowChecks : public ImportWindow, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(ImportWindowChecks, StopBeforeAnythingIsSent) {
    const MissingCase& c = GetParam();
    // A stored PIN makes the box start ticked. setChecked then forces each case's own value
    // without the click that raises the remember alert.
    CredentialStore::save(QStringLiteral("a@b.c"), QStringLiteral("1"));  // ticks the box at show()
    window->show();
    remember()->setChecked(c.remember);
    fill(c.email, c.password, c.pin);
    window->didTapImport();
    // Checked right after didTapImport() with no wait, so validation must finish synchronously.
    EXPECT_FALSE(window->isBusy());
    EXPECT_TRUE(status()->isVisible());
    EXPECT_EQ(status()->text(), c.text);
    EXPECT_TRUE(service.requests().isEmpty());
}

// The email " \t" counts as blank, so it is trimmed before the check. The PIN " " also counts as
// missing when remembering. The NoPassword case uses an empty string, so it does not show whether
// the password is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportWindowChecks,
    ::testing::Values(MissingCase{"BlankEmail", " \t", "secret", "1234", true, "Enter your email address."},
                      MissingCase{"NoPassword", "ana@example.test", "", "1234", true, "Enter your account password."},
                      MissingCase{"RememberingWithoutPin", "ana@example.test", "secret", " ", true,
                                  "Enter the certificate password."}),
    [](const auto& info) { return std::string(info.param.name); });

// The fake user's password is given surrounding spaces so that sign-in only succeeds if the
// password is sent untouched. The email's tab and trailing spaces must be stripped: "\t" + email +
// "  " becomes email.
TEST_F(ImportWindow, TheEmailIsSentTrimmedAndThePasswordAsTyped) {
    service.defaultUser().password = QStringLiteral("  with spaces ");
    window->show();
    fill(QStringLiteral("\t") + service.defaultUser().email + QStringLiteral("  "), QStringLiteral("  with spaces "));
    window->didTapImport();
    ASSERT_TRUE(idle());
    // Exactly one token grant must be sent, and formValue reads that request's form fields as they
    // were sent.
    const auto grants = service.requestsTo(FakeSigningService::tokenPath);
    ASSERT_EQ(grants.size(), 1);
    EXPECT_EQ(grants.first().formValue(QStringLiteral("username")), service.defaultUser().email);
    EXPECT_EQ(grants.first().formValue(QStringLiteral("password")), QStringLiteral("  with spaces "));
    EXPECT_EQ(storedCertificates(), QStringList{"Ana Popescu"});
}

// A wrong password leaves the window open with its status line, and the import button enabled for
// another try.
TEST_F(ImportWindow, FailuresShowInRedAndLeaveTheFormUsable) {
    window->show();
    fill(service.defaultUser().email, QStringLiteral("wrong"));
    window->didTapImport();
    ASSERT_TRUE(idle());
    EXPECT_EQ(status()->text(), QStringLiteral("Incorrect username or password."));
    EXPECT_TRUE(status()->isVisible());
    EXPECT_TRUE(control<QPushButton>("importButton")->isEnabled());
    EXPECT_TRUE(window->win()->isVisible());

    // With the service's credential list emptied, sign-in succeeds but the listing finds nothing.
    // Nothing is stored and onImported never fires.
    service.credentials().clear();
    fillDefaultUser();
    window->didTapImport();
    ASSERT_TRUE(idle());
    EXPECT_EQ(status()->text(), QStringLiteral("No cloud signing certificate was found for this account."));
    EXPECT_TRUE(storedCertificates().isEmpty());
    EXPECT_EQ(imported, 0);
}

// With a second credential for the default user, the listing has two entries, so the chooser opens
// instead of importing directly.
TEST_F(ImportWindow, SeveralCredentialsOpenTheChooserWithTheFirstSelected) {
    addCredential(QStringLiteral("cred-ana-2"), QStringLiteral("Second Card"));
    window->show();
    fillDefaultUser();
    window->didTapImport();
    ASSERT_TRUE(spinUntil([&] { return window->selectionController().isOpen(); }, std::chrono::seconds(60)));
    EXPECT_EQ(window->selectionController().selectedIndex(), 0);
    EXPECT_TRUE(window->isBusy()) << "the window stays busy while the chooser is open";
    // Dismissing the chooser must clear busy synchronously, with no status line, because nothing
    // failed.
    window->selectionController().dismiss();
    EXPECT_FALSE(window->isBusy());
    EXPECT_TRUE(status()->isHidden());

    window->didTapImport();
    ASSERT_TRUE(spinUntil([&] { return window->selectionController().isOpen(); }, std::chrono::seconds(60)));
    // chooseCard picks by card title, and only that credential's certificate ends up stored.
    ASSERT_TRUE(chooseCard(window->selectionController(), QStringLiteral("Second Card")));
    ASSERT_TRUE(idle());
    EXPECT_EQ(storedCertificates(), QStringList{"Second Card"});
}

TEST_F(ImportWindow, AFailedPublicationWarnsInOrangeAndTheWindowStays) {
    // Deleting the driver's module file from the user modules folder makes publication fail after
    // the local save has succeeded.
    QFile::remove(userModules() + QStringLiteral("/") + TokenProvisioner::driverIdentifier + QStringLiteral(".module"));
    window->show();
    fillDefaultUser();
    window->didTapImport();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(window->win()->isVisible());
    EXPECT_TRUE(status()->text().startsWith(QStringLiteral("Certificate saved locally as 'Ana Popescu'")));
    // The local save still counts as an import, and the username is still remembered. No
    // notification is posted.
    EXPECT_EQ(imported, 1);
    EXPECT_EQ(CredentialStore::loadUsername(), service.defaultUser().email);
    EXPECT_TRUE(center.added.empty());
}

TEST_F(ImportWindow, HidingTakesThePasswordAndPinAlongAndShowStartsAfresh) {
    // A stored username that is not an email address must not be put into the email field.
    CredentialStore::saveUsername(QStringLiteral("1800101000000"));
    window->show();
    EXPECT_TRUE(field("usernameField")->text().isEmpty()) << "a user name that is no e-mail is not offered";
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::regular);
    fill(QStringLiteral("ana@example.test"), QStringLiteral("secret"), QStringLiteral("1234"));
    // The reveal button copies the PIN into pinPlainField, which is one more secret that closing
    // the window must wipe.
    control<QToolButton>("pinRevealButton")->click();
    EXPECT_TRUE(window->pinRevealed());
    EXPECT_EQ(field("pinPlainField")->text(), QStringLiteral("1234"));
    window->didTapImport();  // nothing remembered, no such user: a red line
    ASSERT_TRUE(idle());

    window->win()->close();
    EXPECT_FALSE(window->win()->isVisible());
    // The activation policy is regular while the window shows and accessory once it is closed.
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::accessory);
    for (const char* secret : {"accountPasswordField", "pinField", "pinPlainField"})
        EXPECT_TRUE(field(secret)->text().isEmpty()) << secret;

    // The fresh showing must start with the PIN concealed and with no status line, even though the
    // last attempt left an error.
    window->show();
    EXPECT_FALSE(window->pinRevealed());
    EXPECT_TRUE(field("pinPlainField")->isHidden());
    EXPECT_TRUE(status()->isHidden());
}

TEST_F(ImportWindow, EscapeDoesNothingWhileAnImportRunsButTheCloseButtonHides) {
    window->show();
    fillDefaultUser();
    // Holding the token answer keeps the import in flight. The spin then waits until the request
    // has actually reached the service.
    service.holdAnswers(FakeSigningService::tokenPath);
    window->didTapImport();
    ASSERT_TRUE(spinUntil([&] { return service.requestsTo(FakeSigningService::tokenPath).size() == 1; }));
    EXPECT_FALSE(control<QPushButton>("cancelButton")->isEnabled());

    // Escape is ignored while Cancel is disabled, but close() still hides the window. The held
    // import then goes on to finish and store the certificate.
    QTest::keyClick(window->win(), Qt::Key_Escape);
    EXPECT_TRUE(window->win()->isVisible()) << "Escape closed the window while Close was disabled";
    window->win()->close();
    EXPECT_FALSE(window->win()->isVisible());
    EXPECT_TRUE(window->isBusy()) << "hiding does not cancel the import";
    service.releaseHeldAnswers();
    ASSERT_TRUE(idle());
    EXPECT_EQ(storedCertificates(), QStringList{"Ana Popescu"});
}

// Another user is signed in on the shared client when the window imports
// for the default user: only an import that installed a certificate hands
// the client to the new user.
struct ImportRoad {
    const char* name;
    // Reconfigures the fake service before the import, to steer it down one road.
    std::function<void(FakeSigningService&)> arrange;
    bool chooser;    // the road passes the chooser, which is then cancelled
    bool installs;   // the import ends with the certificate installed
};
void PrintTo(const ImportRoad& c, std::ostream* os) { *os << c.name; }

class ImportWithAnotherUserSignedIn : public ImportWindow, public ::testing::WithParamInterface<ImportRoad> {};

// The shared REST client is first signed in as a second user, whose session is saved and
// snapshotted in stored. currentSubject() afterwards shows which user the shared client holds.
TEST_P(ImportWithAnotherUserSignedIn, LeavesTheSharedClientToThatUserUnlessItInstalls) {
    const ImportRoad& road = GetParam();
    service.addUser({"sub-ion", "ion.ionescu@example.test", "", "pw"});
    // finish waits for the asynchronous call. done stays false if it never completed.
    const auto previous = testsupport::finish(rest->login(QStringLiteral("ion.ionescu@example.test"), QStringLiteral("pw")));
    ASSERT_TRUE(previous.done && !previous.error);
    // Saves whatever session the login returned, or none, under the second user's email and
    // credential.
    RemoteSessionStore::save(QStringLiteral("ion.ionescu@example.test"), QStringLiteral("cred-ion"),
                             previous.value.value_or(std::nullopt));
    const auto stored = RemoteSessionStore::load();
    road.arrange(service);

    window->show();
    fillDefaultUser();
    window->didTapImport();
    if (road.chooser) {
        ASSERT_TRUE(spinUntil([&] { return window->selectionController().isOpen(); }, std::chrono::seconds(60)));
        window->selectionController().dismiss();
    }
    ASSERT_TRUE(idle());

    const auto subject = testsupport::finish(rest->currentSubject());
    ASSERT_TRUE(subject.done);
    if (road.installs) {
        EXPECT_EQ(subject.value, std::optional<QString>(service.defaultUser().subject));
        ASSERT_TRUE(RemoteSessionStore::load());
        EXPECT_EQ(RemoteSessionStore::load()->email, service.defaultUser().email);
        return;
    }
    EXPECT_EQ(subject.value, std::optional<QString>(QStringLiteral("sub-ion")))
        << "the shared client holds the user whose import failed";
    EXPECT_EQ(RemoteSessionStore::load(), stored);
    EXPECT_EQ(imported, 0);
}

// The four failing roads use the importroads helpers. Installed arranges nothing, so the default
// user's single credential installs normally.
INSTANTIATE_TEST_SUITE_P(
    Roads, ImportWithAnotherUserSignedIn,
    ::testing::Values(
        ImportRoad{"ListingFails", importroads::listingFails, false, false},
        ImportRoad{"EmptyList", importroads::emptyList, false, false},
        ImportRoad{"ChooserCancelled", importroads::twoCredentials, true, false},
        ImportRoad{"InstallationFails", importroads::unreadableCertificate, false, false},
        ImportRoad{"Installed", [](FakeSigningService&) {}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An import still running when the window is shown afresh: its end belongs to
// the form it started in, and the fresh form waits for it before another.
struct LateEnd {
    const char* name;
    // When true, the held sign-in uses the right password. When false, it uses a wrong one.
    bool succeeds;
};
void PrintTo(const LateEnd& c, std::ostream* os) { *os << c.name; }

class ImportOfAnEarlierShowing : public ImportWindow, public ::testing::WithParamInterface<LateEnd> {};

// An import is started with its token answer held, and the window is closed and shown again. The
// fresh form must take neither the late result nor a second import.
TEST_P(ImportOfAnEarlierShowing, EndsWithoutTouchingTheFreshForm) {
    window->show();
    fill(service.defaultUser().email, GetParam().succeeds ? service.defaultUser().password : QStringLiteral("wrong"));
    service.holdAnswers(FakeSigningService::tokenPath);
    window->didTapImport();
    ASSERT_TRUE(spinUntil([&] { return service.requestsTo(FakeSigningService::tokenPath).size() == 1; }));
    window->win()->close();

    window->show();
    EXPECT_TRUE(field("usernameField")->isEnabled()) << "the fresh form is the user's";
    // Import stays disabled, and the spinner shows, while the earlier import is still running. The
    // didTapImport() that follows therefore sends no second token request.
    EXPECT_FALSE(control<QPushButton>("importButton")->isEnabled()) << "a second import could start";
    EXPECT_TRUE(control<QWidget>("spinner")->isVisible());
    fill(QStringLiteral("ion@example.test"), QStringLiteral("other"));
    window->didTapImport();
    EXPECT_EQ(service.requestsTo(FakeSigningService::tokenPath).size(), 1);

    service.releaseHeldAnswers();
    ASSERT_TRUE(idle());
    // A fixed 50 ms of event processing after idle, so that any late update to the form would show
    // up.
    testsupport::spinUntil([] { return false; }, std::chrono::milliseconds(50));
    // Only the earlier showing's sign-in reached the service.
    EXPECT_EQ(service.requestsTo(FakeSigningService::tokenPath).size(), 1);
    EXPECT_TRUE(window->win()->isVisible()) << "the earlier import hid the fresh form";
    EXPECT_TRUE(status()->isHidden()) << status()->text().toStdString();
    EXPECT_EQ(field("usernameField")->text(), QStringLiteral("ion@example.test"));
    EXPECT_EQ(field("accountPasswordField")->text(), QStringLiteral("other"));
    EXPECT_TRUE(control<QPushButton>("importButton")->isEnabled());
    EXPECT_FALSE(control<QWidget>("spinner")->isVisible());
    // A success is still the user's certificate.
    EXPECT_EQ(imported, GetParam().succeeds ? 1 : 0);
    EXPECT_EQ(storedCertificates(), GetParam().succeeds ? QStringList{"Ana Popescu"} : QStringList{});
    // On success, the notification may still arrive after idle, so it is spun for.
    if (GetParam().succeeds) EXPECT_TRUE(spinUntil([&] { return center.added.size() == 1u; }));
    else EXPECT_TRUE(center.added.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ImportOfAnEarlierShowing,
                         ::testing::Values(LateEnd{"Failure", false}, LateEnd{"Success", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
