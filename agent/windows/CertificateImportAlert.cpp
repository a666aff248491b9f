/*
 * Builds a self-deleting alert from the given texts and buttons and opens it without blocking.
 * When the dialog finishes, it reports the chosen button's index to `answered`.
 */
#include "agent/windows/CertificateImportAlert.h"

#include "agent/foundation/Localizer.h"
#include "platform/windows/WindowLevel.h"

#include <QAbstractButton>
#include <QPushButton>

Alert* openCertificateImportAlert(QWidget* parent, QMessageBox::Icon icon, const QString& message,
                                  const QString& informative, const QStringList& buttons,
                                  std::function<void(int)> answered, const QIcon& customIcon) {
    auto* box = new Alert(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(icon);
    if (!customIcon.isNull()) box->setIconPicture(customIcon);
    box->setWindowTitle(message);
    box->setText(message);
    box->setInformativeText(informative);
    QList<QAbstractButton*> added;
    if (buttons.isEmpty()) {
        added.append(box->addButton(L(QStringLiteral("button.ok")), QMessageBox::AcceptRole));
    } else {
        for (int i = 0; i < buttons.size(); ++i) {
            // Only the first button accepts. With "Sign in", "Later", "Cancel", Return presses
            // "Sign in" and Escape presses "Cancel".
            const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
            added.append(box->addButton(buttons[i], role));
        }
    }
    box->setDefaultButton(qobject_cast<QPushButton*>(added.first()));
    box->setEscapeButton(added.last());
    QObject::connect(box, &QDialog::finished, box, [box, added, answered = std::move(answered)](int) {
        // indexOf yields -1 when clickedButton is null or is not one of the added buttons.
        if (answered) answered(int(added.indexOf(box->clickedButton())));
    });
    // A parentless alert floats above other windows.
    if (!parent) platform::setWindowLevel(box, platform::WindowLevel::floating);
    box->open();
    box->raise();
    box->activateWindow();
    return box;
}
