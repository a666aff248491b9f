#pragma once

#include <QBasicTimer>
#include <QDateTime>
#include <QDialog>
#include <QIcon>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QToolButton;
class QWidget;

namespace platform {
class Clock;
}

// What the two legacy windows (certificate import and signature) share: the
// text rules of their forms, the SMS cooldown, the PIN field pair with its
// reveal button, and their window.
namespace legacyform {

// The cooldown after an SMS code was requested, in seconds.
inline constexpr int smsCooldownSeconds = 60;

// Spaces and tabs trimmed from both ends; line breaks stay.
QString trimmedBlanks(const QString& text);

// Whole seconds left of the SMS cooldown, rounded up: 60, 59, ... 1, then 0.
// 0 without a last SMS. A clock set back never makes it longer than 60.
int smsCooldownRemaining(const std::optional<QDateTime>& lastSmsSentAt, const QDateTime& now);
// "sign.info.smsCooldown" with the number of seconds.
QString smsCooldownMessage(int seconds);

// User-perceived characters, as a person counts them.
int characterCount(const QString& text);
// The local check of a trimmed one-time code: the key of its error text, or
// none. Only the number of characters counts; letters pass.
std::optional<QString> otpCodeProblem(const QString& code);

// How a status line reads.
enum class Tone { error, notice, warning };
// The text in the tone's colour, plain, shown.
void showStatus(QLabel* label, const QString& text, Tone tone);

// A line of the form in a smaller, secondary colour.
void makeSecondary(QLabel* label);
// The heading of a form: bold and a little larger.
void makeHeading(QLabel* label);
// Every label shows its text as given, never as markup.
QLabel* plainLabel(const QString& objectName, QWidget* parent = nullptr);
QWidget* separator(QWidget* parent = nullptr);

// The reveal button's picture: an open eye to show the PIN, a crossed one to
// hide it; the desktop's icon when its theme has one.
QIcon revealIcon(bool revealed, const QWidget* onto);

// A floating alert with two buttons, shown without blocking (the agent keeps
// serving signing requests meanwhile). `answered` gets true for the first
// button only; it is not called when the alert is dismissed with
// dismissAlert(). The alert deletes itself.
QMessageBox* openConfirmation(QWidget* parent, const QString& title, const QString& message, const QString& confirm,
                              const QString& cancel, std::function<void(bool)> answered);
// Closes an alert without an answer.
void dismissAlert(QMessageBox* alert);

// The legacy windows' dialog: the close button and the Escape key ask the
// controller instead of closing; the Return key presses the default button.
class Dialog : public QDialog {
public:
    Dialog() = default;
    std::function<void()> onCloseRequest;
    std::function<void()> onEscape;

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
};

// The PIN as two fields, a hidden one and a plain one, with a reveal button
// beside them. A PIN filled from the remembered credentials may not be
// revealed until the user has emptied the field and typed another.
class PinEntry : public QObject {
public:
    PinEntry(QLineEdit* hiddenField, QLineEdit* plainField, QToolButton* revealButton, QObject* parent);

    QLineEdit* visibleField() const;
    // The visible field's text, spaces and tabs trimmed.
    QString pin() const;
    bool isRevealed() const { return revealed_; }
    bool isAutofilled() const { return autofilled_; }

    // Both fields get the text; `autofilled` marks a remembered PIN.
    void setPin(const QString& pin, bool autofilled);
    // The hidden field shown, the reveal button hidden with the open eye.
    void conceal();
    void setEnabled(bool enabled);
    void typed();
    void toggleReveal();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showPlainMenu(QLineEdit* field, const QPoint& position);

    QLineEdit* hidden_;
    QLineEdit* plain_;
    QToolButton* reveal_;
    bool revealed_ = false;
    bool autofilled_ = false;
};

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

// The small busy indicator of a form: turning spokes, shown while a request
// is in flight. It only turns while visible.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QBasicTimer timer_;
    int step_ = 0;
};

// The SMS cooldown of one window: after a code was requested, Send SMS
// stays disabled for 60 s, and while the countdown notice holds the status
// line it is rewritten every second. Each window class keeps its own time of
// the last SMS.
class SmsCooldown {
public:
    // `relayout` refits the window after the status line went away.
    SmsCooldown(platform::Clock& clock, std::optional<QDateTime>& lastSmsSentAt, QLabel* statusLabel,
                QAbstractButton* sendButton, std::function<void()> relayout);

    int remaining() const;
    // A code went out now.
    void recordSent();
    // Disables Send SMS and counts down; the end enables it again, even while
    // a request runs.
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
    SecondTicker ticker_;
    bool noticeShown_ = false;
};

// The controls both legacy forms have, each named after its field, with
// their own texts set by setTexts(). The windows lay them out.
struct Form {
    // The names of the rows that differ between the two windows.
    Form(QObject* owner, const char* pinRowName, const char* smsRowName, const char* defaultButtonName, int pinSpacing);

    // Labels, placeholders and Send SMS in the interface language.
    void setTexts();
    // The trimmed CNP.
    QString cnp() const;
    // The key of "error.enterCnp" or "error.enterPin" when the trimmed CNP or
    // PIN is empty, in that order.
    std::optional<QString> credentialsProblem() const;

    QLabel* userLabel;
    QLineEdit* usernameField;
    QLabel* pinLabel;
    QWidget* pinRow;
    QLineEdit* pinField;
    QLineEdit* pinPlainField;
    QToolButton* pinRevealButton;
    PinEntry* pin;
    QWidget* smsRow;
    QPushButton* sendSMSButton;
    QLabel* phoneLabel;
    QLabel* otpLabel;
    QLineEdit* otpField;
    QLabel* statusLabel;
    // The spinner at the leading edge, the default and cancel buttons where the desktop puts them.
    QWidget* buttonRow;
    Spinner* spinner;
    QPushButton* defaultButton;
    QPushButton* cancelButton;
};

// Has the service send an SMS code to the user: the credentials are checked,
// the phone number read and a code valid for 60 minutes requested. Returns
// the phone number as the service shows it.
QCoro::Task<QString> sendSmsCode(QString cnp, QString pin);

// Centres the window on its screen.
void centre(QWidget* window);

}  // namespace legacyform
