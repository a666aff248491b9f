#pragma once

#include "agent/foundation/CredentialInfo.h"
#include "agent/service/LoopbackOAuthListener.h"
#include "agent/service/SessionSecondFactor.h"
#include "agent/windows/Alert.h"
#include "agent/windows/SignRequest.h"
#include "platform/activation/ActivationPolicy.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <variant>

class BrowserSignIn;
class PinEntry;
class QDialog;
class QDialogButtonBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;
class RestService;

namespace platform {
class Clock;
class UrlOpener;
namespace requester {
class RequesterLookup;
}
}  // namespace platform
namespace certificatewindowstyle {
class BodyScroller;
class ElidingLabel;
class Spinner;
class WrappingLabel;
}

// The signature panel: one floating window that shows one signing request at
// a time (who asks, with which certificate, the document fingerprint), has the
// user authorise it with the certificate PIN and, when the service wants it,
// an SMS code or a fresh browser sign-in, has the service sign, and hands
// exactly one SignResult to the completion of each presentation.
//
// Created once by its owner and kept; runs on the main thread. Every network
// step belongs to the presentation that started it, and so does the busy
// state: a presentation that ends frees the panel for the next, and a step that
// ends after its presentation ended changes nothing and sends nothing more.
class RestSignatureWindowController : public QObject {
    Q_OBJECT

public:
    // The outcome of one presentation.
    class SignResult {
    public:
        struct Signed {
            QByteArray signature;  // the raw signature bytes
        };
        struct Failed {
            QString message;
        };
        struct Cancelled {
            // Who ended it: the user, the requester that stopped waiting, the
            // user's change of certificate, or the end of the session.
            enum class Reason { user, requesterGone, certificateChange, sessionEnded };
            Reason reason = Reason::user;
        };

        static SignResult signedWith(QByteArray signature) { return SignResult(Signed{std::move(signature)}); }
        static SignResult failed(QString message) { return SignResult(Failed{std::move(message)}); }
        static SignResult cancelled(Cancelled::Reason reason = Cancelled::Reason::user) {
            return SignResult(Cancelled{reason});
        }

        const std::variant<Signed, Failed, Cancelled>& value() const { return value_; }
        const Signed* asSigned() const { return std::get_if<Signed>(&value_); }
        const Failed* asFailed() const { return std::get_if<Failed>(&value_); }
        const Cancelled* asCancelled() const { return std::get_if<Cancelled>(&value_); }
        bool isCancelled() const { return std::holds_alternative<Cancelled>(value_); }

    private:
        explicit SignResult(std::variant<Signed, Failed, Cancelled> value) : value_(std::move(value)) {}
        std::variant<Signed, Failed, Cancelled> value_;
    };
    using Completion = std::function<void(const SignResult&)>;

    // What the panel uses; each left empty takes the process's own.
    struct Environment {
        platform::Clock* clock = nullptr;  // time, the SMS timer, the step-up's time-out
        RestService* service = nullptr;    // RestService::shared()
        platform::requester::RequesterLookup* requesters = nullptr;
        platform::UrlOpener* urlOpener = nullptr;  // the step-up's browser
        quint16 stepUpPort = LoopbackOAuthListener::callbackPort;
    };

    RestSignatureWindowController();
    explicit RestSignatureWindowController(Environment environment);
    ~RestSignatureWindowController() override;

    // Shows the request; the completion is called exactly once. A request that
    // names no published certificate, or whose digest does not fit its hash or
    // is longer than any hash's, fails at once with "error.invalidSignRequest"
    // and shows nothing. Not to
    // be called while isPresenting().
    void present(const SignRequest& request, Completion completion);
    // The requester stopped waiting: ends the presentation as cancelled and
    // tells the user. Nothing when not presenting.
    void abandonRequest();
    // The session the panel signs with has ended (a sign-out, a stop,
    // another certificate): the presentation ends as cancelled for that
    // reason, without a message. Nothing when not presenting.
    void sessionEnded(SignResult::Cancelled::Reason reason = SignResult::Cancelled::Reason::sessionEnded);
    bool isPresenting() const { return isPresenting_; }
    // Run after the user confirmed the change of certificate (the request has
    // then ended as cancelled).
    std::function<void()> onSwitchCertificate;

