// What the import window and the signature panel do alike: the form's
// default button while a second SMS goes out, the secrets when they hide, and
// one request sequence at a time across a showing that replaced another.
#include "tests/legacy/LegacyWindowFixture.h"

#include <QCryptographicHash>
#include <vector>

using namespace legacytest;
using namespace std::chrono_literals;
using testsupport::spinUntil;

namespace {

// Compared exactly with the status label, so a change to the wording makes requestCode and the
// waits in both tests fail.
const QString enterCode = QStringLiteral("Enter the 6-digit code received via SMS.");

// A named way to hide a window. The name goes to SCOPED_TRACE, so a failure says which way left a
// secret behind.
struct Ending {
    const char* name;
    void (*hide)(QWidget* window);
};

// Finds the button by object name. Both windows name it "cancelButton", even where the table calls
// the ending "Close".
void clickCancel(QWidget* window) {
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
}
void pressEscape(QWidget* window) { QTest::keyClick(window, Qt::Key_Escape); }
// Hides the window the way its own close button does, not through a control in the form.
void closeWindow(QWidget* window) { window->close(); }

// One row per window. The helpers pick their controller from signatureWindow, and the other fields
// name that window's controls.
struct WindowCase {
    const char* name;
    bool signatureWindow;  // else the import window
    const char* defaultButton;
    const char* defaultOperation;  // the request the default button makes last
    // Each name is checked as disabled while a sequence is busy; the failure message prints the
    // name that was still enabled.
    std::vector<const char*> lockedWhileBusy;
    std::vector<Ending> endings;  // the ways the window hides
};

// Used by googletest to print the parameter in failure output; only the row's name is written.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

// One of the two windows, shown (presented) afresh by open().
class LegacyWindows : public LegacyWindowTest {
protected:
    // The choice is fixed for the fixture's lifetime, so every helper below talks to the same
    // controller.
    explicit LegacyWindows(bool signatureWindow) : signatureWindow_(signatureWindow) {}

    // Makes the controller only on the first call and reuses it afterwards. A second open()
    // therefore returns the same window, and LegacyWindowShownAgain asserts exactly that. For the
    // signature panel, each present() asks to sign a SHA-256 digest of the bytes "contract.pdf",
    // base64-encoded. Every result delivered to the callback is appended to results, so a test can
    // count how many times a request ended.
    QWidget* open() {
        if (signatureWindow_) {
            if (!signature) makeSignature();
            const QByteArray digest = QCryptographicHash::hash("contract.pdf", QCryptographicHash::Sha256);
            signature->present(SignRequest{QStringLiteral("Ion Popescu"), QString::fromLatin1(digest.toBase64()),
                                           QStringLiteral("2.16.840.1.101.3.4.2.1")},
                               [this](const SignatureWindowController::SignResult& result) { results.push_back(result); });
            return signature->window();
        }
        if (!import) makeImport();
        import->show();
        return import->window();
    }
    // busy() is the form's own busy state, while requestsInFlight() covers requests to the
    // service. A held answer can keep one true after the other clears, so the tests wait on
    // whichever they need.
    bool busy() const { return signatureWindow_ ? signature->isBusy() : import->isBusy(); }
    bool requestsInFlight() const {
        return signatureWindow_ ? signature->hasRequestsInFlight() : import->hasRequestsInFlight();
    }
    // Returns a reference to a member of the controller class, not of an instance. Assigning
    // clock.now() starts a cooldown that every window of that class sees, and it also lets the
    // code field take typing.
    std::optional<QDateTime>& lastSmsSentAt() const {
        return signatureWindow_ ? SignatureWindowController::lastSmsSentAt
                                : CertificateImportWindowController::lastSmsSentAt;
    }
    int smsCooldownRemaining() const {
        return signatureWindow_ ? signature->smsCooldownRemaining() : import->smsCooldownRemaining();
    }
    // Has the service send a code to the user typed in the form.
    void requestCode(QWidget* window) {
        // Used only where the SMS succeeds. The 60 s wait allows for a slow machine, and an ASSERT
        // failure here returns only from this helper.
        type(window, "usernameField", user());
        type(window, "pinField", pin());
        click(window, "sendSMSButton");
        // Waits for the form to be idle, because the code notice is set only after the whole
        // request sequence ends.
        ASSERT_TRUE(spinUntil([&] { return !busy(); }, 60s));
        ASSERT_EQ(status(window), enterCode);
    }

