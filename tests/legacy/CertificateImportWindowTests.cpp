// The legacy certificate import window, driven offscreen against the fake
// legacy service.
#include "agent/foundation/CredentialStore.h"
#include "agent/legacy/LegacyForm.h"
#include "platform/windows/WindowLevel.h"
#include "tests/fakes/TestCertificates.h"
#include "tests/legacy/LegacyWindowFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OutsideText.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPointer>

using namespace legacytest;
using namespace std::chrono_literals;
using testsupport::spinUntil;

namespace {

// The notice shown once an SMS was sent; tests compare the status with it exactly.
const QString enterCode = QStringLiteral("Enter the 6-digit code received via SMS.");

class ImportWindow : public LegacyWindowTest {
protected:
    // Makes the controller only on the first call. Tests that reset import get a new instance, and
    // so a new window, on the next call.
    QWidget* open() {
        if (!import) makeImport();
        import->show();
        return import->window();
    }
    // Generous: a loaded machine may take seconds; a real hang still ends the wait.
    bool idle() { return spinUntil([&] { return !import->isBusy(); }, std::chrono::seconds(60)); }

    // Has the service send a code to the user typed in the form.
    void requestCode(QWidget* window, const QString& cnp, const QString& typedPin) {
        type(window, "usernameField", cnp);
        type(window, "pinField", typedPin);
        click(window, "sendSMSButton");
        // An ASSERT here returns only from the helper; the calling test goes on and then fails on
        // its own checks.
        ASSERT_TRUE(idle());
    }
    // The code is typed as given, without trimming, so callers can test padded codes.
    void importWith(QWidget* window, const QString& otp) {
        type(window, "otpField", otp);
        click(window, "importButton");
        ASSERT_TRUE(idle());
    }
};

// The full path: send the SMS, enter the code, import. The certificate is stored locally and
// published, the user is notified, and only the username is remembered. The operations list shows
// credentials validated twice, once for each request sequence.
TEST_F(ImportWindow, CnpPinAndSmsCodeImportAndPublishTheCertificate) {
    const LogCapture log;
    CertificateImportWindowController& controller = makeImport();
    int imported = 0;
    // Records that onImported runs while the window is still visible, that is, before the window
    // hides.
    controller.onImported = [&] {
        ++imported;
        EXPECT_TRUE(controller.window()->isVisible()) << "onImported runs before the window hides";
    };
    QWidget* window = open();
    EXPECT_TRUE(window->isVisible());
    // While open, the window floats and the app takes a regular activation policy. After the
    // import hides it, the policy goes back to accessory.
    EXPECT_EQ(platform::windowLevel(window), platform::WindowLevel::floating);
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::regular);
    EXPECT_EQ(window->windowTitle(), "Korvalith — Import certificate");
    EXPECT_FALSE(enabled(window, "otpField")) << "no code has been sent yet";

    type(window, "usernameField", user());
    type(window, "pinField", pin());
    click(window, "sendSMSButton");
    // Checked right after the click: the form locks itself before any answer arrives.
    EXPECT_TRUE(controller.isBusy());
    EXPECT_TRUE(shown(window, "spinner"));
    EXPECT_FALSE(enabled(window, "importButton"));
    EXPECT_FALSE(enabled(window, "usernameField"));
    ASSERT_TRUE(idle());

    EXPECT_FALSE(shown(window, "spinner"));
    EXPECT_EQ(text(window, "phoneLabel"), "SMS sent to: +40 7** *** 123");
    EXPECT_TRUE(shown(window, "phoneLabel"));
    EXPECT_EQ(status(window), enterCode);
    EXPECT_TRUE(toneOf(statusColor(window)) == Tone::notice);
    EXPECT_TRUE(enabled(window, "otpField"));
    EXPECT_FALSE(enabled(window, "sendSMSButton")) << "the SMS cooldown runs";
    ASSERT_TRUE(service.lastSms());
    EXPECT_EQ(service.lastSms()->validityMinutes, 60);

