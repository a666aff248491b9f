#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QIcon>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>

class QDialogButtonBox;
class QLabel;

namespace certificatewindowstyle {
class BodyScroller;
class WrappingLabel;
}

// An alert in the signature panel's looks: its icon beside a bold message and
// the text that explains it, the buttons in the desktop's order below, as
// wide as the panel. All its text is plain and shows whole while the screen
// has room; past that the explanation scrolls, so the alert never grows past
// the screen. It answers what the windows asked
// of a message box: the message, the text, the icon and the buttons.
class Alert final : public QDialog {
    Q_OBJECT

public:
    explicit Alert(QWidget* parent = nullptr);

    void setIcon(QMessageBox::Icon icon);
    QMessageBox::Icon icon() const { return icon_; }
    // A picture of our own in place of the icon's standard one.
    void setIconPicture(const QIcon& picture);
    void setText(const QString& text);
    QString text() const;
    void setInformativeText(const QString& text);
    QString informativeText() const;
    Qt::TextFormat textFormat() const { return Qt::PlainText; }

    // Buttons stand in the desktop's order for their roles; buttons() lists
    // them as added. The first added is the default until another is set.
    QPushButton* addButton(const QString& text, QMessageBox::ButtonRole role);
    QList<QAbstractButton*> buttons() const;
    void setDefaultButton(QPushButton* button);
    QPushButton* defaultButton() const { return default_; }
    // Pressed by Escape and the title bar's close button.
    void setEscapeButton(QAbstractButton* button) { escape_ = button; }
    QAbstractButton* escapeButton() const { return escape_; }
    // The button that ended the alert; null while it is open or when it was
    // dismissed some other way.
    QAbstractButton* clickedButton() const { return clicked_; }

    void reject() override;
    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fit();
    void updateIcon();

    QMessageBox::Icon icon_ = QMessageBox::NoIcon;
    QIcon picture_;
    QLabel* iconLabel_;
    certificatewindowstyle::WrappingLabel* message_;
    certificatewindowstyle::WrappingLabel* informative_;
    certificatewindowstyle::BodyScroller* informativeArea_;
    QDialogButtonBox* buttonBox_;
    QList<QAbstractButton*> added_;
    QPointer<QPushButton> default_;
    QPointer<QAbstractButton> escape_;
    QPointer<QAbstractButton> clicked_;
};
