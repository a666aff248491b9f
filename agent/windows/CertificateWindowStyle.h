#pragma once

#include <QBasicTimer>
#include <QColor>
#include <QDialog>
#include <QLabel>
#include <QFont>
#include <QPalette>
#include <QString>
#include <functional>
#include <optional>

#include "platform/activation/ActivationPolicy.h"

class QDialogButtonBox;
class QFrame;
class QPushButton;

class QWidget;

// Fonts and colours of the certificate windows (chooser, details, import).
// Sizes are given in the design's points, where 13 is the desktop's normal
// text; they scale with the desktop's own font.
namespace certificatewindowstyle {

QFont font(qreal points, QFont::Weight weight = QFont::Normal);
QFont monospaceFont(qreal points);

QColor blend(const QColor& from, const QColor& to, qreal amount);
// Text that explains rather than tells; the thinner placeholder tone; lines.
QColor secondaryText(const QPalette& palette);
QColor tertiaryText(const QPalette& palette);
QColor separator(const QPalette& palette);
QColor accent(const QPalette& palette);
bool isDark(const QPalette& palette);
// Status colours that read on the palette's window colour.
QColor red(const QPalette& palette);
QColor orange(const QPalette& palette);
QColor green(const QPalette& palette);

// A label for text from a server, a certificate or the user: never read as
// markup, never a link.
QLabel* plainLabel(const QString& objectName, QWidget* parent = nullptr);
// A tool tip that shows the text as it is. Qt reads a tool tip as rich text
// when it looks like markup; such a text becomes its escaped form. Qt shows a
// plain tool tip on one line however long: a line wider than the reading
// width, or than the screen of `shownBy` (else the primary screen), breaks
// there (a line separator, also inside a word that has no blank).
QString plainToolTip(const QString& text, const QWidget* shownBy = nullptr);
void setTextColor(QWidget* widget, const QColor& color);
// The bold title and the wrapped, secondary subtitle that open a sign-in
// form ("titleLabel", "subtitleLabel").
struct FormHeading {
    QLabel* title = nullptr;
    QLabel* subtitle = nullptr;
};
FormHeading formHeading(QWidget* parent);

// How a status line reads.
enum class Tone { error, notice, warning };
// The text in the tone's colour (red, green, orange), shown.
void showStatus(QLabel* label, const QString& text, Tone tone);

// A horizontal rule between parts of a window.
QFrame* separator(QWidget* parent);
// The text without the spaces and tabs at either end (line breaks stay).
QString trimmedBlanks(const QString& text);
// The default action and the cancelling one in the order the desktop's
// style puts them; Return presses the first.
struct DialogButtons {
    QDialogButtonBox* box = nullptr;
    QPushButton* accept = nullptr;
    QPushButton* reject = nullptr;
};
DialogButtons dialogButtons(QWidget* parent, const QString& acceptName, const QString& rejectName);

// Puts the window in the middle of its screen.
void centreOnScreen(QWidget* window);
// Shows a window that takes the keyboard above the others: it floats, the
// activation policy is saved (once) and made regular, and it comes to the front.
void presentKeyboardWindow(QWidget* window, std::optional<platform::ActivationPolicy>& savedPolicy);

// A window whose close button and Escape key ask its controller instead of
// closing it; the controller decides and orders it out. Return still presses
// the default button.
class ControlledDialog : public QDialog {
public:
    std::function<void()> onCloseRequest;
    std::function<void()> onEscape;

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
};

// The small busy indicator of a form: turning spokes, shown while a request
// is in flight. It only turns while visible.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QBasicTimer timer_;
    int step_ = 0;
};

// A one-line plain-text label that ends in "…" when it is narrower than its
// text; the whole text is then its tool tip.
class ElidingLabel : public QLabel {
public:
    explicit ElidingLabel(const QString& objectName, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();
    QString full_;
};

}  // namespace certificatewindowstyle
