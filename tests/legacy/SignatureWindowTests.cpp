// The legacy signature panel, driven offscreen against the fake legacy
// service: signatures with an SMS code and with a code kept for an hour,
// the local checks, the presence check, and answers that arrive late.
#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/PersistentOtpStore.h"
#include "agent/legacy/LegacyForm.h"
#include "platform/windows/WindowLevel.h"
#include "tests/fakes/signing-service/FakeSigningKeys.h"
#include "tests/legacy/LegacyWindowFixture.h"
#include "tests/support/LogCapture.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QMessageBox>
#include <QPointer>

using namespace legacytest;
using namespace std::chrono_literals;
using testsupport::spinUntil;
using SignResult = SignatureWindowController::SignResult;

namespace {

// Dotted identifier of SHA-256. It is sent with the digest as the hash algorithm and passed to the
// signature check. The line below holds its SHA-512 counterpart.
const QString sha256Oid = QStringLiteral("2.16.840.1.101.3.4.2.1");
const QString sha512Oid = QStringLiteral("2.16.840.1.101.3.4.2.3");
// Start of the log line written once a kept code is stored. keptLogLines counts lines with this
// prefix, so the expiry time that follows it does not matter.
const QString keptLogPrefix = QStringLiteral("INFO Semnare persistentă activată — valabilă până la ");

// Gives the raw 32-byte digest, which present base64-encodes. Its default argument hashes the
// bytes of the literal name, not a file.
QByteArray sha256(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256); }

class SignaturePanel : public LegacyWindowTest {
protected:
    QWidget* present(const QByteArray& digest = sha256("contract.pdf"), const QString& oid = sha256Oid) {
        return presentBase64(QString::fromLatin1(digest.toBase64()), oid);
    }
    // The controller is built on the first presentation and reused after it, so a test that
    // presents twice sees the same window. Every result reaching the callback is appended, so
    // tests can count results per presentation.
    QWidget* presentBase64(const QString& hashBase64, const QString& oid = sha256Oid) {
        if (!signature) makeSignature();
        signature->present(SignRequest{QStringLiteral("Ion Popescu"), hashBase64, oid},
                           [this](const SignResult& result) { results.push_back(result); });
        return signature->window();
    }
    // Pumps events until the panel stops being busy, giving up after 60 seconds. Callers assert on
    // the return value, so a stuck request fails the test instead of hanging it.
    bool idle() { return spinUntil([&] { return !signature->isBusy(); }, std::chrono::seconds(60)); }

    // Types the CNP and PIN and has the service send a code.
    void requestCode(QWidget* window) {
        // The typed CNP and PIN pass through the fields' key handling. The closing status check
        // confirms that the service accepted them and sent a code.
        type(window, "usernameField", user());
        type(window, "pinField", pin());
        click(window, "sendSMSButton");
        ASSERT_TRUE(idle());
        ASSERT_EQ(status(window), "Enter the 6-digit code received via SMS.");
    }
    void keepTheCode(QWidget* window) {
        // The checkbox raises a confirmation alert before it takes effect. The test confirms it,
        // then checks that the box stayed ticked.
        click(window, "otpSkipCheckbox");
        ASSERT_TRUE(signature->skipOtpAlert());
        confirm(signature->skipOtpAlert());
        ASSERT_TRUE(find<QCheckBox>(window, "otpSkipCheckbox")->isChecked());
    }
    // A presented request with the code sent and typed, and kept when `keep`.
    QWidget* readyToSign(bool keep, const QByteArray& digest = sha256("contract.pdf")) {
        // Presents, asks for the code, types it and optionally keeps it: the state most signing
        // tests start from. The digest can differ, so two presentations sign different data.
        QWidget* window = present(digest);
        requestCode(window);
        type(window, "otpField", code);
        if (keep) keepTheCode(window);
        return window;
    }
    void sign(QWidget* window) {
        // The click only starts the requests. Waiting for idle lets them finish before the caller
        // inspects results or status.
        click(window, "signButton");
        ASSERT_TRUE(idle());
    }
    // A code the service knows, kept as the panel keeps it.
    void keepCodeInStore(const QDateTime& expiresAt) {
        // Sets up quick signing without the panel. Direct calls ask the service for a code and
        // have it kept for 60 minutes, then the local store gets the same code with the given
        // expiry. A past expiry yields an entry that is already stale.
        ASSERT_FALSE(run(SoapService::requestOtpCode(user(), pin(), 60)).error);
        ASSERT_FALSE(run(SoapService::markOtpCodeAsPersistent(user(), pin(), code, 60)).error);
        ASSERT_TRUE(PersistentOtpStore::save(user(), code, pin(), expiresAt));
    }
    // Operations received from the n-th request on.
    QStringList operationsFrom(qsizetype first) const { return operations().mid(first); }
    int keptLogLines(const LogCapture& log) const {
        const QStringList lines = log.lines();
        return int(std::count_if(lines.begin(), lines.end(),
                                 [](const QString& line) { return line.startsWith(keptLogPrefix); }));
    }

