/*
 * Builds the welcome dialog on first use and shows it again on later calls. window() and show()
 * both go through buildWindow, which creates the Window dialog and its widgets once. setTexts
 * refills every label from the localizer, choosing the tray or no-tray wording each time it runs.
 * The OK button, Escape and the close box all end in didTapOK, which stores the "don't show"
 * choice when it is ticked and only hides the dialog. popUpMenu holds a menu back until the dialog
 * is exposed, using a one-shot ExposeWatch filter whose QPointer the controller keeps so that a
 * newer request can replace it.
 */
#include "agent/core/WelcomeWindowController.h"

#include "agent/core/HelperBootstrap.h"
#include "agent/core/MenuBarIllustrationView.h"
#include "agent/foundation/Localizer.h"
#include "agent/windows/WindowFit.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "platform/settings/Preferences.h"
#include "platform/tray/SystemTray.h"
#include "platform/urlopener/UrlOpener.h"
#include "platform/windows/WindowLevel.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <functional>

// The window asks its controller before it goes: closing only hides it.
class WelcomeWindowController::Window final : public QDialog {
public:
    explicit Window(std::function<void()> dismiss) : dismiss_(std::move(dismiss)) {}

    // Escape and the other reject paths go to the controller instead of QDialog's own hide, so the
    // "don't show" choice is saved on every way out.
    void reject() override { dismiss_(); }

protected:
    // Ignoring the event stops Qt from closing the dialog itself; dismiss_ hides it, and the
    // widgets stay alive for the next show().
    void closeEvent(QCloseEvent* event) override {
        dismiss_();
        event->ignore();
    }

private:
    std::function<void()> dismiss_;
};

namespace {

// Sizes are given against a 13-point system font and follow the desktop's.
QFont scaledFont(const QFont& base, qreal size, bool bold) {
    QFont font = base;
    // Worked: on a 13-point desktop, size 11 gives 11 points; on a 10-point desktop, 10 × 11 / 13
    // ≈ 8.46, which is raised to the 8.5-point floor.
    font.setPointSizeF(std::max(8.5, base.pointSizeF() * size / 13.0));
    font.setBold(bold);
    return font;
}

QFrame* separator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setFixedWidth(WelcomeWindowController::contentWidth);
    return line;
}

QLabel* wrappingLabel(const QString& objectName, const QFont& font) {
    auto* label = new QLabel;
    label->setObjectName(objectName);
    // Plain text keeps localized strings from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    label->setFixedWidth(WelcomeWindowController::contentWidth);
    return label;
}

// Calls `then` once, on the turn after `window` is first exposed, unless it
// is gone by then.
class ExposeWatch final : public QObject {
public:
    // Parenting to the window deletes the watch together with the window if the window goes first,
    // and the controller's QPointer then reads null.
    ExposeWatch(QWindow* window, std::function<void()> then) : QObject(window), then_(std::move(then)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = static_cast<QWindow*>(watched);
        // An Expose event also comes when a window is hidden, so only one that leaves the window
        // exposed counts.
        if (event->type() == QEvent::Expose && window->isExposed()) {
            window->removeEventFilter(this);
            // The filter is removed first so `then_` runs once; the zero delay defers it to the
            // next event-loop turn, and the window as context drops the call if the window is
            // destroyed before then.
            QTimer::singleShot(0, window, std::move(then_));
            deleteLater();
        }
        // Returning false lets the window handle its own expose as usual.
        return false;
    }

private:
    std::function<void()> then_;
};

}  // namespace

WelcomeWindowController::WelcomeWindowController(Environment environment) : environment_(environment) {}

QDialog* WelcomeWindowController::window() const {
    // Building here is a cached lazy step, so the const accessor casts away const to do it.
    const_cast<WelcomeWindowController*>(this)->buildWindow();
    return win_;
}

// Built when first needed: an agent whose user never sees the window does
// not carry it (nor the fonts it loads).
void WelcomeWindowController::buildWindow() {
    // Idempotent while the dialog lives; if the dialog is ever deleted, the QPointer reads null
    // and a new one is built.
    if (win_) return;
    // The lambda captures `this`; the controller deletes the window in its destructor, so the
    // window never outlives it.
    win_ = new Window([this] { didTapOK(); });
    win_->setObjectName(QStringLiteral("welcomeWindow"));
    win_->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    win_->setModal(false);
    // 420 is only a starting height; fitWindow sets the real fixed size on each show().
    win_->resize(windowWidth, 420);
    buildContent();
}

