/*
 * Tests for the welcome window controller and the illustration view drawn inside it. The
 * controller runs against fake service management, URL opener and system tray objects, and the
 * tests drive it through its real widgets, which they look up by object name. Each fixture test
 * starts with the stored suppression preference removed and English forced, and puts both back
 * afterwards. The illustration tests check the pure helpers `arrowHead` and `geometry` against
 * worked numbers. They then render the view to check which parts follow the palette's highlight
 * colour.
 */
#include "agent/core/MenuBarIllustrationView.h"
#include "agent/core/WelcomeWindowController.h"
#include "agent/foundation/Localizer.h"
#include "platform/settings/Preferences.h"
#include "tests/fakes/FakeServiceManagement.h"
#include "tests/fakes/FakeSystemTray.h"
#include "tests/fakes/FakeUrlOpener.h"
#include "tests/support/OnScreen.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using Status = FakeServiceManagement::Status;

// Builds a fresh controller for each test around fakes the test can change directly, such as the
// login item state or whether a tray exists.
class WelcomeWindowTest : public testing::Test {
protected:
    // The preference is cleared and the language fixed before the controller is built, so nothing
    // stored by an earlier test or taken from the host locale reaches it.
    void SetUp() override {
        clearPreference();
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        controller = std::make_unique<WelcomeWindowController>(
            WelcomeWindowController::Environment{&services, &opener, &tray});
    }
    // The controller is destroyed first, then the language and preference are put back, so later
    // tests start from the same state.
    void TearDown() override {
        controller.reset();
        Localizer::shared().setLanguageOverride(std::nullopt);
        clearPreference();
    }

    static void clearPreference() { platform::preferences()->remove(WelcomeWindowController::suppressWelcomeKey); }
    static QVariant suppressed() { return platform::preferences()->value(WelcomeWindowController::suppressWelcomeKey); }

    // Looks a widget up by object name under the controller's window and records a named failure
    // when no such child exists.
    template <typename T>
    T* find(const char* name) const {
        T* widget = controller->window()->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(widget) << name;
        return widget;
    }
    QCheckBox* dontShow() const { return find<QCheckBox>("dontShowCheckbox"); }
    QCheckBox* startAtLogin() const { return find<QCheckBox>("startAtLoginCheckbox"); }
    QPushButton* ok() const { return find<QPushButton>("okButton"); }
    QString text(const char* label) const { return find<QLabel>(label)->text(); }

    FakeServiceManagement services;
    FakeUrlOpener opener;
    // The fake tray starts out available; tests that need the no-tray texts switch `available` off
    // before calling `show`.
    FakeSystemTray tray{true};
    std::unique_ptr<WelcomeWindowController> controller;
};

// Checks that `show` resets the suppression checkbox on each showing but reads the login item
// state again, so the second showing picks up the status changed on the fake in between.
TEST_F(WelcomeWindowTest, EachShowingStartsClearedAndReadsTheLoginItem) {
    controller->show();
    QDialog* window = controller->window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(dontShow()->isChecked());
    EXPECT_FALSE(startAtLogin()->isChecked());

    dontShow()->setChecked(true);
    services.loginItemState.status = Status::enabled;  // switched on elsewhere meanwhile
    ok()->click();
    EXPECT_FALSE(window->isVisible());

    // A second `show` reuses the hidden dialog rather than building a new one.
    controller->show();
    EXPECT_EQ(controller->window(), window);  // the same window, shown again
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(dontShow()->isChecked());
    EXPECT_TRUE(startAtLogin()->isChecked());
}

