#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QCheckBox;
class QDialog;
class QLabel;
class QMenu;
class QPushButton;
class QVBoxLayout;
class MenuBarIllustrationView;
namespace certificatewindowstyle {
class BodyScroller;
}
namespace platform {
class ServiceManagement;
class SystemTray;
class UrlOpener;
}  // namespace platform

// The small window shown at start-up that tells a first-time user where the
// agent lives: in the panel's tray, or, on a desktop without a tray, how to
// reach its menu and how to get a tray. It offers start-at-login and "don't
// show this again". Hidden, never closed: the same window is shown again.
class WelcomeWindowController final : public QObject {
public:
    static inline const QString suppressWelcomeKey = QStringLiteral("KorvalithSuppressWelcome");
    static constexpr int windowWidth = 508;
    static constexpr int contentWidth = 460;

    struct Environment {
        platform::ServiceManagement* serviceManagement = nullptr;  // nullptr: the system's
        platform::UrlOpener* urlOpener = nullptr;                  // nullptr: the desktop's
        platform::SystemTray* tray = nullptr;                      // nullptr: the desktop's
    };

    explicit WelcomeWindowController(Environment environment);
    ~WelcomeWindowController() override;

    // Fresh texts, cleared "don't show", the login item's real state, fitted,
    // centred and brought to the front.
    void show();
    // show() unless the user asked not to see the window again.
    void showIfNeeded();
    // Opens `menu` under the heading of the shown window, as the window's own
    // popup, once the window is on screen: Wayland places a menu only
    // relative to a window of the same program.
    void popUpMenu(QMenu* menu);

    // Made at its first use.
    QDialog* window() const;

private:
    class Window;
    void buildWindow();

    void buildContent();
    void setTexts();
    void fitWindow();
    void didTapOK();
    void didToggleStartAtLogin(bool checked);
    bool loginItemEnabled() const;
    platform::ServiceManagement& serviceManagement() const;

    Environment environment_;
    QPointer<QDialog> win_;
    QPointer<QObject> exposeWatch_;  // a menu waiting for the window to be on screen
    QVBoxLayout* windowStack_ = nullptr;
    certificatewindowstyle::BodyScroller* bodyScroller_ = nullptr;
    QVBoxLayout* mainStack_ = nullptr;
    MenuBarIllustrationView* illustration_ = nullptr;
    QCheckBox* startAtLoginCheckbox_ = nullptr;
    QCheckBox* dontShowCheckbox_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QLabel* headingLabel_ = nullptr;
    QLabel* bodyLabel_ = nullptr;
    QLabel* trayHowToLabel_ = nullptr;
};
