// The legacy windows on a short screen: a fault of any length keeps them on
// it, with their buttons, and stays readable in full.
#include "tests/legacy/LegacyWindowFixture.h"

#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

using namespace legacytest;

namespace {

const QString longFaultInWords = QStringLiteral("Serviciul de semnare nu a putut contacta modulul hardware la timp. ").repeated(150);
const QString longFaultUnbroken(10000, u'x');

struct FitCase {
    const char* name;
    bool signatureWindow;  // else the import window
    QString fault;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class LegacyWindowOnAShortScreen : public LegacyWindowTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(LegacyWindowOnAShortScreen, AFaultOfTenThousandCharactersKeepsTheWindowAndItsButtonsOnTheScreen) {
    const FitCase& c = GetParam();
    QWidget* window = nullptr;
    if (c.signatureWindow) {
        window = makeSignature().window();
        window->setScreen(testsupport::shortScreen());
        signature->present(SignRequest{QStringLiteral("Ion Popescu"),
                                       QString::fromLatin1(QByteArray(32, '\x11').toBase64()),
                                       QStringLiteral("2.16.840.1.101.3.4.2.1")},
                           [](const SignatureWindowController::SignResult&) {});
    } else {
        window = makeImport().window();
        window->setScreen(testsupport::shortScreen());
        import->show();
    }
    ASSERT_NE(testsupport::shortScreen(), nullptr);
    service.reactNext(QStringLiteral("ValidateCredentials"), fakes::FakeLegacySoapService::fault(c.fault));
    type(window, "usernameField", user());
    type(window, "pinField", pin());
    click(window, "sendSMSButton");
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return !status(window).isEmpty() && !(c.signatureWindow ? signature->isBusy() : import->isBusy()); },
        std::chrono::seconds(60)));

    // The whole fault is in the status line, which shows a few lines and scrolls.
    EXPECT_TRUE(status(window).contains(c.fault.trimmed())) << status(window).left(200).toStdString();
    const auto* area = window->findChild<QScrollArea*>(QStringLiteral("statusLabelScroller"));
    ASSERT_NE(area, nullptr);
    EXPECT_LE(area->height(), 5 * find<QLabel>(window, "statusLabel")->fontMetrics().lineSpacing());
    EXPECT_GT(area->verticalScrollBar()->maximum(), 0);

    const QRect screen = window->screen()->availableGeometry();
    EXPECT_EQ(window->screen(), testsupport::shortScreen());
    EXPECT_TRUE(screen.contains(window->frameGeometry()));
    for (const char* name : {c.signatureWindow ? "signButton" : "importButton", "cancelButton"}) {
        SCOPED_TRACE(name);
        const QWidget* button = find(window, name);
        const QRect placed(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_TRUE(button->isVisible());
        EXPECT_TRUE(window->geometry().contains(placed));
        EXPECT_TRUE(screen.contains(placed));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyWindowOnAShortScreen,
    ::testing::Values(FitCase{"SignatureWindowFaultInWords", true, longFaultInWords},
                      FitCase{"SignatureWindowUnbrokenFault", true, longFaultUnbroken},
                      FitCase{"ImportWindowFaultInWords", false, longFaultInWords},
                      FitCase{"ImportWindowUnbrokenFault", false, longFaultUnbroken}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
