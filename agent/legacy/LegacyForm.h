#pragma once

#include "agent/windows/CertificateWindowStyle.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class PinEntry;
class QAbstractButton;
class QLabel;
class QLineEdit;
class Alert;
class QPushButton;
class QToolButton;
class QWidget;

namespace platform {
class Clock;
}

// What the two legacy windows (certificate import and signature) share on top
// of the certificate windows' style: the SMS cooldown, the form's common
// controls and checks, the SMS request, and their window.
namespace legacyform {

// The cooldown after an SMS code was requested, in seconds.
inline constexpr int smsCooldownSeconds = 60;

// Whole seconds left of the SMS cooldown, rounded up: 60, 59, ... 1, then 0.
// 0 without a last SMS. A clock set back never makes it longer than 60.
int smsCooldownRemaining(const std::optional<QDateTime>& lastSmsSentAt, const QDateTime& now);
// "sign.info.smsCooldown" with the number of seconds.
QString smsCooldownMessage(int seconds);

// The local check of a trimmed one-time code: the key of its error text, or
// none. Only the number of characters counts; letters pass.
std::optional<QString> otpCodeProblem(const QString& code);

// Opens the warning that asks before a choice takes effect: `confirmed` gets
// true for the first button only. See openCertificateImportAlert.
Alert* openConfirmation(QWidget* parent, const QString& title, const QString& message, const QString& confirm,
                              const QString& cancel, std::function<void(bool)> confirmed);
// Closes an alert without an answer.
void dismissAlert(Alert* alert);

// The controls both legacy forms have, each named after its field, with
// their own texts set by setTexts(). The windows lay them out.
class Form {
public:
    // The controls are made in `window`; the names are those of the rows that
    // differ between the two windows.
    Form(QWidget* window, QObject* owner, const char* pinRowName, const char* smsRowName, const char* defaultButtonName,
         int pinSpacing, int statusLines);

    // Labels, placeholders and Send SMS in the interface language.
    void setTexts();
    // The trimmed CNP.
    QString cnp() const;
    // The visible PIN field's text, spaces and tabs trimmed.
    QString pin() const;
    // The key of "error.enterCnp" or "error.enterPin" when the trimmed CNP or
    // PIN is empty, in that order.
    std::optional<QString> credentialsProblem() const;

    // Both PIN fields; a remembered PIN (`autofilled`) may not be revealed
    // until the user has emptied the field and typed another.
    void setPin(const QString& pin, bool autofilled);
    bool isPinAutofilled() const { return pinAutofilled_; }
    // The hiding field again, the eye hidden.
    void concealPin();
    // Empties both PIN fields and the code, for a window that hides.
    void forgetSecrets();
    void setPinEnabled(bool enabled);

    QLabel* userLabel;
    QLineEdit* usernameField;
    QLabel* pinLabel;
    QWidget* pinRow;
    PinEntry* pinEntry;
    QLineEdit* pinField;
    QLineEdit* pinPlainField;
    QToolButton* pinRevealButton;
    QWidget* smsRow;
    QPushButton* sendSMSButton;
    QLabel* phoneLabel;
    QLabel* otpLabel;
    QLineEdit* otpField;
    QLabel* statusLabel;
    // The status line's area, as many lines tall as the text up to the
    // window's limit, then scrolling; it goes in the layout.
    QWidget* statusArea;
    // The spinner at the leading edge, the default and cancel buttons where the desktop puts them.
    QWidget* buttonRow;
    certificatewindowstyle::Spinner* spinner;
    QPushButton* defaultButton;
    QPushButton* cancelButton;

private:
    void pinTyped();

    bool pinAutofilled_ = false;
};

// Has the service send an SMS code to the user: the credentials are checked,
// the phone number read and a code valid for 60 minutes requested. Returns
// the phone number as the service shows it.
QCoro::Task<QString> sendSmsCode(QString cnp, QString pin);

// Counts a window's requests in flight, also those of a showing or a
// presentation that has ended; a request holds its scope until it ends, even
// when the window is gone by then.
class RequestCounter {
public:
    class Scope {
    public:
        explicit Scope(std::shared_ptr<int> count) : count_(std::move(count)) { ++*count_; }
        ~Scope() { --*count_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<int> count_;
    };

    Scope track() const { return Scope(count_); }
    int count() const { return *count_; }

private:
    std::shared_ptr<int> count_ = std::make_shared<int>(0);
};

// The request sequences (an SMS, an import, a signature) of one window: those
// started from the form on screen and all of them, those of a form shown
// earlier included. A form shown while an earlier form's sequence runs starts
// none of its own before that one has ended.
class Sequences {
public:
    void begin() {
        ++own_;
        ++all_;
    }
    // A sequence ended; `own` when it was started from the form on screen.
    void end(bool own) {
        if (own && own_ > 0) --own_;
        if (all_ > 0) --all_;
    }
    // Another form is on screen: what runs now belongs to an earlier one.
    void newForm() { own_ = 0; }
    bool ownRunning() const { return own_ > 0; }
    bool anyRunning() const { return all_ > 0; }
    bool earlierRunning() const { return all_ > own_; }

private:
    int own_ = 0;
    int all_ = 0;
};

// A repeating one-second tick measured by the clock, so a test clock can
// run a whole cooldown at once. Stopping, restarting or destroying the
// ticker ends the earlier run before its next tick.
class SecondTicker {
public:
    explicit SecondTicker(platform::Clock& clock);
    ~SecondTicker();
    SecondTicker(const SecondTicker&) = delete;
    SecondTicker& operator=(const SecondTicker&) = delete;

    void start(std::function<void()> tick);
    void stop();
    bool isRunning() const { return state_->running; }

private:
    struct State {
        quint64 run = 0;
        bool running = false;
        std::function<void()> tick;
    };
    static QCoro::Task<> loop(platform::Clock* clock, std::weak_ptr<State> state, quint64 run);

    platform::Clock& clock_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The SMS cooldown of one window: after a code was requested, Send SMS
// stays disabled for 60 s, and while the countdown notice holds the status
// line it is rewritten every second. Each window class keeps its own time of
// the last SMS.
class SmsCooldown {
public:
    // `relayout` refits the window after the status line went away;
    // `mayOffer` says whether Send SMS may come back when the cooldown ends.
    SmsCooldown(platform::Clock& clock, std::optional<QDateTime>& lastSmsSentAt, QLabel* statusLabel,
                QAbstractButton* sendButton, std::function<void()> relayout, std::function<bool()> mayOffer);

    int remaining() const;
    // A code went out now.
    void recordSent();
    // Disables Send SMS and counts down; the end enables it again, even while
    // a request of the form on screen runs, when `mayOffer` agrees.
    void start();
    void stop();
    bool isRunning() const { return ticker_.isRunning(); }

    // The countdown takes the status line, in green.
    void showNotice();
    // Another text took the status line: the countdown leaves it alone.
    void releaseStatus() { noticeShown_ = false; }
    bool isNoticeShown() const { return noticeShown_; }

private:
    void tick();

    platform::Clock& clock_;
    std::optional<QDateTime>& lastSmsSentAt_;
    QLabel* status_;
    QAbstractButton* send_;
    std::function<void()> relayout_;
    std::function<bool()> mayOffer_;
    SecondTicker ticker_;
    bool noticeShown_ = false;
};

}  // namespace legacyform