    // Sets every text in the current interface language.
    void applyTexts();

    // The panel window, made at its first use; each control's object name is
    // its field name.
    QWidget* window() const;
    // The open change-certificate sheet and abandonment message, if any.
    Alert* changeCertificateSheet() const { return changeSheet_; }
    Alert* abandonedAlert() const { return abandonedAlert_; }

    // State a caller can watch. Busy: a network step of this presentation runs.
    bool isBusy() const { return busy_; }
    bool isOTPStep() const { return otpStep_; }
    bool areAuthRequirementsLoaded() const { return authRequirementsLoaded_; }
    bool isStepUpRunning() const { return stepUp_ != nullptr; }

private:
    enum class StatusColor { error, information };

    // The values one signing attempt carries from the Sign press to its end.
    struct Attempt {
        quint64 presentation = 0;
        QString credentialID;
        QString hashBase64;
        QString hashOid;
        QString pin;
        QString code;
        std::optional<QString> challenge;
        QString signAlgo;
        bool pinOnly = false;
    };

    // Building (RestSignatureWindowController.cpp)
    void ensureViews();
    void buildViews();
    void showStatus(const QString& text, StatusColor color);
    void setStatusText(const QString& text, StatusColor color);
    void hideStatus();
    void fitPanelHeight();
    void showRequestDetails(const SignRequest& request);
    void resetForRequest();
    void loadSessionIdentity();
    // When the store did not answer at the presentation: reads it again;
    // true once a session's credential is known.
    bool readSessionAgain();
    // Why there is no session to sign with.
    QString noSessionText() const;
    void showRememberedUser();
    void updateHeader();
    void setOTPStep(bool on);
    void refreshSessionRow();
    void updateSignEnabled();
    void setBusy(bool busy);
    void finish(const SignResult& result);
    bool isCurrent(quint64 presentation) const { return isPresenting_ && presentation_ == presentation; }
    QLineEdit* visiblePinField() const;
    void setSymbol(QLabel* view, const QString& name, const QColor& tint, int size, bool fallBackToInfo);

    // Actions and observers
    void didTapSign();
    void didTapCancel();
    void didTapSendSMS();
    void didTapBack();
    void didTapCopyFingerprint();
    void didTapChangeCertificate();
    void didTapConfirmSignIn();
    void didTapStopWaiting();
    void pinFieldTyped();
    void fieldsChanged();
    void windowShouldClose();
    void escapePressed();
    QCoro::Task<> restoreCopyTitle(quint64 generation);

    // Authorisation and signing (RestSignatureWindowControllerSigning.cpp)
    SessionSecondFactor::Mode pinOnlyState() const;
    // None once loaded, or when the SMS path is to be taken without them;
    // else the status text of why no call can go now (the session is locked,
    // or the keyring that holds it does not answer): the PIN step stays.
    QCoro::Task<std::optional<QString>> loadAuthRequirements(quint64 presentation);
    QCoro::Task<> preload(quint64 presentation);
    QCoro::Task<> loadThenSign(quint64 presentation);
    void sign();
    QCoro::Task<> runSigning(Attempt attempt);
    void signingFailed(const Attempt& attempt, const std::exception& error);
    void sendSMS(const std::optional<QString>& notice);
    QCoro::Task<> runSendSMS(std::optional<QString> notice, quint64 presentation);
    void setOTPNotice(const std::optional<QString>& notice);
    void startOTPTimers();
    QCoro::Task<> runOTPTimer(quint64 timer);
    void otpTick();
    void stopOTPTimers();

    // Session step-up (RestSignatureWindowControllerStepUp.cpp)
    void beginStepUp();
    QCoro::Task<> runStepUp(std::shared_ptr<BrowserSignIn> signIn, QString email, QString credentialID,
                            quint64 presentation);
    void endStepUp(const BrowserSignIn* signIn, const std::optional<QString>& message, StatusColor color);

