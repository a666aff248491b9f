#pragma once

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QWidget;

// The looks of the signature panel that Qt has no widget for: its two rounded
// boxes and its symbols. Fonts, colours and the other shared parts come from
// CertificateWindowStyle.
namespace signaturepanel {

// A rounded box around one child layout: `prominent` is the certificate's
// framed box on the base colour, otherwise the fingerprint's faint fill.
class Box final : public QFrame {
public:
    explicit Box(bool prominent, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool prominent_;
};

// A symbol of the panel by its name ("doc.on.doc", "eye", "checkmark", ...),
// drawn by us so it looks the same under every icon theme, in `tint`, `size`
// logical pixels square for a screen of `devicePixelRatio`. Null when there is
// no such symbol.
QPixmap symbol(const QString& name, const QColor& tint, int size, qreal devicePixelRatio);

// The PIN field's eye in the window's secondary text colour, struck through
// while the PIN shows.
QIcon pinEyeIcon(bool revealed, const QWidget* window);

// The agent's own icon.
QIcon applicationIcon();

}  // namespace signaturepanel
