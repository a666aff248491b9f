#include "agent/windows/CertificateImportAlert.h"

#include "platform/windows/WindowLevel.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

QMessageBox* openCertificateImportAlert(QWidget* parent, QMessageBox::Icon icon, const QString& message,
                                        const QString& informative, const QStringList& buttons,
                                        std::function<void(int)> answered, const QIcon& customIcon) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("alert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(icon);
    if (!customIcon.isNull()) box->setIconPixmap(customIcon.pixmap(64, 64));
    box->setWindowTitle(message);
    box->setTextFormat(Qt::PlainText);
    box->setText(message);
    box->setInformativeText(informative);
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    QList<QAbstractButton*> added;
    if (buttons.isEmpty()) {
        added.append(box->addButton(QMessageBox::Ok));
    } else {
        for (int i = 0; i < buttons.size(); ++i) {
            const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
            added.append(box->addButton(buttons[i], role));
        }
    }
    box->setDefaultButton(qobject_cast<QPushButton*>(added.first()));
    box->setEscapeButton(added.last());
    QObject::connect(box, &QMessageBox::finished, box, [box, added, answered = std::move(answered)](int) {
        if (answered) answered(int(added.indexOf(box->clickedButton())));
    });
    if (!parent) platform::setWindowLevel(box, platform::WindowLevel::floating);
    box->open();
    box->raise();
    box->activateWindow();
    return box;
}