// Each row picks a way to close, the checkbox state and an optional value stored beforehand. It
// expects the value stored afterwards, where nullopt means the key is absent. A clear checkbox
// never writes false, so an earlier true survives the last two rows.
TEST_F(WelcomeWindowTest, EveryWayOutHidesAndStoresOnlyAChosenSuppression) {
    enum class Way { okButton, closeButton, escape };
    struct Row {
        const char* name;
        Way way;
        bool checked;
        std::optional<bool> before;
        std::optional<bool> after;
    } const rows[] = {
        {"ok, checked", Way::okButton, true, std::nullopt, true},
        {"ok, clear", Way::okButton, false, std::nullopt, std::nullopt},
        {"close, checked", Way::closeButton, true, std::nullopt, true},
        {"close, clear", Way::closeButton, false, std::nullopt, std::nullopt},
        {"escape, checked", Way::escape, true, std::nullopt, true},
        {"ok, clear after an earlier true", Way::okButton, false, true, true},
        {"close, clear after an earlier true", Way::closeButton, false, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clearPreference();
        if (row.before) platform::preferences()->setValue(WelcomeWindowController::suppressWelcomeKey, *row.before);
        controller->show();
        QPointer<QDialog> window = controller->window();
        dontShow()->setChecked(row.checked);
        switch (row.way) {
        case Way::okButton: ok()->click(); break;
        // The close request is refused, yet the window still ends up hidden, which the checks
        // below rely on.
        case Way::closeButton: EXPECT_FALSE(window->close()); break;  // refused
        case Way::escape: QTest::keyClick(window, Qt::Key_Escape); break;
        }
        // The `QPointer` becomes null if the dialog was deleted, so this separates "hidden" from
        // "destroyed" before `isVisible` is called.
        ASSERT_TRUE(window);
        EXPECT_FALSE(window->isVisible());
        const QVariant stored = suppressed();
        EXPECT_EQ(stored.isValid() ? std::optional<bool>(stored.toBool()) : std::nullopt, row.after);
    }
}

// Return activates the OK button because it is the dialog's default button, which also stores the
// chosen suppression.
TEST_F(WelcomeWindowTest, ReturnPressesGotIt) {
    controller->show();
    EXPECT_TRUE(ok()->isDefault());
    dontShow()->setChecked(true);
    QTest::keyClick(controller->window(), Qt::Key_Return);
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_TRUE(suppressed().toBool());
}

// A stored true keeps `showIfNeeded` from showing the window; a stored false lets it show.
TEST_F(WelcomeWindowTest, ShowIfNeededHonoursTheSuppression) {
    platform::preferences()->setValue(WelcomeWindowController::suppressWelcomeKey, true);
    controller->showIfNeeded();
    EXPECT_FALSE(controller->window()->isVisible());
    platform::preferences()->setValue(WelcomeWindowController::suppressWelcomeKey, false);
    controller->showIfNeeded();
    EXPECT_TRUE(controller->window()->isVisible());
}

// Each click on a successful switch registers or unregisters once and the checkbox follows the new
// status; the URL opener is left untouched.
TEST_F(WelcomeWindowTest, StartAtLoginSwitchesTheLoginItem) {
    controller->show();
    startAtLogin()->click();
    EXPECT_EQ(services.loginItemState.registers, 1);
    EXPECT_EQ(services.loginItemState.status, Status::enabled);
    EXPECT_TRUE(startAtLogin()->isChecked());
    startAtLogin()->click();
    EXPECT_EQ(services.loginItemState.unregisters, 1);
    EXPECT_EQ(services.loginItemState.status, Status::notRegistered);
    EXPECT_FALSE(startAtLogin()->isChecked());
    EXPECT_TRUE(opener.opened.isEmpty());
}

// When the fake refuses the switch, the checkbox shows the state the service really reports, and a
// local folder ending in "/autostart" is opened so the user can act there.
TEST_F(WelcomeWindowTest, ARefusedSwitchOpensTheAutostartFolderAndShowsTheRealState) {
    controller->show();
    // Makes only the next register call fail.
    services.loginItemState.failingRegisters = 1;
    startAtLogin()->click();
    EXPECT_FALSE(startAtLogin()->isChecked());
    ASSERT_EQ(opener.opened.size(), 1);
    EXPECT_TRUE(opener.opened[0].isLocalFile());
    EXPECT_TRUE(opener.opened[0].toLocalFile().endsWith(QStringLiteral("/autostart")));

    // The status is changed on the fake and `show` is called again so the checkbox starts checked;
    // the failing unregister must then leave it checked and open the folder a second time.
    services.loginItemState.status = Status::enabled;
    services.loginItemState.unregisterFails = true;
    controller->show();
    startAtLogin()->click();
    EXPECT_TRUE(startAtLogin()->isChecked());
    EXPECT_EQ(opener.opened.size(), 2);
}

// Runs every language and tray combination. Heading, button and hint are compared with literal
// strings, while body and checkbox texts are compared with their localization keys. The how-to
// label must be visible only without a tray. Each label must use plain text, so that translated
// text is never read as rich text.
TEST_F(WelcomeWindowTest, TextsFollowTheLanguageAndTheTray) {
    struct Row {
        AppLanguage language;
        bool tray;
        const char* heading;
        const char* button;
        const char* hint;
    } const rows[] = {
        {AppLanguage::english, true, "Korvalith is running in the panel's tray", "Got it", "Click here"},
        {AppLanguage::romanian, true, "Korvalith rulează în zona de notificare a panoului", "Am înțeles", "Apăsați aici"},
        {AppLanguage::english, false, "Korvalith is running in the background", "Got it",
         "Shows here once your panel has a tray"},
        {AppLanguage::romanian, false, "Korvalith rulează în fundal", "Am înțeles",
         "Apare aici după ce panoul are zonă de notificare"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.language).toStdString()) + (row.tray ? " with tray" : " without tray"));
        Localizer::shared().setLanguageOverride(row.language);
        tray.available = row.tray;
        controller->show();
        EXPECT_EQ(controller->window()->windowTitle(), QStringLiteral("Korvalith"));
        EXPECT_EQ(text("headingLabel"), QString::fromUtf8(row.heading));
        EXPECT_EQ(text("bodyLabel"), L(row.tray ? QStringLiteral("welcome.body") : QStringLiteral("welcome.noTray.body")));
        EXPECT_EQ(find<QLabel>("trayHowToLabel")->isVisible(), !row.tray);
        EXPECT_EQ(ok()->text(), QString::fromUtf8(row.button));
        EXPECT_EQ(startAtLogin()->text(), L(QStringLiteral("menu.startAtLogin")));
        EXPECT_EQ(dontShow()->text(), L(QStringLiteral("welcome.checkbox.dontShowAgain")));
        auto* illustration = find<MenuBarIllustrationView>("illustration");
        EXPECT_EQ(illustration->trayAvailable(), row.tray);
        EXPECT_EQ(illustration->hintText(), QString::fromUtf8(row.hint));
        for (const char* label : {"headingLabel", "bodyLabel", "trayHowToLabel"})
            EXPECT_EQ(find<QLabel>(label)->textFormat(), Qt::PlainText);
    }
}

