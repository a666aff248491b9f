// A process that takes SIGTERM as the power-off notification and says what it
// saw on standard output, for the tests to signal it from outside.
//   --busy-ms N          after the first announcement, keep the main thread busy N ms
//   --exit-on-repeat S   a further SIGTERM ends the process at once with status S
#include "platform/session/SigtermPowerOffNotifier.h"

#include <QCoreApplication>
#include <QThread>
#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    int busyMs = 0;
    std::optional<int> exitOnRepeat;
    const QStringList arguments = app.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--busy-ms")) busyMs = arguments[i + 1].toInt();
        if (arguments[i] == QLatin1String("--exit-on-repeat")) exitOnRepeat = arguments[i + 1].toInt();
    }

    platform::SigtermPowerOffNotifier notifier;
    if (!notifier.isActive()) return 3;
    notifier.setExitOnRepeat(exitOnRepeat);
    QObject::connect(&notifier, &platform::PowerOffNotifier::willPowerOff, [&](int count) {
        const bool onMain = QThread::currentThread() == app.thread();
        std::printf("power-off %d%s\n", count, onMain ? " main" : " other");
        std::fflush(stdout);
        if (count == 1 && busyMs > 0) QThread::msleep(busyMs);
        // The power-off path, then the normal quit.
        QCoreApplication::quit();
    });
    std::printf("ready\n");
    std::fflush(stdout);
    const int status = app.exec();
    std::printf("quit\n");
    return status;
}
