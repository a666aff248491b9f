#include "agent/legacy/LegacyForm.h"

#include "agent/foundation/Localizer.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/legacy/SoapService.h"
#include "platform/clock/Clock.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <algorithm>

namespace legacyform {
namespace {

bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

const QColor errorColor(0xc0, 0x1c, 0x28);
const QColor noticeColor(0x1f, 0x8a, 0x4c);
const QColor warningColor(0xc6, 0x46, 0x00);

const char* const dismissedProperty = "korvalithDismissed";

// An eye drawn with the text colour, crossed out when `crossed`.
QPixmap drawnEye(int size, bool crossed, const QColor& color) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal unit = size / 16.0;
    QPen pen(color, 1.3 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    QPainterPath outline;
    outline.moveTo(1.5 * unit, 8 * unit);
    outline.quadTo(8 * unit, 0.5 * unit, 14.5 * unit, 8 * unit);
    outline.quadTo(8 * unit, 15.5 * unit, 1.5 * unit, 8 * unit);
    painter.drawPath(outline);
    painter.setBrush(color);
    painter.drawEllipse(QPointF(8 * unit, 8 * unit), 2.2 * unit, 2.2 * unit);
    if (crossed) painter.drawLine(QPointF(2.5 * unit, 13.5 * unit), QPointF(13.5 * unit, 2.5 * unit));
    return pixmap;
}

}  // namespace

QString trimmedBlanks(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

int smsCooldownRemaining(const std::optional<QDateTime>& lastSmsSentAt, const QDateTime& now) {
    if (!lastSmsSentAt) return 0;
    const qint64 left = qint64(smsCooldownSeconds) * 1000 - lastSmsSentAt->msecsTo(now);
    if (left <= 0) return 0;
    return int(std::min<qint64>((left + 999) / 1000, smsCooldownSeconds));
}

QString smsCooldownMessage(int seconds) {
    return formatText(L(QStringLiteral("sign.info.smsCooldown")), {QString::number(seconds)});
}

int characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

std::optional<QString> otpCodeProblem(const QString& code) {
    if (code.isEmpty()) return QStringLiteral("error.enterOtp");
    if (characterCount(code) != 6) return QStringLiteral("error.otpSixDigits");
    return std::nullopt;
}

void showStatus(QLabel* label, const QString& text, Tone tone) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText,
                     tone == Tone::error ? errorColor : tone == Tone::notice ? noticeColor : warningColor);
    label->setPalette(palette);
    label->setText(text);
    label->show();
}

void makeSecondary(QLabel* label) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
}

void makeHeading(QLabel* label) {
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    label->setFont(font);
}

