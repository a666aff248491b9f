// The legacy windows on a short screen: a fault of any length keeps them on
// it, with their buttons, and stays readable in full.
#include "tests/legacy/LegacyWindowFixture.h"
#include "tests/support/OnScreen.h"

#include <QScrollArea>
#include <QScrollBar>

using namespace legacytest;
using testsupport::expectOnScreen;

namespace {

// Both faults are ten thousand characters long: one breaks into words and the other has no break
// point, so the status line must cope with either shape.
const QString longFaultInWords = testsupport::longTextInWords(10000);
const QString longFaultUnbroken = testsupport::longUnbrokenText(10000);

struct FitCase {
    const char* name;
    bool signatureWindow;  // else the import window
    QString fault;
};

// Names each case in gtest output.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class LegacyWindowOnAShortScreen : public LegacyWindowTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(LegacyWindowOnAShortScreen, AFaultOfTenThousandCharactersKeepsTheWindowAndItsButtonsOnTheScreen) {
    const FitCase& c = GetParam();
    // Each window is moved onto the short screen before it is shown, so its layout is worked out
    // for that height.
    ASSERT_NE(testsupport::shortScreen(), nullptr);
    QWidget* window = nullptr;
    if (c.signatureWindow) {
        window = makeSignature().window();
        window->setScreen(testsupport::shortScreen());
        // The signature window is shown through present with a request. The empty callback ignores
        // the result because only the layout is checked.
        signature->present(SignRequest{QStringLiteral("Ion Popescu"),
                                       QString::fromLatin1(QByteArray(32, '\x11').toBase64()),
                                       QStringLiteral("2.16.840.1.101.3.4.2.1")},
                           [](const SignatureWindowController::SignResult&) {});
    } else {
        window = makeImport().window();
        window->setScreen(testsupport::shortScreen());
        import->show();
    }
    // The next ValidateCredentials call answers with the long fault, so pressing the SMS button
    // puts that fault in the status line.
    service.reactNext(QStringLiteral("ValidateCredentials"), fakes::FakeLegacySoapService::fault(c.fault));
    type(window, "usernameField", user());
    type(window, "pinField", pin());
    click(window, "sendSMSButton");
    // Waits until the status shows text and the window is no longer busy, with a generous limit
    // for laying out ten thousand characters.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return !status(window).isEmpty() && !(c.signatureWindow ? signature->isBusy() : import->isBusy()); },
        std::chrono::seconds(60)));

    // The whole fault is in the status line, which shows a few lines and scrolls.
    EXPECT_TRUE(status(window).contains(c.fault.trimmed())) << status(window).left(200).toStdString();
    const auto* area = window->findChild<QScrollArea*>(QStringLiteral("statusLabelScroller"));
    ASSERT_NE(area, nullptr);
    // The scroller is at most five lines high however long the fault is, and a scroll range above
    // zero shows the rest can be reached by scrolling.
    EXPECT_LE(area->height(), 5 * find<QLabel>(window, "statusLabel")->fontMetrics().lineSpacing());
    EXPECT_GT(area->verticalScrollBar()->maximum(), 0);

    // Both the action button and Cancel must lie within the short screen's area.
    expectOnScreen(window, {find(window, c.signatureWindow ? "signButton" : "importButton"), find(window, "cancelButton")},
                   testsupport::shortScreen());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyWindowOnAShortScreen,
    ::testing::Values(FitCase{"SignatureWindowFaultInWords", true, longFaultInWords},
                      FitCase{"SignatureWindowUnbrokenFault", true, longFaultUnbroken},
                      FitCase{"ImportWindowFaultInWords", false, longFaultInWords},
                      FitCase{"ImportWindowUnbrokenFault", false, longFaultUnbroken}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
