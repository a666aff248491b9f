// The tray menu as the agent runs it, on the X display in DISPLAY, with every
// outside service in memory: korvalith-tray-probe. The tray tests drive it.
//
// Standard output, one line per event:
//   "ready tray=<0|1>"                      the menu is up; whether a tray was there then
//   "icon <window id>"                      the tray icon's window is shown
//   "menu <window id> <x> <y> <w> <h>"      the menu is shown, in screen pixels
//   "hidden"                                the menu is gone again
//   "welcome"                               the welcome window is shown
// Standard input, one command per line: "open" (openMenu), "quit".
#include "agent/core/MenuBarController.h"
#include "agent/core/UpdateGate.h"
#include "agent/core/WelcomeWindowController.h"
#include "tests/fakes/FakePresenceCheck.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/FakeServiceManagement.h"
#include "tests/fakes/FakeUrlOpener.h"

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTextStream>
#include <QTimer>
#include <unistd.h>

namespace {

void report(const QString& line) {
    QTextStream out(stdout);
    out << line << Qt::endl;
}

QString windowId(const QWidget* widget) { return QStringLiteral("0x%1").arg(widget->winId(), 0, 16); }

// Reports the menu's and the welcome window's showings.
class Watcher final : public QObject {
public:
    Watcher(QMenu* menu, QDialog* welcome) : menu_(menu), welcome_(welcome) {
        menu->installEventFilter(this);
        welcome->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == menu_ && event->type() == QEvent::Show) {
            const QRect frame = menu_->geometry();
            report(QStringLiteral("menu %1 %2 %3 %4 %5")
                       .arg(windowId(menu_))
                       .arg(frame.x())
                       .arg(frame.y())
                       .arg(frame.width())
                       .arg(frame.height()));
        } else if (watched == menu_ && event->type() == QEvent::Hide) {
            report(QStringLiteral("hidden"));
        } else if (watched == welcome_ && event->type() == QEvent::Show) {
            report(QStringLiteral("welcome"));
        }
        return false;
    }

private:
    QMenu* menu_;
    QDialog* welcome_;
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    FakeSecretStore secrets;
    ScopedSecretStore installedSecrets(secrets);
    FakePresenceCheck presence;
    presence.available = false;
    presence.install();
    FakeServiceManagement services;
    FakeUrlOpener opener;
    UpdateGate gate(QStringLiteral("100"));
    WelcomeWindowController welcome(WelcomeWindowController::Environment{&services, &opener, nullptr});

    MenuBarController::Environment environment;
    environment.gate = &gate;
    environment.serviceManagement = &services;
    environment.urlOpener = &opener;
    environment.welcome = &welcome;
    environment.terminate = [] { QCoreApplication::quit(); };
    MenuBarController controller(environment);
    Watcher watcher(controller.menu(), welcome.window());
    report(QStringLiteral("ready tray=%1").arg(QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0));

    // The tray icon's window is Qt's own; it shows once a tray has docked it.
    QTimer iconWatch;
    QObject::connect(&iconWatch, &QTimer::timeout, &app, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->objectName() != QLatin1String("QSystemTrayIconSys") || !window->isVisible()) continue;
            report(QStringLiteral("icon ") + windowId(window));
            iconWatch.stop();
        }
    });
    iconWatch.start(50);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t size = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (size <= 0) {
            QCoreApplication::quit();
            return;
        }
        for (const QByteArray& command : QByteArray(buffer, int(size)).split('\n')) {
            if (command == "open") controller.openMenu();
            else if (command == "quit") QCoreApplication::quit();
        }
    });
    return app.exec();
}