WelcomeWindowController::~WelcomeWindowController() { delete win_; }

platform::ServiceManagement& WelcomeWindowController::serviceManagement() const {
    return environment_.serviceManagement ? *environment_.serviceManagement : platform::ServiceManagement::system();
}

bool WelcomeWindowController::loginItemEnabled() const { return startsAtLogin(serviceManagement()); }

void WelcomeWindowController::buildContent() {
    // The dialog's own font is the base, so scaledFont follows the desktop's size.
    const QFont base = win_->font();
    headingLabel_ = wrappingLabel(QStringLiteral("headingLabel"), scaledFont(base, 15, true));
    bodyLabel_ = wrappingLabel(QStringLiteral("bodyLabel"), scaledFont(base, 11, false));
    trayHowToLabel_ = wrappingLabel(QStringLiteral("trayHowToLabel"), scaledFont(base, 11, false));
    // The secondary label colour: the text colour, lighter against the window.
    QPalette secondary = bodyLabel_->palette();
    QColor text = secondary.color(QPalette::WindowText);
    text.setAlphaF(0.78f);
    secondary.setColor(QPalette::WindowText, text);
    bodyLabel_->setPalette(secondary);
    trayHowToLabel_->setPalette(secondary);

    illustration_ = new MenuBarIllustrationView;

    startAtLoginCheckbox_ = new QCheckBox;
    startAtLoginCheckbox_->setObjectName(QStringLiteral("startAtLoginCheckbox"));
    // clicked fires only on user action, not on setChecked, so show() and the resync in
    // didToggleStartAtLogin do not come back here.
    connect(startAtLoginCheckbox_, &QCheckBox::clicked, this, &WelcomeWindowController::didToggleStartAtLogin);
    dontShowCheckbox_ = new QCheckBox;
    dontShowCheckbox_->setObjectName(QStringLiteral("dontShowCheckbox"));
    okButton_ = new QPushButton;
    okButton_->setObjectName(QStringLiteral("okButton"));
    okButton_->setDefault(true);
    connect(okButton_, &QPushButton::clicked, this, &WelcomeWindowController::didTapOK);

    auto* buttonRow = new QWidget;
    buttonRow->setObjectName(QStringLiteral("buttonRow"));
    buttonRow->setFixedWidth(contentWidth);
    auto* rowLayout = new QHBoxLayout(buttonRow);
    // Zero margins keep the button row aligned with the labels at contentWidth.
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->addWidget(dontShowCheckbox_, 0, Qt::AlignVCenter);
    rowLayout->addStretch(1);
    rowLayout->addWidget(okButton_, 0, Qt::AlignVCenter);

    // The rows above the buttons scroll when the screen is too short for them.
    windowStack_ = new QVBoxLayout(win_);
    // Worked: 24 + 460 (contentWidth) + 24 = 508, which is windowWidth.
    windowStack_->setContentsMargins(24, 20, 24, 18);
    windowStack_->setSpacing(10);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("mainStackView"));
    mainStack_ = new QVBoxLayout(body);
    mainStack_->setContentsMargins(0, 0, 0, 0);
    mainStack_->setSpacing(10);
    mainStack_->addWidget(headingLabel_);
    mainStack_->addWidget(bodyLabel_);
    mainStack_->addWidget(trayHowToLabel_);
    mainStack_->addWidget(separator());
    mainStack_->addWidget(illustration_);
    mainStack_->addWidget(separator());
    mainStack_->addWidget(startAtLoginCheckbox_);
    bodyScroller_ = new certificatewindowstyle::BodyScroller(body);
    windowStack_->addWidget(bodyScroller_);
    // The button row sits outside the scroller, so OK stays reachable however short the screen is.
    windowStack_->addWidget(buttonRow);
    // The trailing stretch takes any spare height, so the rows stay at the top.
    windowStack_->addStretch(1);
    // Filled here as well, so that window() returns a dialog with text even before show().
    setTexts();
}

