/*
 * Keeps a PIN in two line edits, one masked and one plain, with only one shown at a time. toggle
 * copies the text across when it swaps them, and both fields emit edited. Undo and redo are
 * blocked both as key presses, by the event filter, and as context-menu entries, so a cleared PIN
 * cannot be brought back.
 */
#include "agent/windows/PinEntry.h"

#include "agent/windows/CertificateWindowStyle.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>

PinEntry::PinEntry(EyeIcon eye, QObject* parent)
    : QObject(parent),
      eye_(std::move(eye)),
      field_(new QLineEdit),
      plainField_(new QLineEdit),
      revealButton_(new QToolButton),
      row_(new QHBoxLayout) {
    field_->setObjectName(QStringLiteral("pinField"));
    field_->setEchoMode(QLineEdit::Password);
    plainField_->setObjectName(QStringLiteral("pinPlainField"));
    plainField_->hide();
    // Both fields get the same hints, filter, menu and signal, because either one can be the
    // visible field.
    for (QLineEdit* edit : {field_, plainField_}) {
        edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        edit->installEventFilter(this);
        edit->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(edit, &QWidget::customContextMenuRequested, this,
                [this, edit](const QPoint& position) { showContextMenu(edit, position); });
        connect(edit, &QLineEdit::textChanged, this, &PinEntry::edited);
    }
    revealButton_->setObjectName(QStringLiteral("pinRevealButton"));
    revealButton_->setAutoRaise(true);
    revealButton_->setFocusPolicy(Qt::NoFocus);
    revealButton_->setIcon(eye_(false));
    revealButton_->hide();
    connect(revealButton_, &QToolButton::clicked, this, &PinEntry::toggle);
    row_->setObjectName(QStringLiteral("pinContainer"));
    row_->addWidget(field_, 1);
    row_->addWidget(plainField_, 1);
    row_->addWidget(revealButton_);
}

// Reads only the visible field. Typing changes just that field; the hidden one is synced by setPin
// or at the next toggle.
QString PinEntry::pin() const { return certificatewindowstyle::trimmedBlanks(visibleField()->text()); }

void PinEntry::setPin(const QString& pin) {
    // setText, never clear(): clearing is an edit an undo history would keep.
    field_->setText(pin);
    plainField_->setText(pin);
}

void PinEntry::setPlaceholderText(const QString& text) {
    field_->setPlaceholderText(text);
    plainField_->setPlaceholderText(text);
}

void PinEntry::conceal() {
    revealed_ = false;
    field_->show();
    plainField_->hide();
    revealButton_->hide();
    revealButton_->setIcon(eye_(false));
}

void PinEntry::toggle() {
    QLineEdit* leaving = visibleField();
    revealed_ = !revealed_;
    revealButton_->setIcon(eye_(revealed_));
    QLineEdit* entering = visibleField();
    // Copies the text before showing the field, so the field that appears holds what was typed in
    // the other.
    entering->setText(leaving->text());
    leaving->hide();
    entering->show();
    entering->setFocus(Qt::OtherFocusReason);
}

bool PinEntry::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == field_ || watched == plainField_) &&
        (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Both the shortcut override and the key press are swallowed for undo and redo. Accepting
        // the override keeps any shortcut on those keys from firing, and consuming the key press
        // keeps the field's own undo from acting.
        if (key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo)) {
            event->accept();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void PinEntry::showContextMenu(QLineEdit* field, const QPoint& position) {
    QMenu* menu = field->createStandardContextMenu();
    for (QAction* action : menu->actions())
        if (action->objectName() == u"edit-undo" || action->objectName() == u"edit-redo") menu->removeAction(action);
    // Each right click builds a new menu, and this deletes it once it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(field->mapToGlobal(position));
}