// With or without a tray the dialog keeps a fixed width, and its equal minimum and maximum sizes
// mean it cannot be resized.
TEST_F(WelcomeWindowTest, WindowFitsItsContentAtAFixedWidth) {
    for (bool available : {true, false}) {
        SCOPED_TRACE(available);
        tray.available = available;
        controller->show();
        QDialog* window = controller->window();
        EXPECT_EQ(window->width(), WelcomeWindowController::windowWidth);
        EXPECT_EQ(window->minimumSize(), window->maximumSize());
        // Everything is inside: the button row ends within the window, 18 above its edge or less.
        const QWidget* row = find<QWidget>("buttonRow");
        // Maps the bottom edge of the button row into window coordinates; it must sit between 18
        // and 30 px above the window's bottom.
        const int rowBottom = row->mapTo(window, QPoint(0, row->height())).y();
        EXPECT_LE(rowBottom, window->height() - 18);
        EXPECT_GE(rowBottom, window->height() - 30);
        EXPECT_EQ(find<MenuBarIllustrationView>("illustration")->size(), QSize(460, 210));
    }
}

// On a screen too short for the content, the OK button must stay on that screen while the body
// area above it scrolls.
TEST_F(WelcomeWindowTest, OnAShortScreenItStaysOnItWithItsButtonInView) {
    ASSERT_NE(testsupport::shortScreen(), nullptr);
    // The no-tray texts are used because they are the longer ones.
    tray.available = false;  // the longer text
    controller->window()->setScreen(testsupport::shortScreen());
    controller->show();
    QDialog* window = controller->window();
    testsupport::expectOnScreen(window, {find<QPushButton>("okButton")}, testsupport::shortScreen());
    // The rows above scroll instead, at their full width.
    const auto* body = window->findChild<QScrollArea*>(QStringLiteral("bodyScroller"));
    ASSERT_NE(body, nullptr);
    // A positive scroll bar maximum shows the body really overflows, while the label keeps its
    // full content width.
    EXPECT_GT(body->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(find<QLabel>("bodyLabel")->width(), WelcomeWindowController::contentWidth);
    EXPECT_GE(body->viewport()->width(), WelcomeWindowController::contentWidth);
}

// --- The picture -------------------------------------------------------------------

TEST(MenuBarIllustration, ArrowHeadPointsAlongTheCurve) {
    struct Row {
        QPointF tip;
        QPointF from;
        std::array<QPointF, 3> expected;
    } const rows[] = {
        {{100, 52.5}, {100, 80}, {{{100, 52.5}, {106.5, 63.5}, {93.5, 63.5}}}},   // straight up
        {{50, 10}, {0, 10}, {{{50, 10}, {39, 16.5}, {39, 3.5}}}},                 // to the right
        {{5, 5}, {5, 5}, {{{5, 5}, {5, 5}, {5, 5}}}},                             // no direction: a point, not NaN
    };
    // The head has the tip plus two base corners 11 back along the direction from `from` to `tip`
    // and 6.5 to either side. For the upward row, tip (100, 52.5) gives (106.5, 63.5) and (93.5,
    // 63.5). When tip equals from, all three collapse onto the tip.
    for (const Row& row : rows) {
        const auto head = MenuBarIllustrationView::arrowHead(row.tip, row.from);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(head[i].x(), row.expected[i].x(), 1e-9) << i;
            EXPECT_NEAR(head[i].y(), row.expected[i].y(), 1e-9) << i;
        }
    }
}