    // Spaces around the code are allowed; ImportCodeInSpacesGoesOut shows that " 482913 " passes
    // the local check.
    importWith(window, QStringLiteral("  ") + code + QStringLiteral(" "));

    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::accessory);
    EXPECT_EQ(imported, 1);
    const QByteArray der = service.certificateDer(user());
    // The container is named after the certificate holder "Ion Popescu", and its bytes match what
    // the service handed out for this user.
    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{"Ion Popescu"});
    EXPECT_EQ(CertificateManager::certificateDERBytes(QStringLiteral("Ion Popescu")), der);
    const auto containers = published();
    ASSERT_EQ(containers.size(), 1u);
    EXPECT_EQ(containers[0].first, "Ion Popescu");
    EXPECT_EQ(containers[0].second, der);
    // The notification is awaited rather than checked at once, because it can arrive after the
    // import ends.
    ASSERT_TRUE(spinUntil([&] { return notifications.added.size() == 1; }));
    EXPECT_TRUE(notifications.added[0].body.contains(QStringLiteral("Ion Popescu")));
    EXPECT_EQ(CredentialStore::loadUsername(), user());
    // The username is saved even with the remember box off; the PIN is not.
    EXPECT_EQ(CredentialStore::load(), std::nullopt) << "the remember box was off";
    EXPECT_EQ(operations(), QStringList({"ValidateCredentials", "GetPhoneNumber", "RequestOtpCode",
                                         "ValidateCredentials", "ValidateOtpCode", "GetClientCertificate"}));
    // The log line states the size of the certificate's DER bytes and must appear exactly once.
    EXPECT_EQ(log.count(QStringLiteral("INFO Certificat importat (%1 bytes)").arg(der.size())), 1) << log.text().toStdString();
}

// One row of local form checks. message is the error expected in the status label; when it is
// empty, the form passes and requests go out.
struct LocalCheck {
    const char* name;
    friend void PrintTo(const LocalCheck& c, std::ostream* os) { *os << c.name; }
    bool import;  // else Send SMS
    QString cnp;
    QString pin;
    QString code;
    std::optional<QString> message;  // none: the form passes and the request goes out
};

class ImportLocalChecks : public ImportWindow, public ::testing::WithParamInterface<LocalCheck> {};

TEST_P(ImportLocalChecks, StopBeforeAnyRequest) {
    const LocalCheck& c = GetParam();
    // For the import, a code was sent moments ago, so the code field takes typing.
    if (c.import) CertificateImportWindowController::lastSmsSentAt = clock.now();
    QWidget* window = open();
    type(window, "usernameField", c.cnp);
    type(window, "pinField", c.pin);
    type(window, "otpField", c.code);
    click(window, c.import ? "importButton" : "sendSMSButton");
    // A passing form turns busy right away and sends at least one request.
    if (!c.message) {
        EXPECT_TRUE(import->isBusy());
        ASSERT_TRUE(idle());
        EXPECT_FALSE(operations().isEmpty());
        return;
    }
    // A rejected form never turns busy, shows the error tone, sends nothing, and keeps the typed
    // text.
    EXPECT_FALSE(import->isBusy());
    EXPECT_EQ(status(window), *c.message);
    EXPECT_TRUE(toneOf(statusColor(window)) == Tone::error);
    EXPECT_TRUE(service.requests().isEmpty());
    EXPECT_EQ(find<QLineEdit>(window, "usernameField")->text(), c.cnp) << "the form stays as typed";
}

