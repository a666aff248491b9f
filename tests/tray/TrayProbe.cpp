// The tray menu as the agent runs it, on the X display in DISPLAY, with every
// outside service in memory: korvalith-tray-probe. The tray tests drive it.
// With --secret-service the secret store is the session bus's own (the
// keyring's), not one in memory.
//
// Standard output, one line per event:
//   "ready tray=<0|1>"                      the menu is up; whether a tray was there then
//   "icon <window id>"                      the tray icon's window is shown
//   "menu <window id> <x> <y> <w> <h>"      the menu is shown, in screen pixels
//   "opened reads=<n> ms=<t>"               right after each "menu": the secret-store calls
//                                           since the last showing (or the start) and, when a
//                                           click on the icon opened it, the time since the click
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
#include <QElapsedTimer>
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

// The process's secret store, counting the calls made to it.
class CountingStore final : public platform::SecretStore {
public:
    explicit CountingStore(platform::SecretStore& store) : store_(store) {}
    Lookup lookup(const QString& service, const QString& account) override {
        ++calls;
        return store_.lookup(service, account);
    }
    bool contains(const QString& service, const QString& account) override {
        ++calls;
        return store_.contains(service, account);
    }
    qint32 store(const QString& service, const QString& account, const QByteArray& value) override {
        ++calls;
        return store_.store(service, account, value);
    }
    bool remove(const QString& service, const QString& account) override {
        ++calls;
        return store_.remove(service, account);
    }
    OneRemoval removeOne(const QString& service, const QString& account) override {
        ++calls;
        return store_.removeOne(service, account);
    }

    int calls = 0;

private:
    platform::SecretStore& store_;
};

// Reports the menu's and the welcome window's showings, and what each
// showing of the menu cost.
class Watcher final : public QObject {
public:
    Watcher(QMenu* menu, QDialog* welcome, const CountingStore& store)
        : menu_(menu), welcome_(welcome), store_(store), callsBefore_(store.calls) {
        menu->installEventFilter(this);
        welcome->installEventFilter(this);
    }
    // Clicks on the icon are timed from the press.
    void watchIcon(QWidget* icon) { icon->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress && watched != menu_ && watched != welcome_) {
            sinceClick_.start();
        } else if (watched == menu_ && event->type() == QEvent::Show) {
            const QRect frame = menu_->geometry();
            report(QStringLiteral("menu %1 %2 %3 %4 %5")
                       .arg(windowId(menu_))
                       .arg(frame.x())
                       .arg(frame.y())
                       .arg(frame.width())
                       .arg(frame.height()));
            report(QStringLiteral("opened reads=%1 ms=%2")
                       .arg(store_.calls - callsBefore_)
                       .arg(sinceClick_.isValid() ? sinceClick_.elapsed() : -1));
            callsBefore_ = store_.calls;
            sinceClick_.invalidate();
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
    const CountingStore& store_;
    int callsBefore_;
    QElapsedTimer sinceClick_;
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    FakeSecretStore secrets;
    const bool secretService = app.arguments().contains(QStringLiteral("--secret-service"));
    CountingStore counted(secretService ? platform::secretStore() : static_cast<platform::SecretStore&>(secrets));
    ScopedSecretStore installedSecrets(counted);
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
    Watcher watcher(controller.menu(), welcome.window(), counted);
    report(QStringLiteral("ready tray=%1").arg(QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0));

    // The tray icon's window is Qt's own; it shows once a tray has docked it.
    QTimer iconWatch;
    QObject::connect(&iconWatch, &QTimer::timeout, &app, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->objectName() != QLatin1String("QSystemTrayIconSys") || !window->isVisible()) continue;
            report(QStringLiteral("icon ") + windowId(window));
            watcher.watchIcon(window);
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