// For a 460×210 view, the card is inset 16 left and right (428 wide) and 14 from the top. The
// strip is its top 26 px, so stripCentre is 14 + 13 = 27.
TEST(MenuBarIllustration, GeometryFollowsTheFixedLayout) {
    const auto g = MenuBarIllustrationView::geometry(QSizeF(460, 210), 30);
    EXPECT_EQ(g.card, QRectF(16, 14, 428, 180));
    EXPECT_EQ(g.strip, QRectF(16, 14, 428, 26));
    EXPECT_EQ(g.stripCentre, 27);
    // 444 − 14 − 30 − 14, then volume 14 + 14, battery 22 + 14, network 15 + 22, half the 16 px slot.
    EXPECT_EQ(g.iconCentre, QPointF(444 - 14 - 30 - 14 - 28 - 36 - 37 - 8, 27));
    // The icon centre works out at x = 277 from the card's right edge at 444. The arrow tip sits
    // under it at y 52.5, and the arrow starts 30 to its left, at (247, 120).
    EXPECT_EQ(g.arrowTip, QPointF(g.iconCentre.x(), 52.5));
    EXPECT_EQ(g.arrowStart, QPointF(g.iconCentre.x() - 30, 120));
}

// The image is filled with white before rendering, so any transparent parts of the view come out
// the same in every render.
QImage render(MenuBarIllustrationView& view) {
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    view.render(&image);
    return image;
}

// Renders with two different highlight colours and checks that the ring point, 14.5 left of the
// icon centre, takes on each accent. The wallpaper pixel at (30, 180) must come out identical both
// times.
TEST(MenuBarIllustration, AccentColourDrawsRingAndArrowButNotTheWallpaper) {
    MenuBarIllustrationView view;
    const auto g = view.currentGeometry();
    const QPoint ring = QPointF(g.iconCentre.x() - 14.5, g.iconCentre.y()).toPoint();
    const QPoint wallpaper(30, 180);
    QColor wallpaperColour;
    for (const QColor accent : {QColor(220, 20, 20), QColor(20, 160, 40)}) {
        QPalette palette = view.palette();
        palette.setColor(QPalette::Highlight, accent);
        view.setPalette(palette);
        const QImage image = render(view);
        const QColor seen = image.pixelColor(ring);
        // The summed channel difference is allowed up to 60, which leaves room for antialiasing at
        // the sampled edge.
        EXPECT_LT(std::abs(seen.red() - accent.red()) + std::abs(seen.green() - accent.green()) +
                      std::abs(seen.blue() - accent.blue()), 60)
            << seen.name().toStdString();
        // On the first pass there is nothing to compare yet, so only the colour is recorded.
        if (wallpaperColour.isValid()) {
            EXPECT_EQ(image.pixelColor(wallpaper), wallpaperColour);
        }
        wallpaperColour = image.pixelColor(wallpaper);
    }
}

}  // namespace