// The local check looks at emptiness after trimming and at length, not at digits. "48291" (5
// characters) and "4829130" (7) fail on length, "48a91b" (6 characters) goes out, and " 482913 "
// is 6 once trimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportLocalChecks,
    ::testing::Values(
        LocalCheck{"SmsWithoutCnp", false, "", "1234", "", "Enter your CNP."},
        LocalCheck{"SmsWithBlankCnp", false, "   ", "1234", "", "Enter your CNP."},
        LocalCheck{"SmsWithoutPin", false, "1850101123456", "", "", "Enter the certificate password."},
        LocalCheck{"SmsWithBlankPin", false, "1850101123456", "   ", "", "Enter the certificate password."},
        LocalCheck{"ImportWithoutCnp", true, "", "1234", "482913", "Enter your CNP."},
        LocalCheck{"ImportWithoutPin", true, "1850101123456", "", "482913", "Enter the certificate password."},
        LocalCheck{"ImportWithoutCode", true, "1850101123456", "1234", "", "Enter the OTP code received via SMS."},
        LocalCheck{"ImportWithFiveCharacters", true, "1850101123456", "1234", "48291", "The OTP code must be 6 digits long."},
        LocalCheck{"ImportWithSevenCharacters", true, "1850101123456", "1234", "4829130", "The OTP code must be 6 digits long."},
        LocalCheck{"ImportCodeWithLettersGoesOut", true, "1850101123456", "1234", "48a91b", std::nullopt},
        LocalCheck{"ImportCodeInSpacesGoesOut", true, "1850101123456", "1234", " 482913 ", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The PIN "9999" is refused by the service. The service's text is shown, no cooldown starts, no
// SMS is recorded, and the form stays ready for another try.
TEST_F(ImportWindow, RefusedSmsRequestShowsTheServiceTextAndStartsNoCooldown) {
    QWidget* window = open();
    requestCode(window, user(), QStringLiteral("9999"));

    EXPECT_EQ(status(window), "Incorrect username or password.");
    EXPECT_TRUE(toneOf(statusColor(window)) == Tone::error);
    EXPECT_FALSE(CertificateImportWindowController::lastSmsSentAt);
    EXPECT_TRUE(service.sentSms().isEmpty());
    EXPECT_TRUE(enabled(window, "sendSMSButton"));
    EXPECT_TRUE(enabled(window, "importButton"));
    EXPECT_FALSE(enabled(window, "otpField"));
    EXPECT_FALSE(shown(window, "phoneLabel"));
}

// The cooldown start is shared by the class, so a new instance counts down from the earlier SMS.
// Trace: 60 − 20.5 = 39.5 s shows as 40, and 1 s later 38.5 shows as 39, so the remainder is
// rounded up. After 38 s more, 0.5 shows as 1; 1 s later the cooldown has ended.
TEST_F(ImportWindow, CooldownOfAnEarlierWindowIsCountedDownInANewOne) {
    requestCode(open(), user(), pin());
    import->window()->close();
    import.reset();
    clock.advance(20'500ms);
    QWidget* window = open();  // another instance

    EXPECT_EQ(status(window), legacyform::smsCooldownMessage(40));
    EXPECT_TRUE(status(window).endsWith(QStringLiteral("in 40 s.")));
    EXPECT_TRUE(toneOf(statusColor(window)) == Tone::notice);
    EXPECT_TRUE(enabled(window, "otpField"));
    EXPECT_FALSE(enabled(window, "sendSMSButton"));

    clock.advance(1s);
    EXPECT_EQ(status(window), legacyform::smsCooldownMessage(39));
    clock.advance(38s);
    EXPECT_EQ(status(window), legacyform::smsCooldownMessage(1));
    EXPECT_FALSE(enabled(window, "sendSMSButton"));
    clock.advance(1s);
    EXPECT_EQ(status(window), QString()) << "the notice goes with the cooldown";
    EXPECT_TRUE(enabled(window, "sendSMSButton"));

    // The signature panel keeps a cooldown of its own.
    SignatureWindowController& panel = makeSignature();
    CertificateImportWindowController::lastSmsSentAt = clock.now();
    panel.present(SignRequest{QStringLiteral("c"), QStringLiteral("AAAA"), QStringLiteral("2.16.840.1.101.3.4.2.1")},
                  [](const auto&) {});
    EXPECT_TRUE(enabled(panel.window(), "sendSMSButton"));
    EXPECT_EQ(status(panel.window()), QString());
}

// Return in a field acts as the import button: the empty form stops at the CNP check. Escape then
// hides the window and drops the activation policy back to accessory.
TEST_F(ImportWindow, ReturnImportsAndEscapeCloses) {
    QWidget* window = open();
    QTest::keyClick(find<QLineEdit>(window, "usernameField"), Qt::Key_Return);
    EXPECT_EQ(status(window), "Enter your CNP.");
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::accessory);
}

// Unlike a cooldown notice, the "enter the code" notice stays once the cooldown ends at 60 s. The
// send button comes back without clearing it.
TEST_F(ImportWindow, CodeNoticeOutlastsTheCooldown) {
    QWidget* window = open();
    requestCode(window, user(), pin());
    ASSERT_FALSE(enabled(window, "sendSMSButton"));
    clock.advance(59s);
    EXPECT_FALSE(enabled(window, "sendSMSButton"));
    clock.advance(1s);
    EXPECT_TRUE(enabled(window, "sendSMSButton"));
    EXPECT_EQ(status(window), enterCode);
}

// One row per answer to the warning shown when the remember box is switched on. The title and
// confirm text depend on whether a presence check is available.
struct RememberAnswer {
    const char* name;
    friend void PrintTo(const RememberAnswer& c, std::ostream* os) { *os << c.name; }
    bool biometrics;
    enum class Answer { confirm, decline, escape } answer;
    QString title;
    QString confirmText;
    bool checked;
};

class RememberWarning : public ImportWindow, public ::testing::WithParamInterface<RememberAnswer> {};

// The box turns on at once and stays on while the warning is open. It ends checked only if the
// answer was the confirm button; decline and Escape leave it off.
TEST_P(RememberWarning, OnlyTheFirstButtonKeepsTheBoxOn) {
    const RememberAnswer& c = GetParam();
    presence.available = c.biometrics;
    QWidget* window = open();
    auto* box = find<QCheckBox>(window, "rememberCheckbox");
    EXPECT_EQ(box->text(), c.biometrics ? "Remember me (protected by your fingerprint)"
                                        : "Remember me (save credentials in the login keyring)");
    click(window, "rememberCheckbox");
    const QPointer<Alert> alert = import->rememberAlert();
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text(), c.title);
    EXPECT_EQ(alert->defaultButton()->text(), c.confirmText);
    EXPECT_TRUE(box->isChecked()) << "on while the warning is open";
    if (c.answer == RememberAnswer::Answer::confirm) confirm(alert);
    if (c.answer == RememberAnswer::Answer::decline) decline(alert);
    if (c.answer == RememberAnswer::Answer::escape) QTest::keyClick(alert, Qt::Key_Escape);
    // The alert is held through QPointer, which becomes null when the alert is destroyed, so this
    // waits for the warning to go away.
    ASSERT_TRUE(spinUntil([&] { return !alert; }));
    EXPECT_EQ(box->isChecked(), c.checked);

    // Only a box that stayed on can be switched off again; doing so must open no new warning.
    if (!c.checked) return;
    click(window, "rememberCheckbox");
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(import->rememberAlert()) << "switching it off asks nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RememberWarning,
    ::testing::Values(
        RememberAnswer{"KeychainConfirmed", false, RememberAnswer::Answer::confirm, "Security warning", "Save credentials", true},
        RememberAnswer{"KeychainDeclined", false, RememberAnswer::Answer::decline, "Security warning", "Save credentials", false},
        RememberAnswer{"PresenceConfirmed", true, RememberAnswer::Answer::confirm, "Enable the fingerprint reader", "Enable", true},
        RememberAnswer{"PresenceDeclined", true, RememberAnswer::Answer::decline, "Enable the fingerprint reader", "Enable", false},
        RememberAnswer{"Escape", false, RememberAnswer::Answer::escape, "Security warning", "Save credentials", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether the box is on at import, whether a presence check exists, and the stored state expected
// afterwards.
struct RememberChoice {
    const char* name;
    friend void PrintTo(const RememberChoice& c, std::ostream* os) { *os << c.name; }
    bool remember;
    bool biometrics;
    bool rememberedAfter;
    bool markerAfter;
};

class RememberAtImport : public ImportWindow, public ::testing::WithParamInterface<RememberChoice> {};

// An entry saved earlier behind the presence check turns the box on. A refused check keeps the
// stored PIN out of the form, and the username is cleared so the typed one is used. At import the
// box decides what is stored: with the box off, the earlier presence entry is gone too.
TEST_P(RememberAtImport, StoresWhatTheBoxSays) {
    const RememberChoice& c = GetParam();
    // Someone was remembered behind the presence check before.
    CredentialStore::saveBiometric(QStringLiteral("2900101000000"), QStringLiteral("0000"));
    presence.available = c.biometrics;
    presence.verdict = FakePresenceCheck::refused();
    QWidget* window = open();
    ASSERT_TRUE(find<QCheckBox>(window, "rememberCheckbox")->isChecked());
    clear(window, "usernameField");
    // Switching the box off asks nothing. Switching it back on goes through the warning, which is
    // confirmed.
    click(window, "rememberCheckbox");  // off: no question asked
    if (c.remember) {
        click(window, "rememberCheckbox");
        confirm(import->rememberAlert());
    }
    ASSERT_EQ(find<QCheckBox>(window, "rememberCheckbox")->isChecked(), c.remember);
    requestCode(window, user(), pin());
    importWith(window, code);

    ASSERT_FALSE(window->isVisible()) << status(window).toStdString();
    EXPECT_EQ(CredentialStore::loadUsername(), user());
    // The credentials are loaded back whether the keychain or the presence check was used; only
    // markerAfter tells the two apart.
    EXPECT_EQ(CredentialStore::load(), c.rememberedAfter ? std::optional(CredentialStore::Credentials{user(), pin()})
                                                         : std::nullopt);
    EXPECT_EQ(CredentialStore::hasBiometricCredentials(), c.markerAfter);
}

INSTANTIATE_TEST_SUITE_P(Table, RememberAtImport,
                         ::testing::Values(RememberChoice{"Off", false, false, false, false},
                                           RememberChoice{"OnWithKeychain", true, false, true, false},
                                           RememberChoice{"OnWithPresenceCheck", true, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A PIN filled from storage cannot be revealed. Typing more onto it keeps the reveal button
// hidden; only a PIN typed from an empty field offers it.
TEST_F(ImportWindow, RememberedPinFillsTheFormButCannotBeRevealed) {
    CredentialStore::save(user(), pin());
    QWidget* window = open();
    EXPECT_EQ(find<QLineEdit>(window, "usernameField")->text(), user());
    EXPECT_EQ(find<QLineEdit>(window, "pinField")->text(), pin());
    EXPECT_TRUE(find<QCheckBox>(window, "rememberCheckbox")->isChecked());
    EXPECT_FALSE(shown(window, "pinRevealButton"));

    type(window, "pinField", QStringLiteral("5"));
    EXPECT_FALSE(shown(window, "pinRevealButton")) << "still the remembered PIN";
    clear(window, "pinField");
    type(window, "pinField", QStringLiteral("12"));
    EXPECT_TRUE(shown(window, "pinRevealButton"));
}

// The revealed field starts with the masked PIN "12"; typing "34" appends to it. Ctrl+Z leaves
// "1234" because the field has no undo. After the send, hiding again carries "1234" back into the
// masked field.
TEST_F(ImportWindow, RevealedPinIsTheOneSent) {
    QWidget* window = open();
    type(window, "usernameField", user());
    type(window, "pinField", QStringLiteral("12"));
    ASSERT_TRUE(shown(window, "pinRevealButton"));
    click(window, "pinRevealButton");
    EXPECT_FALSE(shown(window, "pinField"));
    EXPECT_TRUE(shown(window, "pinPlainField"));
    EXPECT_EQ(find<QLineEdit>(window, "pinPlainField")->text(), "12");
    type(window, "pinPlainField", QStringLiteral("34"));
    // No Undo in a PIN field: the earlier PIN does not come back.
    QTest::keyClick(find<QLineEdit>(window, "pinPlainField"), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(find<QLineEdit>(window, "pinPlainField")->text(), "1234");

    click(window, "sendSMSButton");
    ASSERT_TRUE(idle());
    EXPECT_EQ(status(window), enterCode);

    click(window, "pinRevealButton");
    EXPECT_TRUE(shown(window, "pinField"));
    EXPECT_EQ(find<QLineEdit>(window, "pinField")->text(), "1234");
}

// The presence check's verdict, and whether the PIN field should end up filled.
struct PrefillCase {
    const char* name;
    friend void PrintTo(const PrefillCase& c, std::ostream* os) { *os << c.name; }
    platform::presence::Verdict verdict;
    bool filled;
};

class PresencePrefill : public ImportWindow, public ::testing::WithParamInterface<PrefillCase> {};

// The username is filled at once, but the PIN only after the presence check answers. The check is
// asked once, with the reason text shown below.
TEST_P(PresencePrefill, FillsThePinOnlyAfterTheCheckPasses) {
    CredentialStore::saveBiometric(user(), pin());
    CredentialStore::saveUsername(user());
    presence.available = true;
    presence.verdict = GetParam().verdict;
    QWidget* window = open();
    EXPECT_EQ(find<QLineEdit>(window, "usernameField")->text(), user());
    EXPECT_EQ(find<QLineEdit>(window, "pinField")->text(), QString()) << "nothing before the check";
    EXPECT_TRUE(find<QCheckBox>(window, "rememberCheckbox")->isChecked());
    ASSERT_TRUE(spinUntil([&] { return presence.reasons.size() == 1; }));
    EXPECT_EQ(presence.reasons[0], "pre-fill the certificate PIN");
    // The predicate is never true; this only gives a late answer 50 ms to land before the field is
    // checked.
    spinUntil([] { return false; }, 50ms);

    EXPECT_EQ(find<QLineEdit>(window, "pinField")->text(), GetParam().filled ? pin() : QString());
    EXPECT_FALSE(shown(window, "pinRevealButton"));
    // A refused or failed check leaves the status empty, as does a passing one.
    EXPECT_EQ(status(window), QString()) << "a refused check shows nothing";
}

INSTANTIATE_TEST_SUITE_P(Table, PresencePrefill,
                         ::testing::Values(PrefillCase{"Confirmed", FakePresenceCheck::confirmed(), true},
                                           PrefillCase{"Refused", FakePresenceCheck::refused(), false},
                                           PrefillCase{"Failed", FakePresenceCheck::failed("no reader"), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The certificate's common name and the container name expected from it.
struct NameCase {
    const char* name;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
    QString commonName;
    QString container;
};

class ContainerName : public ImportWindow, public ::testing::WithParamInterface<NameCase> {};

// Each unsafe character becomes one underscore, so "<>" gives "__". Dots and spaces stay, and a
// name of only spaces gives "certificat". The same name is used in storage, publication and the
// notice.
TEST_P(ContainerName, UnsafeCharactersBecomeUnderscores) {
    service.defaultUser().commonName = GetParam().commonName;
    QWidget* window = open();
    requestCode(window, user(), pin());
    importWith(window, code);
    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{GetParam().container});
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0].first, GetParam().container);
    ASSERT_TRUE(spinUntil([&] { return notifications.added.size() == 1; }));
    EXPECT_TRUE(notifications.added[0].body.contains(GetParam().container));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContainerName,
    ::testing::Values(NameCase{"SlashAndColon", QStringLiteral("Ion/Pop:escu Ana"), QStringLiteral("Ion_Pop_escu Ana")},
                      NameCase{"TwoInARow", QStringLiteral("Ion<>Pop"), QStringLiteral("Ion__Pop")},
                      NameCase{"DotsKept", QStringLiteral("I. Popescu"), QStringLiteral("I. Popescu")},
                      NameCase{"OnlySpaces", QStringLiteral("   "), QStringLiteral("certificat")}),
    [](const auto& info) { return std::string(info.param.name); });

// With the driver unregistered, publication fails after the local save. onImported notes that a
// background resync is running and registers the driver, so that retry succeeds.
TEST_F(ImportWindow, FailedPublicationWarnsAndKeepsTheImport) {
    const LogCapture log;
    unregisterDriver();
    CertificateImportWindowController& controller = makeImport();
    int imported = 0;
    bool retryingWhenImported = false;
    controller.onImported = [&] {
        ++imported;
        // Looked at here, before the loop's instant test waits can run it out.
        retryingWhenImported = TokenProvisioner::backgroundResyncActive;
        registerDriver();  // the background loop publishes at its next attempt
    };
    QWidget* window = open();
    requestCode(window, user(), pin());
    importWith(window, code);

    // The window stays open with a warning and a ready import button. The certificate is kept, and
    // the failure is logged exactly once.
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(status(window).startsWith(
        QStringLiteral("Certificate saved locally as 'Ion Popescu', but the token's registration failed: ")))
        << status(window).toStdString();
    EXPECT_TRUE(status(window).endsWith(QStringLiteral("no re-import is needed.")));
    EXPECT_EQ(toneOf(statusColor(window)), Tone::warning);
    EXPECT_EQ(imported, 1);
    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{"Ion Popescu"});
    EXPECT_EQ(CredentialStore::loadUsername(), user());
    EXPECT_TRUE(enabled(window, "importButton"));
    const QStringList lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const QString& line) {
                  return line.startsWith(QStringLiteral("ERROR CTK: înregistrare eșuată — "));
              }), 1) << log.text().toStdString();

    ASSERT_TRUE(retryingWhenImported);
    // Once the resync ends the container is published. The 50 ms wait then shows that no
    // notification follows from the retry.
    ASSERT_TRUE(spinUntil([&] { return !TokenProvisioner::backgroundResyncActive; }));
    EXPECT_EQ(published().size(), 1u);
    spinUntil([] { return false; }, 50ms);
    EXPECT_TRUE(notifications.added.empty());
}

// An EC certificate is stored locally but not published, and no background retry starts; the
// status and log carry the key error's own description.
TEST_F(ImportWindow, ACertificateTheTokenCannotSignWithWarnsInsteadOfPublishing) {
    testcerts::CertificateProfile profile;
    profile.subject = {{QStringLiteral("CN"), QStringLiteral("Ion Popescu")}};
    profile.keyType = testcerts::KeyType::ec;
    service.reactNext(QStringLiteral("GetClientCertificate"),
                      fakes::FakeLegacySoapService::answer(QStringLiteral("GetClientCertificate"),
                                                           QString::fromLatin1(testcerts::selfSigned(profile).der().toBase64())));
    const LogCapture log;
    CertificateImportWindowController& controller = makeImport();
    QWidget* window = open();
    requestCode(window, user(), pin());
    importWith(window, code);

    // The expected reason comes from the error type itself, so the test follows any change to its
    // wording.
    const QString reason = *TokenProvisioner::UnsupportedKeyError(QStringLiteral("Ion Popescu")).errorDescription();
    EXPECT_TRUE(status(window).contains(reason)) << status(window).toStdString();
    EXPECT_EQ(toneOf(statusColor(window)), Tone::warning);
    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{"Ion Popescu"});
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(log.count(QStringLiteral("ERROR CTK: înregistrare eșuată — ") + reason), 1);
    EXPECT_FALSE(TokenProvisioner::backgroundResyncActive) << "no retry can make the key usable";
    (void)controller;
}

// Bytes that are not a certificate: the import stops with a message, stores no container, skips
// onImported and saves not even the username.
TEST_F(ImportWindow, UnreadableCertificateStoresNothing) {
    service.reactNext(QStringLiteral("GetClientCertificate"),
                      fakes::FakeLegacySoapService::answer(QStringLiteral("GetClientCertificate"),
                                                           QString::fromLatin1(QByteArray("not a certificate").toBase64())));
    CertificateImportWindowController& controller = makeImport();
    int imported = 0;
    controller.onImported = [&] { ++imported; };
    QWidget* window = open();
    requestCode(window, user(), pin());
    importWith(window, code);

    EXPECT_EQ(status(window), "The server returned a certificate that cannot be read.");
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(imported, 0);
    EXPECT_TRUE(CertificateManager::allContainerNames().isEmpty());
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(CredentialStore::loadUsername(), std::nullopt);
}

// --- Answers that arrive late ---------------------------------------------------------

TEST_F(ImportWindow, ImportClosedWhileRunningStillCompletes) {
    // The cancel button is off while the import runs, but the window's own close button still
    // hides it. The held answer then completes the import, publishes and notifies, and the window
    // stays hidden.
    CertificateImportWindowController& controller = makeImport();
    int imported = 0;
    controller.onImported = [&] { ++imported; };
    QWidget* window = open();
    requestCode(window, user(), pin());
    type(window, "otpField", code);
    pressWhileHeld(window, "importButton", QStringLiteral("GetClientCertificate"));
    EXPECT_FALSE(enabled(window, "cancelButton"));
    window->close();  // the window's own close button
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::accessory);

    service.releaseHeldAnswers();
    ASSERT_TRUE(idle());
    EXPECT_EQ(imported, 1);
    EXPECT_EQ(published().size(), 1u);
    ASSERT_TRUE(spinUntil([&] { return notifications.added.size() == 1; }));
    EXPECT_FALSE(window->isVisible());
}

// The late answer of the earlier form publishes and notifies but leaves the newer form open, idle
// and as typed. No time passed since the SMS, so the full 60 s cooldown notice shows.
TEST_F(ImportWindow, LateImportLeavesANewerFormAlone) {
    QWidget* window = open();
    requestCode(window, user(), pin());
    type(window, "otpField", code);
    pressWhileHeld(window, "importButton", QStringLiteral("GetClientCertificate"));
    window->close();
    open();
    type(window, "usernameField", QStringLiteral("2900101"));

    service.releaseHeldAnswers();
    ASSERT_TRUE(spinUntil([&] { return notifications.added.size() == 1; }));
    EXPECT_EQ(published().size(), 1u) << "the import itself completed";
    EXPECT_TRUE(window->isVisible()) << "the newer form stays open";
    EXPECT_FALSE(import->isBusy());
    EXPECT_FALSE(shown(window, "spinner"));
    EXPECT_EQ(status(window), legacyform::smsCooldownMessage(60));
    EXPECT_EQ(find<QLineEdit>(window, "usernameField")->text(), QStringLiteral("2900101"));
    EXPECT_TRUE(enabled(window, "importButton"));
}

// The newer form keeps Send SMS off while the earlier request runs. Once the answer sets
// lastSmsSentAt, the cooldown holds, but the newer form gets no phone label and no notice.
TEST_F(ImportWindow, LateSmsOnlyStartsTheCooldownOfANewerForm) {
    QWidget* window = open();
    type(window, "usernameField", user());
    type(window, "pinField", pin());
    pressWhileHeld(window, "sendSMSButton", QStringLiteral("RequestOtpCode"));
    window->close();
    open();
    EXPECT_FALSE(enabled(window, "sendSMSButton")) << "the earlier form's request still runs";

    service.releaseHeldAnswers();
    ASSERT_TRUE(spinUntil([&] { return CertificateImportWindowController::lastSmsSentAt.has_value(); }));
    EXPECT_FALSE(enabled(window, "sendSMSButton")) << "a code went out: the cooldown holds";
    EXPECT_FALSE(shown(window, "phoneLabel"));
    EXPECT_EQ(status(window), QString());
    EXPECT_FALSE(import->isBusy());
}

// Each parameter is one text from outsidetext::hostile used as the phone number the service
// returns.
class ServiceTextInTheImportWindow : public ImportWindow, public ::testing::WithParamInterface<QString> {};

// The phone number is the text as the service writes it; the label shows
// that text, never markup made of it.
TEST_P(ServiceTextInTheImportWindow, ThePhoneNumberShowsAsWritten) {
    // The service is asked directly first, so the expected label uses its exact text and not the
    // raw value set here.
    service.defaultUser().phoneNumber = GetParam();
    const auto written = run(SoapService::getPhoneNumber(user(), pin()));
    ASSERT_TRUE(written.value);
    QWidget* window = open();
    requestCode(window, user(), pin());
    EXPECT_EQ(outsidetext::shown(find<QLabel>(window, "phoneLabel")), QStringLiteral("SMS sent to: ") + *written.value);
}

// ValuesIn runs the test once for each text in the list.
INSTANTIATE_TEST_SUITE_P(Hostile, ServiceTextInTheImportWindow, ::testing::ValuesIn(outsidetext::hostile));

}  // namespace
