/*
 * Checks that a window, its buttons and a tool tip lie wholly inside a screen's available area,
 * and makes long texts to push layouts past that area. Rectangles are compared in global
 * coordinates. The tool tip check shows the tip, then polls the top-level widgets until one is a
 * visible tip before it measures it. Most checks are EXPECTs, so one widget off screen does not
 * hide the others; the ASSERTs stop the function at once.
 */
#include "tests/support/OnScreen.h"

#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QScreen>
#include <QToolTip>
#include <QWidget>
#include <gtest/gtest.h>

namespace testsupport {
namespace {

// The widget's own rectangle in screen coordinates, so it can be compared with window and screen
// geometry.
QRect globalRect(const QWidget* widget) { return {widget->mapToGlobal(QPoint(0, 0)), widget->size()}; }

std::string text(const QRect& rect) {
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height()).toStdString();
}

}  // namespace

QString longTextInWords(qsizetype length) {
    const QString sentence = QStringLiteral("The service could not reach the hardware module in time. ");
    // Repeats the 57-character sentence once more than needed, then cuts. For 4096 that is 4096/57
    // = 71, plus 1 = 72 copies, giving 4104 characters cut to 4096.
    return sentence.repeated(length / sentence.size() + 1).left(length);
}

QString longUnbrokenText(qsizetype length) { return QString(length, u'x'); }

void expectOnScreen(const QWidget* window, const QList<const QWidget*>& buttons, const QScreen* screen) {
    ASSERT_TRUE(window->isVisible());
    if (screen) {
        EXPECT_EQ(window->screen(), screen);
    }
    // A null screen means the window's own screen.
    const QRect available = (screen ? screen : window->screen())->availableGeometry();
    EXPECT_TRUE(available.contains(window->frameGeometry()))
        << "frame " << text(window->frameGeometry()) << " on a screen of " << text(available);
    for (const QWidget* button : buttons) {
        ASSERT_NE(button, nullptr);
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_TRUE(button->isVisible());
        // geometry() leaves out the frame, so each button must lie in the client area.
        EXPECT_TRUE(window->geometry().contains(globalRect(button))) << text(globalRect(button));
        EXPECT_TRUE(available.contains(globalRect(button))) << text(globalRect(button));
    }
}

QWidget* expectToolTipOnScreen(QWidget* owner) {
    EXPECT_FALSE(owner->toolTip().isEmpty()) << owner->objectName().toStdString() << " has no tool tip";
    QToolTip::showText(owner->mapToGlobal(owner->rect().center()), owner->toolTip(), owner);
    QWidget* tip = nullptr;
    // The tip's window is found by its Qt class name; if several are visible, the last one listed
    // is taken.
    spinUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->inherits("QTipLabel") && widget->isVisible()) tip = widget;
        return tip != nullptr;
    });
    if (!tip) {
        ADD_FAILURE() << "no tool tip showed for " << owner->objectName().toStdString();
        return nullptr;
    }
    const QRect available = owner->screen()->availableGeometry();
    // Width is checked on its own so that a tip too wide gets its own message, apart from one that
    // is only misplaced.
    EXPECT_LE(tip->width(), available.width()) << "a tool tip of " << text(tip->frameGeometry());
    EXPECT_TRUE(available.contains(tip->frameGeometry()))
        << "tool tip " << text(tip->frameGeometry()) << " on a screen of " << text(available);
    return tip;
}

}  // namespace testsupport
