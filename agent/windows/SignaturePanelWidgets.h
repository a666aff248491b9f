#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QString>

class QWidget;

// The few looks of the signature panel that Qt has no widget for: its two
// rounded boxes, a label that cuts long text at the tail, its symbols and
// colours. Private to the panel; every text stays plain.
namespace signaturepanel {

// A rounded box around one child layout: `prominent` is the certificate's
// framed box on the base colour, otherwise the fingerprint's faint fill.
class Box final : public QFrame {
public:
    Box(bool prominent, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool prominent_;
};

// One line of plain text, cut with "…" at the tail when it does not fit; the
// whole text is its tool tip then.
class ElidedLabel final : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();
    QString fullText_;
};

// A symbol of the panel by its name ("doc.on.doc", "eye", "checkmark", ...),
// drawn by us so it looks the same under every icon theme, in `tint`, `size`
// logical pixels square for a screen of `devicePixelRatio`. Null when there is
// no such symbol.
QPixmap symbol(const QString& name, const QColor& tint, int size, qreal devicePixelRatio);

// The agent's own icon.
QIcon applicationIcon();

enum class Tone { secondary, accent, success, failure };
QColor color(const QWidget* widget, Tone tone);

// The widget's font scaled by `factor`, with `weight`.
QFont scaledFont(const QFont& base, qreal factor, QFont::Weight weight = QFont::Normal);
QFont monospaceFont(const QFont& base, qreal factor, QFont::Weight weight = QFont::Normal);

// Sets a label's text colour.
void setTextColor(QWidget* widget, const QColor& color);

}  // namespace signaturepanel
