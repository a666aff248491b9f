#pragma once

#include <QList>
#include <QString>

class QScreen;
class QWidget;

namespace testsupport {

// Texts far longer than any window has room for, as a service may send them:
// a sentence over and over, or one word with no place to break.
QString longTextInWords(qsizetype length);
QString longUnbrokenText(qsizetype length);
inline const QString fourKilobytesOfWords = longTextInWords(4096);
inline const QString fourKilobytesUnbroken = longUnbrokenText(4096);

// The window is shown and its frame lies on `screen` (its own screen when
// null, else it must be on that one); each button is shown and lies inside
// the window and on the screen.
void expectOnScreen(const QWidget* window, const QList<const QWidget*>& buttons, const QScreen* screen = nullptr);

// Shows the widget's tool tip as resting the pointer on it would and checks
// that the tip lies on the widget's screen, no wider than it; gives the tip's window (null when none showed).
// QToolTip::hideText() puts it away.
QWidget* expectToolTipOnScreen(QWidget* owner);

}  // namespace testsupport