    // Results in the order the panel reported them; each presentation is expected to add one at
    // most.
    std::vector<SignResult> results;
};

TEST_F(SignaturePanel, SignsWithTheSmsCodeThenWithinTheHourWithTheKeptCode) {
    // The capture must exist before signing, so that the kept-code line written during signing is
    // recorded.
    const LogCapture log;
    const QByteArray contract = sha256("contract.pdf");
    QWidget* window = present(contract);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Korvalith — Authorization");
    // While presenting, the window floats and the app uses the regular activation policy; once the
    // panel hides, it falls back to accessory, as checked further down.
    EXPECT_EQ(platform::windowLevel(window), platform::WindowLevel::floating);
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::regular);
    for (const char* name : {"usernameField", "pinField", "sendSMSButton", "otpField", "otpSkipCheckbox"})
        EXPECT_TRUE(shown(window, name)) << name;
    EXPECT_FALSE(shown(window, "sessionStack"));
    EXPECT_FALSE(shown(window, "rememberedLabel"));
    EXPECT_FALSE(enabled(window, "signButton"));

    requestCode(window);
    EXPECT_EQ(text(window, "phoneLabel"), "SMS sent to: +40 7** *** 123");
    EXPECT_FALSE(enabled(window, "sendSMSButton"));
    type(window, "otpField", code);
    EXPECT_TRUE(enabled(window, "signButton"));
    keepTheCode(window);
    // Counted after the code request, so that only the operations signing sends are compared.
    const qsizetype beforeSigning = service.requests().size();
    sign(window);

    ASSERT_EQ(results.size(), 1u) << status(window).toStdString();
    ASSERT_TRUE(results[0].asSigned());
    EXPECT_TRUE(fakes::verifyDigestSignature(service.certificateDer(user()), sha256Oid, contract,
                                              results[0].asSigned()->signature));
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(signature->isPresenting());
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::accessory);
    // With the code kept, signing validates the code, marks it persistent, then signs, in that
    // order.
    EXPECT_EQ(operationsFrom(beforeSigning), QStringList({"ValidateOtpCode", "MarkOtpCodeAsPersistent", "SignHash"}));
    EXPECT_EQ(service.requestsTo("MarkOtpCodeAsPersistent").first().parameter("validityInMinutes"), "60");
    // The 60 minutes sent to the service and the stored expiry, 3600 seconds from now, describe
    // the same window.
    EXPECT_EQ(PersistentOtpStore::expiry(), clock.now().addSecs(3600));
    EXPECT_EQ(log.count(keptLogPrefix + QStringLiteral("2026-12-16 13:00:00 +0000")), 1) << log.text().toStdString();

    // Half the hour passes. The label must still show the first expiry: now is the start plus 1800
    // s, so now plus 1800 s is the start plus 3600 s, printed as local HH:mm.
    clock.advance(30min);
    const QByteArray annex = QCryptographicHash::hash("annex.pdf", QCryptographicHash::Sha512);
    // A SHA-512 digest with its own identifier, showing that quick signing forwards the algorithm
    // the request names.
    present(annex, sha512Oid);
    EXPECT_TRUE(signature->isPersistentMode());
    EXPECT_TRUE(shown(window, "sessionStack"));
    EXPECT_EQ(text(window, "sessionLabel"),
              QStringLiteral("Quick signing active — enter only your PIN (valid until %1).")
                  .arg(clock.now().addSecs(1800).toLocalTime().toString(QStringLiteral("HH:mm"))));
    for (const char* name : {"usernameField", "sendSMSButton", "otpField", "otpSkipCheckbox", "rememberedLabel"})
        EXPECT_FALSE(shown(window, name)) << name;
    EXPECT_TRUE(shown(window, "pinField"));
    EXPECT_EQ(status(window), QString()) << "no cooldown notice in quick signing";
    // In quick signing a PIN that is not remembered must be typed again, and Sign waits for it.
    EXPECT_FALSE(enabled(window, "signButton"));
    type(window, "pinField", pin());
    EXPECT_TRUE(enabled(window, "signButton"));
    const qsizetype beforeSecond = service.requests().size();
    sign(window);

    ASSERT_EQ(results.size(), 2u) << status(window).toStdString();
    ASSERT_TRUE(results[1].asSigned());
    EXPECT_TRUE(fakes::verifyDigestSignature(service.certificateDer(user()), sha512Oid, annex,
                                              results[1].asSigned()->signature));
    // The kept code spares both the validation and a new SMS. The one SMS counted below is from
    // the first signature.
    EXPECT_EQ(operationsFrom(beforeSecond), QStringList{"SignHash"});
    EXPECT_EQ(service.requestsTo("SignHash").last().parameter("hashOid"), sha512Oid);
    EXPECT_EQ(service.sentSms().size(), 1);
}

