// A window on the display Qt is given, under the program's watch on the
// display's connection. Says "shown" once the window is on screen, and when
// the display goes "lost main" or "lost other" (the thread the watch ran
// on); the watch then ends the process with status 7.
#include "platform/session/Display.h"

#include <QApplication>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const platform::DisplayConnectionWatch watch([&app] {
        std::printf("lost %s\n", QThread::currentThread() == app.thread() ? "main" : "other");
        std::fflush(stdout);
        return 7;
    });
    QWidget window;
    window.setWindowTitle(QStringLiteral("Display loss probe"));
    window.resize(240, 120);
    window.show();
    QTimer shown;
    QObject::connect(&shown, &QTimer::timeout, [&] {
        if (!window.windowHandle() || !window.windowHandle()->isExposed()) return;
        shown.stop();
        std::printf("shown\n");
        std::fflush(stdout);
    });
    shown.start(20);
    return app.exec();
}
