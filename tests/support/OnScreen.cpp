#include "tests/support/OnScreen.h"

#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>

namespace testsupport {
namespace {

QRect globalRect(const QWidget* widget) { return {widget->mapToGlobal(QPoint(0, 0)), widget->size()}; }

std::string text(const QRect& rect) {
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height()).toStdString();
}

}  // namespace

QString longTextInWords(qsizetype length) {
    const QString sentence = QStringLiteral("The service could not reach the hardware module in time. ");
    return sentence.repeated(length / sentence.size() + 1).left(length);
}

QString longUnbrokenText(qsizetype length) { return QString(length, u'x'); }

void expectOnScreen(const QWidget* window, const QList<const QWidget*>& buttons, const QScreen* screen) {
    ASSERT_TRUE(window->isVisible());
    if (screen) {
        EXPECT_EQ(window->screen(), screen);
    }
    const QRect available = (screen ? screen : window->screen())->availableGeometry();
    EXPECT_TRUE(available.contains(window->frameGeometry()))
        << "frame " << text(window->frameGeometry()) << " on a screen of " << text(available);
    for (const QWidget* button : buttons) {
        ASSERT_NE(button, nullptr);
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_TRUE(button->isVisible());
        EXPECT_TRUE(window->geometry().contains(globalRect(button))) << text(globalRect(button));
        EXPECT_TRUE(available.contains(globalRect(button))) << text(globalRect(button));
    }
}

}  // namespace testsupport