// With a remembered PIN and a kept code, Sign is enabled at once, and signing sends a lone
// SignHash.
TEST_F(SignaturePanel, RememberedPinAndKeptCodeSignWithoutTyping) {
    CredentialStore::save(user(), pin());
    keepCodeInStore(clock.now().addSecs(600));
    const qsizetype before = service.requests().size();
    QWidget* window = present();
    EXPECT_TRUE(signature->isPersistentMode());
    EXPECT_FALSE(shown(window, "pinField")) << "the PIN is remembered";
    EXPECT_FALSE(shown(window, "usernameField"));
    EXPECT_TRUE(shown(window, "sessionStack"));
    EXPECT_TRUE(enabled(window, "signButton"));
    sign(window);
    ASSERT_EQ(results.size(), 1u) << status(window).toStdString();
    EXPECT_TRUE(results[0].asSigned());
    EXPECT_EQ(operationsFrom(before), QStringList{"SignHash"});
}

TEST_F(SignaturePanel, ExpiredKeptCodeIsDeletedAtPresentation) {
    // The expiry lies one second in the past. Presenting deletes the stored entry and shows the
    // full form with the keep box unticked.
    keepCodeInStore(clock.now().addSecs(-1));
    QWidget* window = present();
    EXPECT_FALSE(signature->isPersistentMode());
    EXPECT_EQ(PersistentOtpStore::expiry(), std::nullopt);
    EXPECT_FALSE(shown(window, "sessionStack"));
    EXPECT_TRUE(shown(window, "otpSkipCheckbox"));
    EXPECT_FALSE(find<QCheckBox>(window, "otpSkipCheckbox")->isChecked());
    EXPECT_TRUE(shown(window, "otpField"));
}

TEST_F(SignaturePanel, WrongPinInQuickSigningKeepsTheKeptCode) {
    keepCodeInStore(clock.now().addSecs(600));
    const qsizetype before = service.requests().size();
    QWidget* window = present();
    // A PIN other than the stored one is refused before any request goes out, and the kept code
    // survives.
    type(window, "pinField", QStringLiteral("9999"));
    click(window, "signButton");
    EXPECT_EQ(status(window), "Incorrect PIN or the quick-signing session has expired.");
    EXPECT_TRUE(signature->isPersistentMode());
    EXPECT_TRUE(PersistentOtpStore::expiry());
    EXPECT_EQ(operationsFrom(before), QStringList());
    EXPECT_TRUE(results.empty());
}

