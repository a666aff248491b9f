#pragma once

#include "agent/foundation/RestCertificateInstaller.h"
#include "agent/service/RestService.h"
#include "agent/windows/Alert.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/PinEntry.h"
#include "agent/windows/RestCertificateSelectionWindowController.h"
#include "platform/activation/ActivationPolicy.h"

#include <QDialog>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class NotificationService;
namespace certificatewindowstyle {
class BodyScroller;
}
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

// Imports the cloud certificate without a browser: the account's e-mail and
// password (password grant), the listing, the chooser when there are
// several, the installation. It can remember the PIN and the account password
// in the keyring, optionally behind a presence check that fills the PIN in
// the next time. Nothing in the agent opens it; an owner that does gets all
// of this. The window is hidden, never closed, and starts from a fresh form on
// every show(); the account password and the PIN never stay in a hidden window.
//
// Every request belongs to the showing that started it: an import that ends
// after the window was shown afresh changes nothing in the new form, though a
// success is still stored and announced. One import runs at a time: a fresh
// form cannot start another while an earlier one is under way. The account
// signs in on a client of its own; the shared client takes its session only
// once the certificate is installed.
class RestCertificateImportWindowController : public QObject {
    Q_OBJECT

public:
    struct Environment {
        RestService* service = nullptr;                // nullptr: RestService::shared()
        NotificationService* notifications = nullptr;  // nullptr: NotificationService::shared()
        platform::Clock* clock = nullptr;              // the chooser's; nullptr: the system's
    };

    RestCertificateImportWindowController();
    explicit RestCertificateImportWindowController(Environment environment, QObject* parent = nullptr);
    ~RestCertificateImportWindowController() override;

    // The credentials that carry a certificate, in their order; all of them
    // when none does.
    static QList<rest::CredentialInfo> credentialsWithCertificates(const QList<rest::CredentialInfo>& credentials);

    void show();
    std::function<void()> onImported;

    const std::optional<QString>& importedContainer() const { return importedContainer_; }
    RestCertificateSelectionWindowController& selectionController() { return *selectionController_; }
    QDialog* win() const { return win_.get(); }
    Alert* currentAlert() const { return alert_; }
    bool pinRevealed() const { return pin_->isRevealed(); }
    bool pinAutofilled() const { return pinAutofilled_; }
    // An import (sign-in, listing, chooser, installation) is under way, also
    // one of an earlier showing.
    bool isBusy() const { return importShowing_.has_value(); }

    void didCheckRememberMe();
    void didTapImport();
    void didTapCancel();

private:
    void buildInterface();
    void setTexts();
    void resetForm();
    void fitWindowToContent();
    void setControlsEnabled(bool enabled);
    void updateBusyState();
    void endImport();
    void showError(const QString& text);
    void failed(quint64 showing, const QString& text);
    void hideWindow();
    void pinFieldTyped();
    bool biometricsAvailable() const;
    bool isCurrent(quint64 showing) const { return showing == showing_; }
    void bringWindowForward(quint64 showing);
    QCoro::Task<> prefillWithPresenceCheck(quint64 showing);
    QCoro::Task<> signIn(quint64 showing, QString email, QString password, QString pin, bool remember);
    QCoro::Task<> install(quint64 showing, rest::CredentialInfo credential, QString email, QString password,
                          QString pin, bool remember, std::shared_ptr<RestService> trial);

    RestService& service_;
    Environment environment_;
    std::optional<QString> importedContainer_;
    std::unique_ptr<RestCertificateSelectionWindowController> selectionController_;
    std::optional<platform::ActivationPolicy> savedActivationPolicy_;
    std::unique_ptr<certificatewindowstyle::ControlledDialog> win_;
    QVBoxLayout* windowStack_ = nullptr;
    certificatewindowstyle::BodyScroller* bodyScroller_ = nullptr;
    QVBoxLayout* mainStack_ = nullptr;
    QLineEdit* usernameField_ = nullptr;
    QLineEdit* accountPasswordField_ = nullptr;
    PinEntry* pin_ = nullptr;
    bool pinAutofilled_ = false;
    QCheckBox* rememberCheckbox_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QPushButton* importButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QWidget* spinner_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QLabel* subtitleLabel_ = nullptr;
    QLabel* userLabel_ = nullptr;
    QLabel* accountPwLabel_ = nullptr;
    QLabel* pinLabel_ = nullptr;
    QPointer<Alert> alert_;
    quint64 showing_ = 0;
    // The showing whose import is under way, if one is.
    std::optional<quint64> importShowing_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
