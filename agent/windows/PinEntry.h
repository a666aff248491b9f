#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <functional>

class QHBoxLayout;
class QLineEdit;
class QPoint;
class QToolButton;

// The certificate PIN as a person types it: a field that hides the characters
// and one that shows them, taking turns behind the eye button, with no undo
// history or menu entry that could bring a PIN back once it is gone. The
// window decides when the eye shows; the object names are "pinField",
// "pinPlainField" and "pinRevealButton".
class PinEntry final : public QObject {
    Q_OBJECT

public:
    // The eye's picture; struck through while the PIN shows.
    using EyeIcon = std::function<QIcon(bool revealed)>;

    explicit PinEntry(EyeIcon eye, QObject* parent = nullptr);

    QLineEdit* field() const { return field_; }
    QLineEdit* plainField() const { return plainField_; }
    QToolButton* revealButton() const { return revealButton_; }
    // The three side by side, for the window's layout.
    QHBoxLayout* row() const { return row_; }

    bool isRevealed() const { return revealed_; }
    QLineEdit* visibleField() const { return revealed_ ? plainField_ : field_; }
    // What the visible field holds, blanks and tabs cut at both ends.
    QString pin() const;
    // Both fields; the text leaves no undo history behind.
    void setPin(const QString& pin);
    void clear() { setPin(QString()); }
    void setPlaceholderText(const QString& text);
    // The hiding field again, the eye hidden and open.
    void conceal();
    // Shows the PIN if hidden, hides it if shown; the field shown takes the focus.
    void toggle();

signals:
    // Either field's text changed.
    void edited();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showContextMenu(QLineEdit* field, const QPoint& position);

    EyeIcon eye_;
    QLineEdit* field_;
    QLineEdit* plainField_;
    QToolButton* revealButton_;
    QHBoxLayout* row_;
    bool revealed_ = false;
};