TEST_F(SignaturePanel, FailedQuickSignatureDeletesTheKeptCode) {
    CredentialStore::saveUsername(user());
    keepCodeInStore(clock.now().addSecs(600));
    // The next SignHash answers HTTP 503.
    service.reactNext(QStringLiteral("SignHash"), fakes::HttpResponse::text(503, "busy"));
    QWidget* window = present();
    type(window, "pinField", pin());
    sign(window);

    // A failed quick signature ends the session. The kept code is deleted and the full form
    // returns with the PIN cleared. The stored username stays shown as the signer, and the window
    // stays open with no result.
    EXPECT_EQ(status(window), "The quick-signing session has expired. Request a new code via SMS. (HTTP 503)");
    EXPECT_FALSE(signature->isPersistentMode());
    EXPECT_EQ(PersistentOtpStore::expiry(), std::nullopt);
    EXPECT_TRUE(shown(window, "otpField"));
    EXPECT_TRUE(shown(window, "sendSMSButton"));
    EXPECT_TRUE(shown(window, "pinField"));
    EXPECT_EQ(find<QLineEdit>(window, "pinField")->text(), QString());
    EXPECT_EQ(text(window, "rememberedLabel"), "Signing as: 1850101123456");
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(window->isVisible());
}

TEST_F(SignaturePanel, NewCodeButtonLeavesQuickSigning) {
    keepCodeInStore(clock.now().addSecs(600));
    const int sms = int(service.sentSms().size());
    QWidget* window = present();
    // Leaving quick signing drops the kept code but sends nothing; a code has to be asked for.
    click(window, "newCodeButton");
    EXPECT_FALSE(signature->isPersistentMode());
    EXPECT_EQ(PersistentOtpStore::expiry(), std::nullopt);
    EXPECT_FALSE(shown(window, "sessionStack"));
    EXPECT_TRUE(shown(window, "usernameField"));
    EXPECT_TRUE(shown(window, "otpField"));
    EXPECT_EQ(service.sentSms().size(), sms) << "no code is requested by the button itself";
}

// operations lists what the service must receive, from just before the first Sign through the
// retry.
struct RetryCase {
    const char* name;
    bool keep;
    QStringList operations;
    friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
};

class SecondAttempt : public SignaturePanel, public ::testing::WithParamInterface<RetryCase> {};