void WelcomeWindowController::setTexts() {
    // Tray availability is read again on each call, so the wording follows a tray that appears or
    // disappears between shows.
    const bool tray = (environment_.tray ? *environment_.tray : platform::SystemTray::system()).isAvailable();
    win_->setWindowTitle(L(QStringLiteral("welcome.window.title")));
    headingLabel_->setText(L(tray ? QStringLiteral("welcome.heading") : QStringLiteral("welcome.noTray.heading")));
    bodyLabel_->setText(L(tray ? QStringLiteral("welcome.body") : QStringLiteral("welcome.noTray.body")));
    trayHowToLabel_->setText(L(QStringLiteral("welcome.noTray.howTo")));
    trayHowToLabel_->setVisible(!tray);
    dontShowCheckbox_->setText(L(QStringLiteral("welcome.checkbox.dontShowAgain")));
    startAtLoginCheckbox_->setText(L(QStringLiteral("menu.startAtLogin")));
    okButton_->setText(L(QStringLiteral("welcome.button.gotIt")));
    illustration_->setTrayAvailable(tray);
}

void WelcomeWindowController::fitWindow() {
    const int height = certificatewindowstyle::fittedHeight(win_, windowStack_, bodyScroller_, windowWidth);
    // With no positive fitted height, the current size is left unchanged.
    if (height <= 0) return;
    // Rows that scroll keep their width beside the scroll bar.
    const bool scrolls = bodyScroller_->heightLimit() != QWIDGETSIZE_MAX;
    // Worked: if the scroll bar's size hint is 15 pixels wide, a scrolling window becomes 523
    // pixels wide instead of 508.
    win_->setFixedSize(windowWidth + (scrolls ? bodyScroller_->verticalScrollBar()->sizeHint().width() : 0), height);
    certificatewindowstyle::keepOnScreen(win_);
}

void WelcomeWindowController::show() {
    buildWindow();
    setTexts();
    dontShowCheckbox_->setChecked(false);
    // The login item's state is read from the system each time rather than remembered.
    startAtLoginCheckbox_->setChecked(loginItemEnabled());
    fitWindow();
    // A dialog that has never been shown may have no screen yet, so the primary screen is used
    // instead.
    if (QScreen* screen = win_->screen() ? win_->screen() : QGuiApplication::primaryScreen()) {
        // frameGeometry includes the title bar, so the whole framed window is centred.
        QRect frame = win_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        win_->move(frame.topLeft());
    }
    okButton_->setFocus();
    platform::bringToFront(win_);
}

void WelcomeWindowController::showIfNeeded() {
    // A missing key counts as false, so the window is shown until the user opts out.
    if (platform::preferences()->value(suppressWelcomeKey, false).toBool()) return;
    show();
}

void WelcomeWindowController::popUpMenu(QMenu* menu) {
    buildWindow();
    // Only the latest request survives: an earlier pending watch is deleted, and deleting a null
    // QPointer does nothing.
    delete exposeWatch_;
    const QPointer<QMenu> shown = menu;
    const auto popUp = [this, shown] {
        // By the time this runs, the menu may have been deleted or the dialog hidden; in either
        // case nothing opens.
        if (!shown || !win_->isVisible()) return;
        // The window it belongs to; without one Wayland has nowhere to put it.
        shown->createWinId();
        shown->windowHandle()->setTransientParent(win_->windowHandle());
        // Worked: with a 24-pixel heading and spacing 10, the menu opens 34 pixels below the
        // heading's top-left corner.
        shown->popup(headingLabel_->mapToGlobal(QPoint(0, headingLabel_->height() + mainStack_->spacing())));
    };
    QWindow* window = win_->windowHandle();
    // A dialog with no native window (never shown) gets neither an immediate popup nor a watch, so
    // the menu does not open.
    if (window && window->isExposed()) popUp();
    else if (window) exposeWatch_ = new ExposeWatch(window, popUp);
}

void WelcomeWindowController::didTapOK() {
    if (dontShowCheckbox_->isChecked()) {
        const auto preferences = platform::preferences();
        preferences->setValue(suppressWelcomeKey, true);
        // sync writes the choice at once rather than waiting for QSettings to flush it later.
        preferences->sync();
    }
    win_->hide();
}

void WelcomeWindowController::didToggleStartAtLogin(bool checked) {
    // When switchStartAtLogin returns false, the checkbox is set back to the login item's actual
    // state.
    if (switchStartAtLogin(checked, serviceManagement(),
                           environment_.urlOpener ? *environment_.urlOpener : platform::UrlOpener::system()))
        return;
    startAtLoginCheckbox_->setChecked(loginItemEnabled());
}
