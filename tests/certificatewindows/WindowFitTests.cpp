// The password window and the sign-in alerts on a short screen: a service's
// text of any length keeps them on it, buttons included, and stays whole.
#include "agent/foundation/Localizer.h"
#include "agent/windows/CertificateImportAlert.h"
#include "agent/windows/RestCertificateImportWindowController.h"
#include "tests/certificatewindows/SignInFlowSupport.h"
#include "tests/support/OnScreen.h"

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

using fakes::FakeSigningService;
using testsupport::expectOnScreen;
using testsupport::spinUntil;

namespace {

class WindowFit : public ImportFixture, public ::testing::WithParamInterface<QString> {
protected:
    void SetUp() override {
        ImportFixture::SetUp();
        ASSERT_NE(testsupport::shortScreen(), nullptr);
    }
};

TEST_P(WindowFit, ThePasswordWindowShowsALongServiceErrorInFullAndStaysOnTheScreen) {
    RestCertificateImportWindowController::Environment environment;
    environment.service = rest.get();
    environment.notifications = &notifications;
    RestCertificateImportWindowController window(environment);
    window.win()->setScreen(testsupport::shortScreen());
    // The reaction is queued before the window is shown and the import is tapped, so the first
    // token request the import makes meets a 400 that carries the parameter text as the service's
    // message.
    service.reactNext(FakeSigningService::tokenPath,
                      FakeSigningService::Reaction::error(400, QStringLiteral("directory_timeout"), GetParam()));
    window.show();
    window.win()->findChild<QLineEdit*>(QStringLiteral("usernameField"))->setText(service.defaultUser().email);
    window.win()->findChild<QLineEdit*>(QStringLiteral("accountPasswordField"))->setText(service.defaultUser().password);
    window.didTapImport();
    // The import runs asynchronously, so the event loop is spun until the controller is no longer
    // busy; sixty seconds leaves room for a slow layout of four kilobytes of text.
    ASSERT_TRUE(spinUntil([&] { return !window.isBusy(); }, std::chrono::seconds(60)));

    const auto* status = window.win()->findChild<QLabel*>(QStringLiteral("statusLabel"));
    ASSERT_TRUE(status->isVisible());
    // Trimmed because the status label may drop the surrounding whitespace of the service's text;
    // only the inner text must appear whole.
    EXPECT_TRUE(status->text().contains(GetParam().trimmed()));
    const auto* area = window.win()->findChild<QScrollArea*>(QStringLiteral("statusLabelScroller"));
    ASSERT_NE(area, nullptr);
    // A maximum above zero means the text is taller than the scroller's viewport, so it scrolls
    // inside the window rather than making the window taller than the short screen.
    EXPECT_GT(area->verticalScrollBar()->maximum(), 0);
    expectOnScreen(window.win(),
                   {window.win()->findChild<QPushButton*>(QStringLiteral("importButton")),
                    window.win()->findChild<QPushButton*>(QStringLiteral("cancelButton"))},
                   testsupport::shortScreen());
    // Hidden explicitly so the window does not stay open on the short screen for the next
    // parameter.
    window.win()->hide();
}

// The sign-in alerts stand alone on the 800 px screen, as they do on a desktop.
TEST_P(WindowFit, AnAlertWithALongServiceTextStaysOnTheScreenWithTheWholeText) {
    // Minus two is no button index, so the check below shows that the callback actually ran with
    // the first button's index.
    int answered = -2;
    // No parent and no button titles: the alert stands alone as a top-level window and comes with
    // a single default button, which the size check below expects.
    auto* alert = openCertificateImportAlert(nullptr, QMessageBox::Critical, QStringLiteral("Sign in to Korvalith"),
                                              GetParam(), {}, [&](int button) { answered = button; });
    ASSERT_TRUE(spinUntil([&] { return alert->isVisible(); }));
    EXPECT_EQ(alert->informativeText(), GetParam());
    const auto* area = alert->findChild<QScrollArea*>(QStringLiteral("informativeLabelScroller"));
    ASSERT_NE(area, nullptr);
    EXPECT_GT(area->verticalScrollBar()->maximum(), 0);
    QList<const QWidget*> buttons;
    for (const QAbstractButton* button : alert->buttons()) buttons << button;
    ASSERT_EQ(buttons.size(), 1);
    expectOnScreen(alert, buttons);
    QTest::mouseClick(alert->buttons().first(), Qt::LeftButton);
    // Clicking the only button reports index zero to the callback.
    EXPECT_EQ(answered, 0);
}

class AlertFit : public ::testing::Test {
protected:
    // Each case sets a language override on the shared localizer; clearing it here keeps the
    // choice from reaching later tests.
    void TearDown() override { Localizer::shared().setLanguageOverride(std::nullopt); }
};

// Where the screen has room, an alert is as tall as its text: nothing scrolls.
TEST_F(AlertFit, ShowsItsWholeTextWithoutScrollingWhereTheScreenHasRoom) {
    struct Case {
        AppLanguage language;
        QString text;  // empty: the stay-signed-in offer
    };
    // The two built-in offer texts, which are short, and a long English text in words; the last is
    // long only in words, so where the screen has room even it must fit without scrolling.
    for (const Case& c : {Case{AppLanguage::romanian, {}}, Case{AppLanguage::english, {}},
                          Case{AppLanguage::english, testsupport::longTextInWords(1500)}}) {
        Localizer::shared().setLanguageOverride(c.language);
        const QString text = c.text.isEmpty() ? L(QStringLiteral("signin.stay.message")) : c.text;
        SCOPED_TRACE(text.left(40).toStdString());
        auto* alert = openCertificateImportAlert(nullptr, QMessageBox::Warning, L(QStringLiteral("signin.stay.title")),
                                                  text, {L(QStringLiteral("signin.stay.confirm")),
                                                         L(QStringLiteral("signin.stay.cancel"))},
                                                  {});
        ASSERT_TRUE(spinUntil([&] { return alert->isVisible(); }));
        const auto* area = alert->findChild<QScrollArea*>(QStringLiteral("informativeLabelScroller"));
        ASSERT_NE(area, nullptr);
        // Zero means the whole text fits in the viewport, so nothing can be scrolled.
        EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << "the text scrolls";
        const auto* label = alert->findChild<QLabel*>(QStringLiteral("informativeLabel"));
        // The viewport must be at least as tall as the label needs at the viewport's width, so no
        // line of the text is cut off even without a scroll bar.
        EXPECT_GE(area->viewport()->height(), label->heightForWidth(area->viewport()->width()));
        QList<const QWidget*> buttons;
        for (const QAbstractButton* button : alert->buttons()) buttons << button;
        expectOnScreen(alert, buttons);
        // Closed before the next case so only one alert is open at a time.
        alert->close();
    }
}

// Each text is about four kilobytes: one of words the label can wrap between, one with no break at
// all; the names tell the two apart in the test output.
INSTANTIATE_TEST_SUITE_P(Texts, WindowFit, ::testing::Values(testsupport::fourKilobytesOfWords, testsupport::fourKilobytesUnbroken),
                         [](const auto& info) { return info.index == 0 ? "InWords" : "Unbroken"; });

}  // namespace