// The first Sign fails with HTTP 503 after the code was validated, and the retry goes straight on.
// Per the table, a kept code is marked persistent again before each SignHash, while
// ValidateOtpCode goes out once in both rows.
TEST_P(SecondAttempt, DoesNotValidateTheAcceptedCodeAgain) {
    QWidget* window = readyToSign(GetParam().keep);
    service.reactNext(QStringLiteral("SignHash"), fakes::HttpResponse::text(503, "busy"));
    const qsizetype before = service.requests().size();
    sign(window);
    EXPECT_EQ(status(window), "HTTP 503");
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(enabled(window, "signButton"));
    sign(window);
    ASSERT_EQ(results.size(), 1u) << status(window).toStdString();
    EXPECT_TRUE(results[0].asSigned());
    EXPECT_EQ(operationsFrom(before), GetParam().operations);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecondAttempt,
    ::testing::Values(RetryCase{"CodeNotKept", false, {"ValidateOtpCode", "SignHash", "SignHash"}},
                      RetryCase{"CodeKept",
                                true,
                                {"ValidateOtpCode", "MarkOtpCodeAsPersistent", "SignHash", "MarkOtpCodeAsPersistent",
                                 "SignHash"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A local check: what to type, which button to press, and the error the status line must then
// show.
struct SignCheck {
    const char* name;
    QString hashBase64;
    QString cnp;
    QString typedPin;
    QString otp;
    const char* button;
    QString message;
    friend void PrintTo(const SignCheck& c, std::ostream* os) { *os << c.name; }
};

class SignatureLocalChecks : public SignaturePanel, public ::testing::WithParamInterface<SignCheck> {};

TEST_P(SignatureLocalChecks, StopBeforeAnyRequest) {
    const SignCheck& c = GetParam();
    // For Sign, a code was sent moments ago, so the code field takes typing.
    if (QLatin1String(c.button) == QLatin1String("signButton")) SignatureWindowController::lastSmsSentAt = clock.now();
    QWidget* window = presentBase64(c.hashBase64);
    // SMS rows type no code, so their code field may stay disabled.
    ASSERT_TRUE(enabled(window, "otpField") || c.otp.isEmpty());
    type(window, "usernameField", c.cnp);
    type(window, "pinField", c.typedPin);
    type(window, "otpField", c.otp);
    ASSERT_TRUE(enabled(window, c.button));
    click(window, c.button);
    EXPECT_EQ(status(window), c.message);
    // Local errors show in an error tone. Nothing reaches the service, and the presentation goes
    // on.
    EXPECT_EQ(toneOf(statusColor(window)), Tone::error);
    EXPECT_TRUE(service.requests().isEmpty());
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(window->isVisible());
}

// "AAAA" is well-formed base64, so rows using it fail on their fields. The last three rows pass
// the field checks and fail on the digest: a line break, three characters without padding, and
// characters outside base64.
INSTANTIATE_TEST_SUITE_P(
    Table, SignatureLocalChecks,
    ::testing::Values(
        SignCheck{"SmsWithoutCnp", "AAAA", "", "1234", "", "sendSMSButton", "Enter your CNP."},
        SignCheck{"SmsWithoutPin", "AAAA", "1850101123456", "", "", "sendSMSButton", "Enter the certificate password."},
        SignCheck{"FiveCharacterCode", "AAAA", "1850101123456", "1234", "48291", "signButton",
                  "The OTP code must be 6 digits long."},
        SignCheck{"DigestWithLineBreak", "AAAA\nAAAA", "1850101123456", "1234", "482913", "signButton",
                  "Invalid signing request."},
        SignCheck{"DigestWithoutPadding", "AAA", "1850101123456", "1234", "482913", "signButton",
                  "Invalid signing request."},
        SignCheck{"DigestNotBase64", "not base64!", "1850101123456", "1234", "482913", "signButton",
                  "Invalid signing request."}),
    [](const auto& info) { return std::string(info.param.name); });

// Sign needs all three entries: a PIN of blanks, an emptied CNP or an emptied code each disable
// it. The SMS timestamp lets the code field take typing.
TEST_F(SignaturePanel, SignIsOfferedOnlyWithCnpPinAndCode) {
    SignatureWindowController::lastSmsSentAt = clock.now();
    QWidget* window = present();
    type(window, "usernameField", user());
    type(window, "pinField", QStringLiteral("  "));
    type(window, "otpField", code);
    EXPECT_FALSE(enabled(window, "signButton")) << "blanks are no PIN";
    type(window, "pinField", pin());
    EXPECT_TRUE(enabled(window, "signButton"));
    clear(window, "usernameField");
    EXPECT_FALSE(enabled(window, "signButton"));
    type(window, "usernameField", user());
    clear(window, "otpField");
    EXPECT_FALSE(enabled(window, "signButton"));
}

// Half the PIN goes into the hidden field and the rest into the plain one after revealing it. The
// service accepts the code request and the signature only with its own PIN, so the plain field
// must carry on from the hidden text, and that combined value is what is sent.
TEST_F(SignaturePanel, RevealedPinIsTheOneSentAndSigned) {
    QWidget* window = present();
    type(window, "usernameField", user());
    type(window, "pinField", QStringLiteral("12"));
    click(window, "pinRevealButton");
    type(window, "pinPlainField", QStringLiteral("34"));
    click(window, "sendSMSButton");
    ASSERT_TRUE(idle());
    ASSERT_EQ(status(window), "Enter the 6-digit code received via SMS.");
    type(window, "otpField", code);
    QTest::keyClick(find<QLineEdit>(window, "otpField"), Qt::Key_Return);  // Return is Authorize
    ASSERT_TRUE(idle());
    ASSERT_EQ(results.size(), 1u) << status(window).toStdString();
    EXPECT_TRUE(results[0].asSigned());
}

// verdict is what the fake presence check answers; unlocked says whether the remembered PIN should
// end up filled in.
struct UnlockCase {
    const char* name;
    platform::presence::Verdict verdict;
    bool unlocked;
    friend void PrintTo(const UnlockCase& c, std::ostream* os) { *os << c.name; }
};

class PresenceUnlock : public SignaturePanel, public ::testing::WithParamInterface<UnlockCase> {};

// With the PIN stored behind the presence check, Sign is offered before the check answers.
// Clicking it then asks for the password instead of signing.
TEST_P(PresenceUnlock, OpensTheRememberedPinOrAsksForIt) {
    CredentialStore::saveBiometric(user(), pin());
    CredentialStore::saveUsername(user());
    presence.available = true;
    presence.verdict = GetParam().verdict;
    QWidget* window = present();
    EXPECT_EQ(text(window, "rememberedLabel"), "Signing as: 1850101123456");
    EXPECT_FALSE(shown(window, "usernameField"));
    EXPECT_FALSE(shown(window, "pinField"));
    EXPECT_TRUE(enabled(window, "signButton"));
    click(window, "signButton");  // before the check has answered
    EXPECT_EQ(status(window), "Enter the certificate password.");

    // The check is asked exactly once, with the reason the panel supplies.
    ASSERT_TRUE(spinUntil([&] { return presence.reasons.size() == 1; }));
    EXPECT_EQ(presence.reasons[0], "authorize the document signature");
    // Gives the verdict time to reach the panel; the wait's own result is not needed.
    spinUntil([] { return false; }, 50ms);
    EXPECT_FALSE(shown(window, "usernameField")) << "the user is known";
    // When confirmed, the PIN and the username fill their hidden fields. When refused, the PIN
    // field appears empty with a failure notice.
    if (GetParam().unlocked) {
        EXPECT_FALSE(shown(window, "pinField"));
        EXPECT_EQ(find<QLineEdit>(window, "pinField")->text(), pin());
        EXPECT_EQ(find<QLineEdit>(window, "usernameField")->text(), user());
        return;
    }
    EXPECT_TRUE(shown(window, "pinField"));
    EXPECT_EQ(find<QLineEdit>(window, "pinField")->text(), QString());
    EXPECT_EQ(status(window), "Fingerprint verification failed. Enter your PIN to continue.");
}

INSTANTIATE_TEST_SUITE_P(Table, PresenceUnlock,
                         ::testing::Values(UnlockCase{"Confirmed", FakePresenceCheck::confirmed(), true},
                                           UnlockCase{"Refused", FakePresenceCheck::refused(), false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignaturePanel, NewCodeWithARememberedPinBehindThePresenceCheckAsksAgain) {
    CredentialStore::saveBiometric(user(), pin());
    CredentialStore::saveUsername(user());
    // A kept code makes presentation go straight to quick signing, with the PIN unlocked by the
    // first check.
    keepCodeInStore(clock.now().addSecs(600));
    presence.available = true;
    QWidget* window = present();
    ASSERT_TRUE(spinUntil([&] { return find<QLineEdit>(window, "pinField")->text() == pin(); }));
    click(window, "newCodeButton");
    EXPECT_FALSE(signature->isPersistentMode());
    // Leaving quick signing unlocks the PIN through a second check, after which the code request
    // works as usual.
    ASSERT_TRUE(spinUntil([&] { return presence.reasons.size() == 2; })) << "the PIN is unlocked again";
    ASSERT_TRUE(spinUntil([&] { return find<QLineEdit>(window, "pinField")->text() == pin(); }));
    EXPECT_TRUE(shown(window, "sendSMSButton"));
    click(window, "sendSMSButton");
    ASSERT_TRUE(idle());
    EXPECT_EQ(status(window), "Enter the 6-digit code received via SMS.");
}

TEST_F(SignaturePanel, EmptyStoredUserNameLeavesTheCnpRow) {
    // An empty stored username counts as none, so the CNP row stays.
    CredentialStore::saveUsername(QString());
    QWidget* window = present();
    EXPECT_TRUE(shown(window, "usernameField"));
    EXPECT_FALSE(shown(window, "rememberedLabel"));
}

// The cooldown started by the code request survives the cancel and a new presentation, and runs on
// the fake clock. It shows 40 after 20.5 s, and 39 one second later.
TEST_F(SignaturePanel, CooldownIsTheSignaturePanelsOwn) {
    QWidget* window = present();
    requestCode(window);
    QTest::keyClick(window, Qt::Key_Escape);  // Escape is Cancel
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].isCancelled());
    clock.advance(20'500ms);

    present();
    EXPECT_EQ(status(window), legacyform::smsCooldownMessage(40));
    EXPECT_TRUE(enabled(window, "otpField"));
    EXPECT_FALSE(enabled(window, "sendSMSButton"));
    clock.advance(1s);
    EXPECT_EQ(status(window), legacyform::smsCooldownMessage(39));

    // The import window keeps its own cooldown, so its send button is enabled.
    CertificateImportWindowController& importWindow = makeImport();
    importWindow.show();
    EXPECT_TRUE(enabled(importWindow.window(), "sendSMSButton")) << "the import window counts its own";
}

TEST_F(SignaturePanel, KeptCodeIsLoggedOnlyWhenStored) {
    const LogCapture log;
    QWidget* window = readyToSign(true);
    // Makes the store's writes fail. Signing still succeeds, but no expiry is stored and no
    // kept-code line is logged.
    secrets.failStores = -34;
    sign(window);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].asSigned()) << "the signature does not depend on the store";
    EXPECT_EQ(PersistentOtpStore::expiry(), std::nullopt);
    EXPECT_EQ(keptLogLines(log), 0) << log.text().toStdString();
}

// --- Answers that arrive late ---------------------------------------------------------

TEST_F(SignaturePanel, ClosingWhileSigningEndsOnceAndDropsTheLateSignature) {
    // SignHash is held at the service. Cancel is disabled meanwhile, so Escape does nothing, but
    // closing the window ends the presentation as cancelled at once. The held signature is dropped
    // when it arrives: no second result, and the code is not kept.
    const LogCapture log;
    QWidget* window = readyToSign(true);
    pressWhileHeld(window, "signButton", QStringLiteral("SignHash"));
    EXPECT_FALSE(enabled(window, "cancelButton"));
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(results.empty()) << "Escape is Cancel, which waits while signing";
    window->close();  // the panel's own close button
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].isCancelled());
    EXPECT_FALSE(window->isVisible());

    EXPECT_TRUE(signature->isBusy()) << "the panel waits for the signature still out";
    EXPECT_EQ(service.releaseHeldAnswers(), 1);
    ASSERT_TRUE(spinUntil([&] { return !signature->hasRequestsInFlight(); }));
    EXPECT_FALSE(signature->isBusy());
    EXPECT_EQ(service.signaturesMade(), 1);
    EXPECT_EQ(results.size(), 1u) << "one result per presentation";
    EXPECT_EQ(PersistentOtpStore::expiry(), std::nullopt) << "nothing is kept after a cancel";
    EXPECT_EQ(keptLogLines(log), 0);
}

TEST_F(SignaturePanel, LateSignatureNeverCompletesALaterRequest) {
    // While the first signature is held, the code field still takes typing but Sign stays
    // disabled. After the window closes and a new digest is presented, the late answer neither
    // reaches that presentation nor leaves it busy, and it signs its own digest.
    QWidget* window = readyToSign(false, sha256("first.pdf"));
    pressWhileHeld(window, "signButton", QStringLiteral("SignHash"));
    type(window, "otpField", QStringLiteral("1"));
    EXPECT_FALSE(enabled(window, "signButton")) << "no second signature while one runs";
    window->close();
    ASSERT_EQ(results.size(), 1u);

    const QByteArray second = sha256("second.pdf");
    present(second);
    service.releaseHeldAnswers();
    ASSERT_TRUE(spinUntil([&] { return !signature->hasRequestsInFlight(); }));
    EXPECT_EQ(service.signaturesMade(), 1);
    EXPECT_EQ(results.size(), 1u) << "the first signature reaches no one";
    EXPECT_TRUE(signature->isPresenting());
    EXPECT_FALSE(signature->isBusy());
    EXPECT_FALSE(shown(window, "spinner"));
    EXPECT_TRUE(enabled(window, "cancelButton"));

    type(window, "usernameField", user());
    type(window, "pinField", pin());
    type(window, "otpField", code);
    sign(window);
    ASSERT_EQ(results.size(), 2u) << status(window).toStdString();
    ASSERT_TRUE(results[1].asSigned());
    EXPECT_TRUE(fakes::verifyDigestSignature(service.certificateDer(user()), sha256Oid, second,
                                              results[1].asSigned()->signature));
}

TEST_F(SignaturePanel, SignIsOfferedAfterAFailedSmsRequestAndSaysWhatIsMissing) {
    // A wrong PIN fails the code request. Sign is still offered, and clicking it names the missing
    // code instead of sending anything, so only the credential check reached the service.
    QWidget* window = present();
    type(window, "usernameField", user());
    type(window, "pinField", QStringLiteral("9999"));
    click(window, "sendSMSButton");
    ASSERT_TRUE(idle());
    EXPECT_EQ(status(window), "Incorrect username or password.");
    ASSERT_TRUE(enabled(window, "signButton"));
    click(window, "signButton");
    EXPECT_EQ(status(window), "Enter the OTP code received via SMS.");
    EXPECT_EQ(operations(), QStringList{"ValidateCredentials"});
}

TEST_F(SignaturePanel, ValidationAnsweredAfterACancelSendsNothingMore) {
    // The validation is held, the window closes, then the validation answers. No mark and no
    // SignHash follow, and the cancel stays the only result.
    QWidget* window = readyToSign(true);
    pressWhileHeld(window, "signButton", QStringLiteral("ValidateOtpCode"));
    window->close();
    const qsizetype before = service.requests().size();
    service.releaseHeldAnswers();
    ASSERT_TRUE(spinUntil([&] { return !signature->hasRequestsInFlight(); }));
    spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(operationsFrom(before), QStringList()) << "neither the mark nor the signature goes out";
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].isCancelled());
}