QLabel* plainLabel(const QString& objectName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QWidget* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QIcon revealIcon(bool revealed, const QWidget* onto) {
    const QIcon themed = QIcon::fromTheme(revealed ? QStringLiteral("view-conceal-symbolic")
                                                   : QStringLiteral("view-reveal-symbolic"));
    if (!themed.isNull()) return themed;
    QIcon drawn;
    const QColor color = onto->palette().color(QPalette::ButtonText);
    for (int size : {16, 24, 32, 48, 64}) drawn.addPixmap(drawnEye(size, revealed, color));
    return drawn;
}

QMessageBox* openConfirmation(QWidget* parent, const QString& title, const QString& message, const QString& confirm,
                              const QString& cancel, std::function<void(bool)> answered) {
    auto* alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
    alert->setObjectName(QStringLiteral("confirmation"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setTextFormat(Qt::PlainText);
    alert->setInformativeText(message);
    if (auto* heading = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        QFont font = heading->font();
        font.setBold(true);
        heading->setFont(font);
    }
    if (auto* body = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        body->setTextFormat(Qt::PlainText);
        // Wide enough that a paragraph reads as one, not as a column of words.
        body->setMinimumWidth(body->fontMetrics().averageCharWidth() * 52);
    }
    QPushButton* confirmButton = alert->addButton(confirm, QMessageBox::AcceptRole);
    QPushButton* cancelButton = alert->addButton(cancel, QMessageBox::RejectRole);
    confirmButton->setObjectName(QStringLiteral("confirmButton"));
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    alert->setDefaultButton(confirmButton);
    alert->setEscapeButton(cancelButton);
    QObject::connect(alert, &QMessageBox::finished, alert, [alert, confirmButton, answered = std::move(answered)] {
        if (alert->property(dismissedProperty).toBool()) return;
        answered(alert->clickedButton() == confirmButton);
    });
    alert->open();
    return alert;
}

void dismissAlert(QMessageBox* alert) {
    if (!alert) return;
    alert->setProperty(dismissedProperty, true);
    alert->close();
}

void Dialog::reject() {
    if (onEscape) onEscape();
}

void Dialog::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (onCloseRequest) onCloseRequest();
}

PinEntry::PinEntry(QLineEdit* hiddenField, QLineEdit* plainField, QToolButton* revealButton, QObject* parent)
    : QObject(parent), hidden_(hiddenField), plain_(plainField), reveal_(revealButton) {
    hidden_->setEchoMode(QLineEdit::Password);
    for (QLineEdit* field : {hidden_, plain_}) {
        // No Undo in a PIN field: an earlier PIN never comes back.
        field->installEventFilter(this);
        field->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(field, &QWidget::customContextMenuRequested, this,
                [this, field](const QPoint& position) { showPlainMenu(field, position); });
        connect(field, &QLineEdit::textEdited, this, [this] { typed(); });
    }
    reveal_->setAutoRaise(true);
    reveal_->setFocusPolicy(Qt::TabFocus);
    connect(reveal_, &QToolButton::clicked, this, [this] { toggleReveal(); });
    conceal();
}

QLineEdit* PinEntry::visibleField() const { return revealed_ ? plain_ : hidden_; }

QString PinEntry::pin() const { return trimmedBlanks(visibleField()->text()); }

void PinEntry::setPin(const QString& pin, bool autofilled) {
    hidden_->setText(pin);
    plain_->setText(pin);
    autofilled_ = autofilled;
    if (autofilled_) reveal_->hide();
}

void PinEntry::conceal() {
    revealed_ = false;
    hidden_->show();
    plain_->hide();
    reveal_->hide();
    reveal_->setIcon(revealIcon(false, reveal_));
}

void PinEntry::setEnabled(bool enabled) {
    hidden_->setEnabled(enabled);
    plain_->setEnabled(enabled);
    reveal_->setEnabled(enabled);
}

void PinEntry::typed() {
    const QString typedPin = pin();
    if (typedPin.isEmpty()) autofilled_ = false;
    reveal_->setVisible(!autofilled_ && !typedPin.isEmpty());
}

void PinEntry::toggleReveal() {
    QLineEdit* leaving = visibleField();
    revealed_ = !revealed_;
    reveal_->setIcon(revealIcon(revealed_, reveal_));
    QLineEdit* shown = visibleField();
    shown->setText(leaving->text());
    leaving->hide();
    shown->show();
    shown->setFocus();
}

bool PinEntry::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo)) {
            event->accept();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void PinEntry::showPlainMenu(QLineEdit* field, const QPoint& position) {
    QMenu* menu = field->createStandardContextMenu();
    for (QAction* action : menu->actions())
        if (action->objectName() == QLatin1String("edit-undo") || action->objectName() == QLatin1String("edit-redo"))
            menu->removeAction(action);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(field->mapToGlobal(position));
}

SecondTicker::SecondTicker(platform::Clock& clock) : clock_(clock) {}

SecondTicker::~SecondTicker() { stop(); }

void SecondTicker::start(std::function<void()> tick) {
    stop();
    state_->tick = std::move(tick);
    state_->running = true;
    loop(&clock_, state_, state_->run);  // runs on by itself until stopped
}

void SecondTicker::stop() {
    ++state_->run;
    state_->running = false;
    state_->tick = nullptr;
}

QCoro::Task<> SecondTicker::loop(platform::Clock* clock, std::weak_ptr<State> weak, quint64 run) {
    for (;;) {
        co_await clock->sleep(std::chrono::seconds(1));
        const std::shared_ptr<State> state = weak.lock();
        if (!state || state->run != run) co_return;
        const std::function<void()> tick = state->tick;  // the tick may stop or restart the ticker
        tick();
        if (state->run != run) co_return;
    }
}

SmsCooldown::SmsCooldown(platform::Clock& clock, std::optional<QDateTime>& lastSmsSentAt, QLabel* statusLabel,
                         QAbstractButton* sendButton, std::function<void()> relayout)
    : clock_(clock), lastSmsSentAt_(lastSmsSentAt), status_(statusLabel), send_(sendButton),
      relayout_(std::move(relayout)), ticker_(clock) {}

int SmsCooldown::remaining() const { return smsCooldownRemaining(lastSmsSentAt_, clock_.now()); }

void SmsCooldown::recordSent() { lastSmsSentAt_ = clock_.now(); }

void SmsCooldown::start() {
    send_->setEnabled(false);
    ticker_.start([this] { tick(); });
}

void SmsCooldown::stop() { ticker_.stop(); }

void SmsCooldown::showNotice() {
    showStatus(status_, smsCooldownMessage(remaining()), Tone::notice);
    noticeShown_ = true;
}

void SmsCooldown::tick() {
    const int left = remaining();
    if (left <= 0) {
        ticker_.stop();
        send_->setEnabled(true);
        if (noticeShown_) {
            noticeShown_ = false;
            status_->hide();
            relayout_();
        }
        return;
    }
    if (noticeShown_) status_->setText(smsCooldownMessage(left));
}

namespace {
constexpr int spokes = 12;
}

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Spinner::sizeHint() const {
    const int side = fontMetrics().height();
    return {side, side};
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    QColor color = palette().color(QPalette::WindowText);
    for (int spoke = 0; spoke < spokes; ++spoke) {
        // The newest spoke is the darkest; the others fade behind it.
        const int age = (step_ - spoke + spokes) % spokes;
        color.setAlphaF(1.0 - 0.75 * age / (spokes - 1));
        painter.setPen(QPen(color, side / 9.0, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.44));
        painter.rotate(360.0 / spokes);
    }
}

void Spinner::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_.timerId()) return QWidget::timerEvent(event);
    step_ = (step_ + 1) % spokes;
    update();
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start(80, this);
}

