// What the import window and the signature panel do alike: the form's
// default button while a second SMS goes out, and the secrets when they hide.
#include "tests/legacy/LegacyWindowFixture.h"

#include <QCryptographicHash>
#include <vector>

using namespace legacytest;
using namespace std::chrono_literals;
using testsupport::spinUntil;

namespace {

const QString enterCode = QStringLiteral("Enter the 6-digit code received via SMS.");

struct Ending {
    const char* name;
    void (*hide)(QWidget* window);
};

void clickCancel(QWidget* window) {
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
}
void pressEscape(QWidget* window) { QTest::keyClick(window, Qt::Key_Escape); }
void closeWindow(QWidget* window) { window->close(); }

struct WindowCase {
    const char* name;
    bool signatureWindow;  // else the import window
    const char* defaultButton;
    const char* defaultOperation;  // the request the default button makes last
    std::vector<const char*> lockedWhileBusy;
    std::vector<Ending> endings;  // the ways the window hides
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class BothLegacyWindows : public LegacyWindowTest, public ::testing::WithParamInterface<WindowCase> {
protected:
    QWidget* open() {
        if (GetParam().signatureWindow) {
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
    bool busy() const { return GetParam().signatureWindow ? signature->isBusy() : import->isBusy(); }
    bool requestsInFlight() const {
        return GetParam().signatureWindow ? signature->hasRequestsInFlight() : import->hasRequestsInFlight();
    }
    static std::optional<QDateTime>& lastSmsSentAt() {
        return GetParam().signatureWindow ? SignatureWindowController::lastSmsSentAt
                                          : CertificateImportWindowController::lastSmsSentAt;
    }

    std::vector<SignatureWindowController::SignResult> results;
};

TEST_P(BothLegacyWindows, AnSmsRequestedWhileBusyLeavesTheDefaultButtonDisabledUntilTheSequenceEnds) {
    const WindowCase& c = GetParam();
    QWidget* window = open();
    type(window, "usernameField", user());
    type(window, "pinField", pin());
    click(window, "sendSMSButton");
    ASSERT_TRUE(spinUntil([&] { return !busy(); }, 60s));
    ASSERT_EQ(status(window), enterCode);
    type(window, "otpField", code);
    pressWhileHeld(window, c.defaultButton, QString::fromLatin1(c.defaultOperation));
    clock.advance(60s);  // the cooldown ends mid-sequence and Send SMS comes back
    ASSERT_TRUE(enabled(window, "sendSMSButton"));
    click(window, "sendSMSButton");
    ASSERT_TRUE(spinUntil([&] { return status(window) == enterCode; }));
    EXPECT_EQ(service.requestsTo("RequestOtpCode").size(), 2);

    EXPECT_TRUE(busy());
    EXPECT_TRUE(shown(window, "spinner"));
    for (const char* name : c.lockedWhileBusy) EXPECT_FALSE(enabled(window, name)) << name;
    click(window, c.defaultButton);

    EXPECT_EQ(service.releaseHeldAnswers(), 1);
    ASSERT_TRUE(spinUntil([&] { return !requestsInFlight(); }));
    EXPECT_EQ(service.requestsTo(QString::fromLatin1(c.defaultOperation)).size(), 1);
    if (c.signatureWindow) {
        EXPECT_EQ(service.signaturesMade(), 1);
        ASSERT_EQ(results.size(), 1u) << status(window).toStdString();
        EXPECT_TRUE(results[0].asSigned());
    } else {
        EXPECT_EQ(published().size(), 1u);
        EXPECT_FALSE(window->isVisible());
    }
}

TEST_P(BothLegacyWindows, ThePinAndTheCodeGoWhenTheWindowHides) {
    for (const Ending& ending : GetParam().endings) {
        SCOPED_TRACE(ending.name);
        lastSmsSentAt() = clock.now();
        QWidget* window = open();
        type(window, "usernameField", user());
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