    platform::Clock& clock() const;
    RestService& service() const;

    Environment environment_;

    // The request and its presentation
    std::optional<SignRequest> signRequest_;
    Completion onComplete_;
    bool isPresenting_ = false;
    quint64 presentation_ = 0;
    QString sessionEmail_;
    QString credentialID_;
    bool sessionUnanswered_ = false;  // the store did not answer the last read of the session
    std::optional<QString> challenge_;
    bool usesSMS_ = true;
    bool otpStep_ = false;
    bool authRequirementsLoaded_ = false;
    std::optional<QDateTime> sessionValidUntil_;
    bool pinOnlyDisabled_ = false;
    bool staleOfferShown_ = false;
    bool stepUpExhausted_ = false;
    std::shared_ptr<BrowserSignIn> stepUp_;
    std::optional<QString> requesterName_;
    QDateTime requestedAt_;
    QString certName_;
    QString fingerprintHex_;
    QString hashName_;
    std::optional<platform::ActivationPolicy> savedActivationPolicy_;
    std::optional<QDateTime> otpExpiresAt_;
    std::optional<QDateTime> sendReenableAt_;
    std::optional<quint64> smsTimer_;
    quint64 timersStarted_ = 0;
    bool smsCountdownOwnsStatus_ = false;
    bool busy_ = false;
    quint64 copies_ = 0;

    // The window
    std::unique_ptr<QDialog> panel_;
    QVBoxLayout* panelStack_ = nullptr;
    certificatewindowstyle::BodyScroller* bodyScroller_ = nullptr;
    QVBoxLayout* mainStack_ = nullptr;
    QLabel* appIconView_ = nullptr;
    certificatewindowstyle::WrappingLabel* titleLabel_ = nullptr;
    certificatewindowstyle::WrappingLabel* subtitleLabel_ = nullptr;
    QFrame* certBox_ = nullptr;
    QLabel* certIconView_ = nullptr;
    certificatewindowstyle::ElidingLabel* certNameLabel_ = nullptr;
    certificatewindowstyle::ElidingLabel* certDetailLabel_ = nullptr;
    QPushButton* changeButton_ = nullptr;
    QWidget* fingerprintSection_ = nullptr;
    certificatewindowstyle::ElidingLabel* fingerprintTitle_ = nullptr;
    QLabel* fingerprintLabel_ = nullptr;
    QToolButton* copyButton_ = nullptr;
    QWidget* pinStack_ = nullptr;
    QLabel* pinLabel_ = nullptr;
    PinEntry* pin_ = nullptr;  // pinField, pinPlainField and pinRevealButton
    QLineEdit* pinField_ = nullptr;
    QLineEdit* pinPlainField_ = nullptr;
    QToolButton* pinRevealButton_ = nullptr;
    QWidget* sessionRow_ = nullptr;
    QLabel* sessionIcon_ = nullptr;
    QLabel* sessionLabel_ = nullptr;
    QPushButton* confirmSignInButton_ = nullptr;
    QPushButton* stopWaitingButton_ = nullptr;
    QWidget* otpStack_ = nullptr;
    QLabel* otpNoticeLabel_ = nullptr;
    QLabel* otpLabel_ = nullptr;
    QLineEdit* otpField_ = nullptr;
    QPushButton* sendSMSButton_ = nullptr;
    QWidget* pinDoneRow_ = nullptr;
    QLabel* pinDoneIcon_ = nullptr;
    QLabel* pinDoneLabel_ = nullptr;
    QToolButton* backButton_ = nullptr;
    certificatewindowstyle::WrappingLabel* statusLabel_ = nullptr;
    certificatewindowstyle::ElidingLabel* rememberedLabel_ = nullptr;
    certificatewindowstyle::Spinner* spinner_ = nullptr;
    QDialogButtonBox* buttonBox_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* signButton_ = nullptr;
    QPointer<Alert> changeSheet_;
    QPointer<Alert> abandonedAlert_;
};
