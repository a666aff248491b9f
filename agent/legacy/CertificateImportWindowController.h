#pragma once

#include "agent/foundation/Localizer.h"
#include "agent/legacy/LegacyForm.h"
#include "agent/windows/Alert.h"
#include "platform/activation/ActivationPolicy.h"

#include <QDateTime>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class NotificationService;
class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace certificatewindowstyle {
class BodyScroller;
}
namespace platform {
class Clock;
}

// Imports the user's certificate from the legacy web service: personal
// numeric code (CNP), certificate PIN and an SMS code; stores the certificate,
// publishes it as the token, can remember the CNP and PIN, and announces the
// import. Nothing in the agent opens it; an owner creates it and calls show().
//
// Runs on the main thread. Every request belongs to the showing that started
// it: once the window has been shown afresh, a late answer changes nothing in
// the new form, which keeps Import and Send SMS disabled until that request
// ends. An import that succeeds after its window was hidden is still stored,
// published and announced.
class CertificateImportWindowController : public QObject {
    Q_OBJECT

public:
    // The certificate from the service is not a certificate.
    class ImportError : public LocalizedError {
    public:
        std::optional<QString> errorDescription() const override;
    };

    // What the window uses; each left empty takes the process's own.
    struct Environment {
        platform::Clock* clock = nullptr;                  // the SMS cooldown
        NotificationService* notifications = nullptr;     // NotificationService::shared()
    };

    CertificateImportWindowController();
    explicit CertificateImportWindowController(Environment environment);
    ~CertificateImportWindowController() override;

    // Shows a fresh form in front of every other window.
    void show();
    // Run after every successful import, before the window hides or warns.
    std::function<void()> onImported;

    // When an SMS code was last requested from any import window of this
    // process; never cleared. Main thread only.
    static inline std::optional<QDateTime> lastSmsSentAt;

    QWidget* window() const;
    // The open remember-me warning, if any.
    Alert* rememberAlert() const { return rememberAlert_; }
    // Seconds before another SMS code may be requested.
    int smsCooldownRemaining() const;
    // A sequence of requests (the SMS, an import) is running, for this
    // showing or an earlier one.
    bool isBusy() const { return sequences_.anyRunning(); }
    // Requests still running, also for a form that has since been replaced.
    bool hasRequestsInFlight() const { return requests_.count() > 0; }

private:
    void buildViews();
    void setTexts();
    void resetForm();
    void restoreCooldown();
    void fitWindowToContent();
    void hideWindow();
    void setControlsEnabled(bool enabled);
    // The controls come back when the last sequence running for the showing
    // ends, not when any one of them does; Import and Send SMS when the last
    // of the window's ends.
    void beginRequest();
    void endRequest(quint64 showing);
    void showBusyState();
    void showError(const QString& text);
    bool biometricsAvailable() const;
    bool isCurrent(quint64 showing) const { return showing == showing_; }
    void bringForward(quint64 showing);

    void didCheckRememberMe(bool checked);
    void didTapSendSMS();
    void didTapImport();
    void didTapCancel();

    QCoro::Task<> runSendSMS(quint64 showing, QString cnp, QString pin);
    QCoro::Task<> runImport(quint64 showing, QString cnp, QString pin, QString code, bool remember);
    QCoro::Task<> runPrefill(quint64 showing);

    platform::Clock& clock_;
    NotificationService* notifications_;
    std::optional<platform::ActivationPolicy> savedActivationPolicy_;
    quint64 showing_ = 0;
    legacyform::Sequences sequences_;
    legacyform::RequestCounter requests_;

    // The form outlives the window, whose widgets it names.
    std::unique_ptr<legacyform::Form> form_;
    std::unique_ptr<certificatewindowstyle::ControlledDialog> win_;
    QVBoxLayout* windowStack_ = nullptr;
    certificatewindowstyle::BodyScroller* bodyScroller_ = nullptr;
    QVBoxLayout* mainStack_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QLabel* subtitleLabel_ = nullptr;
    QCheckBox* rememberCheckbox_ = nullptr;
    QPushButton* importButton_ = nullptr;
    QPointer<Alert> rememberAlert_;

    std::optional<QString> smsSentForUsername_;
    std::unique_ptr<legacyform::SmsCooldown> cooldown_;
};