void Spinner::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

namespace {

template <typename T>
T* named(T* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QHBoxLayout* row(QWidget* container, int spacing) {
    auto* layout = new QHBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

Form::Form(QObject* owner, const char* pinRowName, const char* smsRowName, const char* defaultButtonName,
           int pinSpacing) {
    userLabel = plainLabel(QStringLiteral("userLabel"));
    usernameField = named(new QLineEdit, "usernameField");
    userLabel->setBuddy(usernameField);

    pinLabel = plainLabel(QStringLiteral("pinLabel"));
    pinRow = named(new QWidget, pinRowName);
    pinField = named(new QLineEdit, "pinField");
    pinPlainField = named(new QLineEdit, "pinPlainField");
    pinRevealButton = named(new QToolButton, "pinRevealButton");
    QHBoxLayout* pins = row(pinRow, pinSpacing);
    pins->addWidget(pinField, 1);
    pins->addWidget(pinPlainField, 1);
    pins->addWidget(pinRevealButton);
    pin = new PinEntry(pinField, pinPlainField, pinRevealButton, owner);
    pinLabel->setBuddy(pinField);

    smsRow = named(new QWidget, smsRowName);
    sendSMSButton = named(new QPushButton, "sendSMSButton");
    sendSMSButton->setAutoDefault(false);
    phoneLabel = plainLabel(QStringLiteral("phoneLabel"));
    makeSecondary(phoneLabel);
    phoneLabel->hide();
    QHBoxLayout* sms = row(smsRow, 8);
    sms->addWidget(sendSMSButton);
    sms->addWidget(phoneLabel);
    sms->addStretch(1);

    otpLabel = plainLabel(QStringLiteral("otpLabel"));
    otpField = named(new QLineEdit, "otpField");
    otpField->setFixedWidth(140);
    otpLabel->setBuddy(otpField);

    statusLabel = plainLabel(QStringLiteral("statusLabel"));
    statusLabel->setWordWrap(true);
    statusLabel->hide();

    buttonRow = named(new QWidget, "buttonRow");
    spinner = named(new Spinner, "spinner");
    spinner->hide();
    defaultButton = named(new QPushButton, defaultButtonName);
    defaultButton->setDefault(true);
    cancelButton = named(new QPushButton, "cancelButton");
    cancelButton->setAutoDefault(false);
    auto* box = new QDialogButtonBox;
    box->addButton(defaultButton, QDialogButtonBox::AcceptRole);
    box->addButton(cancelButton, QDialogButtonBox::RejectRole);
    QHBoxLayout* buttons = row(buttonRow, 6);
    buttons->addWidget(spinner, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    buttons->addWidget(box);
}

void Form::setTexts() {
    userLabel->setText(L(QStringLiteral("field.username.label")));
    usernameField->setPlaceholderText(L(QStringLiteral("field.username.placeholder")));
    pinLabel->setText(L(QStringLiteral("field.pin.label")));
    pinField->setPlaceholderText(L(QStringLiteral("field.pin.placeholder")));
    pinPlainField->setPlaceholderText(L(QStringLiteral("field.pin.placeholder")));
    otpLabel->setText(L(QStringLiteral("field.otp.label")));
    otpField->setPlaceholderText(L(QStringLiteral("field.otp.placeholder")));
    sendSMSButton->setText(L(QStringLiteral("sign.button.sendSMS")));
}

QString Form::cnp() const { return trimmedBlanks(usernameField->text()); }

std::optional<QString> Form::credentialsProblem() const {
    if (cnp().isEmpty()) return QStringLiteral("error.enterCnp");
    if (pin->pin().isEmpty()) return QStringLiteral("error.enterPin");
    return std::nullopt;
}

QCoro::Task<QString> sendSmsCode(QString cnp, QString pin) {
    co_await SoapService::validateCredentials(cnp, pin);
    const QString phoneNumber = co_await SoapService::getPhoneNumber(cnp, pin);
    co_await SoapService::requestOtpCode(cnp, pin, 60);
    co_return phoneNumber;
}

void centre(QWidget* window) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect available = screen->availableGeometry();
    window->move(available.center() - QPoint(window->width() / 2, window->height() / 2));
}

}  // namespace legacyform