TEST_F(SignaturePanel, PresentingAgainEndsTheEarlierPresentationAsCancelled) {
    // A second present ends the first through its own callback as cancelled, then replaces the
    // request. Cancelling afterwards reports the second one.
    makeSignature();
    std::vector<QString> endings;
    const auto record = [&](const QString& which) {
        return [&endings, which](const SignResult& result) {
            endings.push_back(which + (result.isCancelled() ? QStringLiteral(" cancelled") : QStringLiteral(" other")));
        };
    };
    signature->present(SignRequest{QStringLiteral("c"), QStringLiteral("AAAA"), sha256Oid}, record("first"));
    signature->present(SignRequest{QStringLiteral("c"), QStringLiteral("BBBB"), sha256Oid}, record("second"));
    EXPECT_EQ(endings, std::vector<QString>{"first cancelled"});
    EXPECT_TRUE(signature->isPresenting());
    EXPECT_EQ(signature->signRequest()->hashBase64, "BBBB");
    EXPECT_TRUE(signature->window()->isVisible());
    click(signature->window(), "cancelButton");
    EXPECT_EQ(endings, (std::vector<QString>{"first cancelled", "second cancelled"}));
}

TEST_F(SignaturePanel, LateSmsOnlyStartsTheCooldownOfALaterRequest) {
    // The code request is held while the window closes and reopens, and Send stays disabled. When
    // the answer arrives the cooldown starts, but the new presentation shows no phone and no
    // status, and its code field stays disabled.
    QWidget* window = present();
    type(window, "usernameField", user());
    type(window, "pinField", pin());
    pressWhileHeld(window, "sendSMSButton", QStringLiteral("RequestOtpCode"));
    window->close();
    present();
    EXPECT_FALSE(enabled(window, "sendSMSButton")) << "the earlier request's SMS still runs";

    service.releaseHeldAnswers();
    ASSERT_TRUE(spinUntil([&] { return SignatureWindowController::lastSmsSentAt.has_value(); }));
    EXPECT_FALSE(enabled(window, "sendSMSButton")) << "a code went out: the cooldown holds";
    EXPECT_FALSE(shown(window, "phoneLabel"));
    EXPECT_EQ(status(window), QString());
    EXPECT_FALSE(enabled(window, "otpField"));
}

}  // namespace
