#pragma once

#include "agent/legacy/LegacyForm.h"
#include "agent/windows/Alert.h"
#include "agent/windows/RestSignatureWindowController.h"
#include "agent/windows/SignRequest.h"
#include "platform/activation/ActivationPolicy.h"

#include <QByteArray>
#include <QDateTime>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QCheckBox;
class QFormLayout;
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

// The legacy service's signature panel: for one signing request it collects
// the CNP, the certificate PIN and an SMS code, and has the legacy service
// sign the digest. A code the user chooses to keep is marked persistent for
// an hour and stored sealed under the PIN, so the next signatures within the
// hour need only the PIN. Nothing in the agent opens it; an owner creates it
// once and presents it for each request.
//
// Runs on the main thread. Every request to the service belongs to the
// presentation that started it: once that presentation has ended, its late
// answers change nothing, store nothing and complete nothing. A later
// presentation can be cancelled at once, but sends nothing before they end.
class SignatureWindowController : public QObject {
    Q_OBJECT

public:
    // The outcome of one presentation, delivered exactly once: the same
    // three cases as the signature panel's, so one owner maps both alike.
    // This panel produces only signed and cancelled.
    using SignResult = RestSignatureWindowController::SignResult;
    using Completion = std::function<void(const SignResult&)>;

    // What the panel uses; each left empty takes the process's own.
    struct Environment {
        platform::Clock* clock = nullptr;  // the SMS cooldown and the kept code's hour
    };

    SignatureWindowController();
    explicit SignatureWindowController(Environment environment);
    ~SignatureWindowController() override;

    // Shows the panel for the request; the completion gets exactly one result.
    // Presenting again while presenting ends the earlier presentation as
    // cancelled.
    void present(const SignRequest& request, Completion completion);
    bool isPresenting() const { return isPresenting_; }
    const std::optional<SignRequest>& signRequest() const { return signRequest_; }

    // When an SMS code was last requested from any signature panel of this
    // process; never cleared, and separate from the import window's. Main
    // thread only.
    static inline std::optional<QDateTime> lastSmsSentAt;

    QWidget* window() const;
    // The open keep-the-code warning, if any.
    Alert* skipOtpAlert() const { return skipOtpAlert_; }
    int smsCooldownRemaining() const;
    // A sequence of requests (the SMS, a signature) is running, for this
    // presentation or an earlier one.
    bool isBusy() const { return sequences_.anyRunning(); }
    // Requests still running, also for a form that has since been replaced.
    bool hasRequestsInFlight() const { return requests_.count() > 0; }
    bool isPersistentMode() const { return persistentMode_; }

private:
    // What one signing attempt carries from the Sign press to its end.
    struct Attempt {
        quint64 presentation = 0;
        QString username;
        QString pin;
        QString code;
        QByteArray digest;
        QString hashOid;
        bool persistent = false;
        bool keep = false;
        bool validated = false;
    };

    void buildViews();
    void setTexts();
    void resetFields();
    void showRememberedUser();
    void enterPersistentModeIfValid();
    void restoreCooldownNotice();
    void rebuildForm();
    void resizeToFit();
    // True as a sequence of requests starts, false as one of this
    // presentation ends. Sign, Cancel and the other controls follow the
    // sequences running: one that ends while another runs leaves them
    // disabled.
    void setBusy(bool busy);
    // A sequence of `presentation` ended, this one's or an earlier one's.
    void endSequence(quint64 presentation);
    void showBusy();
    void hidePanel();
    void updateSignEnabled();
    void showError(const QString& text);
    void finish(const SignResult& result);
    void showSigningAs(const QString& username);
    void setUsernameRowShown(bool shown);
    void setPinRowShown(bool shown);
    void setCodeRowsShown(bool shown);
    bool isCurrent(quint64 presentation) const { return isPresenting_ && presentation_ == presentation; }
    void bringForward(quint64 presentation);

    void didTapSendSMS();
    void didTapRequestNewCode();
    void didCheckSkipOtp(bool checked);
    void didTapSign();
    void didTapCancel();
    void handleSignFailure(const Attempt& attempt, const std::exception& error);

    QCoro::Task<> runSendSMS(quint64 presentation, QString cnp, QString pin);
    QCoro::Task<> runSigning(Attempt attempt);
    QCoro::Task<> runBiometricUnlock(quint64 presentation);

    platform::Clock& clock_;
    std::optional<SignRequest> signRequest_;
    Completion onComplete_;
    bool isPresenting_ = false;
    quint64 presentation_ = 0;
    QString currentUsername_;
    bool otpValidated_ = false;
    bool persistentMode_ = false;
    bool pendingBiometricUnlock_ = false;
    legacyform::Sequences sequences_;
    legacyform::RequestCounter requests_;
    std::optional<platform::ActivationPolicy> savedActivationPolicy_;

    // The form outlives the window, whose widgets it names.
    std::unique_ptr<legacyform::Form> form_;
    std::unique_ptr<certificatewindowstyle::ControlledDialog> panel_;
    QVBoxLayout* panelStack_ = nullptr;
    certificatewindowstyle::BodyScroller* bodyScroller_ = nullptr;
    QVBoxLayout* mainStack_ = nullptr;
    QFormLayout* formLayout_ = nullptr;
    QLabel* headingLabel_ = nullptr;
    QLabel* rememberedLabel_ = nullptr;
    QWidget* sessionStack_ = nullptr;
    QLabel* sessionLabel_ = nullptr;
    QPushButton* newCodeButton_ = nullptr;
    QCheckBox* otpSkipCheckbox_ = nullptr;
    QPushButton* signButton_ = nullptr;
    QPointer<Alert> skipOtpAlert_;

    std::unique_ptr<legacyform::SmsCooldown> cooldown_;
};