    // Filled only by the signature panel's callback; it stays empty for the import window.
    std::vector<SignatureWindowController::SignResult> results;

private:
    bool signatureWindow_;
};

class BothLegacyWindows : public LegacyWindows, public ::testing::WithParamInterface<WindowCase> {
protected:
    // GetParam is usable in the constructor, so the base class gets the window choice before any
    // test body runs.
    BothLegacyWindows() : LegacyWindows(GetParam().signatureWindow) {}
};

// Trace: the code is sent, then the default button's request is held. Advancing the clock 60 s
// ends the cooldown, so Send SMS comes back while the first sequence is still waiting. A second
// RequestOtpCode goes out (count 2), yet the form must stay busy and locked until the held answer
// is released.
TEST_P(BothLegacyWindows, AnSmsRequestedWhileBusyLeavesTheDefaultButtonDisabledUntilTheSequenceEnds) {
    const WindowCase& c = GetParam();
    QWidget* window = open();
    requestCode(window);
    type(window, "otpField", code);
    pressWhileHeld(window, c.defaultButton, QString::fromLatin1(c.defaultOperation));
    // 60 s is exactly the cooldown: CodeNoticeOutlastsTheCooldown shows Send SMS still disabled at
    // 59 s and enabled at 60 s.
    clock.advance(60s);  // the cooldown ends mid-sequence and Send SMS comes back
    ASSERT_TRUE(enabled(window, "sendSMSButton"));
    click(window, "sendSMSButton");
    ASSERT_TRUE(spinUntil([&] { return status(window) == enterCode; }));
    EXPECT_EQ(service.requestsTo("RequestOtpCode").size(), 2);

    EXPECT_TRUE(busy());
    EXPECT_TRUE(shown(window, "spinner"));
    for (const char* name : c.lockedWhileBusy) EXPECT_FALSE(enabled(window, name)) << name;
    // This click must be ignored; the count of one default request after release proves no second
    // one went out.
    click(window, c.defaultButton);

    // Exactly one held answer: the default button's request. The second SMS was answered without
    // being held.
    EXPECT_EQ(service.releaseHeldAnswers(), 1);
    ASSERT_TRUE(spinUntil([&] { return !requestsInFlight(); }));
    EXPECT_EQ(service.requestsTo(QString::fromLatin1(c.defaultOperation)).size(), 1);
    // The signature panel reports one signed result. The import window instead publishes one
    // container and hides itself.
    if (c.signatureWindow) {
        EXPECT_EQ(service.signaturesMade(), 1);
        ASSERT_EQ(results.size(), 1u) << status(window).toStdString();
        EXPECT_TRUE(results[0].asSigned());
    } else {
        EXPECT_EQ(published().size(), 1u);
        EXPECT_FALSE(window->isVisible());
    }
}

// The same controller is shown again for each ending. Setting lastSmsSentAt to now enables the
// code field, so all three secret fields hold text before the window hides.
TEST_P(BothLegacyWindows, ThePinAndTheCodeGoWhenTheWindowHides) {
    for (const Ending& ending : GetParam().endings) {
        SCOPED_TRACE(ending.name);
        lastSmsSentAt() = clock.now();
        QWidget* window = open();
        type(window, "usernameField", user());
        // "12" goes into the masked field and "34" into the revealed one, so both PIN widgets have
        // content to clear.
        type(window, "pinField", QStringLiteral("12"));
        click(window, "pinRevealButton");
        type(window, "pinPlainField", QStringLiteral("34"));
        type(window, "otpField", code);
        ending.hide(window);
        ASSERT_FALSE(window->isVisible());
        for (const char* field : {"pinField", "pinPlainField", "otpField"})
            EXPECT_EQ(find<QLineEdit>(window, field)->text(), QString()) << field;
    }
}

// The window closed with its close button while a request sequence runs,
// and shown again for the next form or request.
struct ShownAgainCase {
    // One row per window and per kind of sequence that is held while the window is closed and
    // shown again.
    const char* name;
    bool signatureWindow;  // else the import window
    bool sms;              // the sequence that runs: Send SMS, else the default button's
    const char* defaultButton;
    // The operation whose answer pressWhileHeld holds back; releaseHeldAnswers later lets it
    // through.
    const char* operation;  // the request the service holds
};

// Prints only the row's name in googletest failure output.
void PrintTo(const ShownAgainCase& c, std::ostream* os) { *os << c.name; }

class LegacyWindowShownAgain : public LegacyWindows, public ::testing::WithParamInterface<ShownAgainCase> {
protected:
    LegacyWindowShownAgain() : LegacyWindows(GetParam().signatureWindow) {}
};

// Trace: a sequence is held, the window is closed, and the same window is shown with a fresh form.
// Every control that would start a request must stay off until the earlier sequence ends, even
// after the SMS cooldown runs out. Otherwise two sequences would overlap.
TEST_P(LegacyWindowShownAgain, WaitsForTheRequestOfTheEarlierFormBeforeItSendsAnother) {
    const ShownAgainCase& c = GetParam();
    QWidget* window = open();
    if (c.sms) {
        type(window, "usernameField", user());
        type(window, "pinField", pin());
        pressWhileHeld(window, "sendSMSButton", QString::fromLatin1(c.operation));
    } else {
        requestCode(window);
        type(window, "otpField", code);
        pressWhileHeld(window, c.defaultButton, QString::fromLatin1(c.operation));
    }
    // A snapshot of the requests made so far; the later comparison proves that nothing went out
    // while the earlier sequence was held.
    const QStringList sent = operations();
    window->close();
    ASSERT_FALSE(window->isVisible());

    ASSERT_EQ(open(), window);
    type(window, "usernameField", user());
    type(window, "pinField", pin());
    // In the SMS rows no code has been sent yet, so the code field may be disabled, and typing
    // into it is skipped.
    if (enabled(window, "otpField")) type(window, "otpField", code);
    EXPECT_TRUE(busy());
    EXPECT_TRUE(shown(window, "spinner"));
    EXPECT_FALSE(enabled(window, c.defaultButton));
    EXPECT_FALSE(enabled(window, "sendSMSButton"));
    EXPECT_TRUE(enabled(window, "usernameField")) << "the fresh form is the user's";
    EXPECT_TRUE(enabled(window, "cancelButton")) << "the fresh form can be closed at once";
    // Both clicks must be ignored while busy; the operations comparison below checks that.
    click(window, c.defaultButton);
    click(window, "sendSMSButton");
    // A cooldown that ends meanwhile does not offer a second SMS either.
    clock.advance(61s);
    ASSERT_TRUE(spinUntil([&] { return smsCooldownRemaining() == 0; }));
    // The predicate is never true, so this only lets pending events run for 50 ms before the
    // button is checked again.
    testsupport::spinUntil([] { return false; }, 50ms);
    EXPECT_FALSE(enabled(window, "sendSMSButton"));
    click(window, "sendSMSButton");
    EXPECT_EQ(operations(), sent) << "a second sequence went out beside the first";

    EXPECT_EQ(service.releaseHeldAnswers(), 1);
    // Waits for both the service requests and the form's busy state, since either can clear first.
    ASSERT_TRUE(spinUntil([&] { return !requestsInFlight() && !busy(); }, 60s));
    EXPECT_EQ(service.requestsTo(QString::fromLatin1(c.operation)).size(), 1);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(shown(window, "spinner"));
    EXPECT_TRUE(enabled(window, c.defaultButton)) << "the fresh form is free once the earlier sequence ended";
    if (c.signatureWindow) {
        // The earlier request ended when the window was shown again for a new request. Its
        // callback fires once, with a cancellation, even if its answer arrives later.
        ASSERT_EQ(results.size(), 1u) << "the earlier request ends once, cancelled";
        EXPECT_TRUE(results[0].isCancelled());
        // In the sign rows the held SignHash still reaches the service, which counts one
        // signature, although the caller was told the request was cancelled.
        EXPECT_EQ(service.signaturesMade(), c.sms ? 0 : 1);
    } else {
        // The import window still completes an earlier import and reports it once; an SMS sequence
        // imports and notifies nothing.
        EXPECT_EQ(published().size(), c.sms ? 0u : 1u);
        EXPECT_EQ(notifications.added.size(), c.sms ? 0u : 1u);
    }
}

// The name generator uses each row's name, so the test names carry it.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LegacyWindowShownAgain,
    ::testing::Values(
        ShownAgainCase{"ImportWindowImport", false, false, "importButton", "GetClientCertificate"},
        ShownAgainCase{"ImportWindowSms", false, true, "importButton", "RequestOtpCode"},
        ShownAgainCase{"SignatureWindowSign", true, false, "signButton", "SignHash"},
        ShownAgainCase{"SignatureWindowSms", true, true, "signButton", "RequestOtpCode"}),
    [](const auto& info) { return std::string(info.param.name); });

// The signature panel has no Escape ending and locks fewer controls while busy; the import window
// also locks its text fields and remember box.
INSTANTIATE_TEST_SUITE_P(
    Windows, BothLegacyWindows,
    ::testing::Values(
        WindowCase{"ImportWindow", false, "importButton", "GetClientCertificate",
                   {"importButton", "cancelButton", "usernameField", "pinField", "rememberCheckbox"},
                   {{"Close", clickCancel}, {"Escape", pressEscape}, {"CloseButton", closeWindow}}},
        WindowCase{"SignatureWindow", true, "signButton", "SignHash", {"signButton", "cancelButton", "otpSkipCheckbox"},
                   {{"Cancel", clickCancel}, {"CloseButton", closeWindow}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
