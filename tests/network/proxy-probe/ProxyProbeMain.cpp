// One GET through the agent's transport in a process of its own, so that the
// desktop's proxy settings, the environment and libproxy are this process's
// alone.
//   korvalith_proxy_probe URL CA_FILE HEAD_MS WHOLE_MS
// Prints how the exchange ended ("answered STATUS BODY", "failed TEXT",
// "timedOut", "tooLarge", "broken"), then "took MS" for the exchange,
// "longest-gap MS" between turns of a 20 ms timer meanwhile and "libproxy
// loaded|unloaded", then "child-fds" and what a child started after the
// exchange holds that one started before it did not ("5:socket:[123]
// 7:pipe:[456]"), and ends:
// a worker still inside libproxy does not hold it.
#include "platform/network/DesktopProxy.h"
#include "platform/network/HttpTransport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cstdio>

namespace {

using namespace platform::network;

// What a program started now inherits past 0, 1 and 2: "3:pipe:[123]".
QByteArrayList heldByAChild() {
    QProcess child;
    child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("ls -l /proc/$$/fd")});
    child.waitForFinished(30000);
    QByteArrayList held;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const qsizetype arrow = line.indexOf(" -> ");
        if (arrow < 0) continue;
        const QByteArray fd = line.first(arrow).split(' ').constLast();
        if (fd.toInt() > 2) held << fd + ':' + line.sliced(arrow + 4);
    }
    return held;
}

QCoro::Task<> probe(QUrl url, Deadlines deadlines) {
    // What the process held before the exchange, from whoever started it.
    const QByteArrayList heldBefore = heldByAChild();
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, sinceTick.restart());
    });
    sinceTick.start();
    ticks.start(20);
    QElapsedTimer took;
    took.start();
    // Named: GCC 12 destroys a temporary in a co_await's arguments twice.
    Request request{url, {}, std::nullopt};
    const Answer answer = co_await exchange(std::move(request), deadlines);
    const qint64 tookMs = took.elapsed();
    longestGap = std::max(longestGap, sinceTick.elapsed());
    switch (answer.ending) {
    case Answer::Ending::answered:
        std::printf("answered %d %s\n", answer.status, answer.body.constData());
        break;
    case Answer::Ending::failed: std::printf("failed %s\n", qPrintable(answer.errorText)); break;
    case Answer::Ending::timedOut: std::printf("timedOut\n"); break;
    case Answer::Ending::tooLarge: std::printf("tooLarge\n"); break;
    case Answer::Ending::broken: std::printf("broken\n"); break;
    }
    std::printf("took %lld\nlongest-gap %lld\nlibproxy %s\n", qint64(tookMs), qint64(longestGap),
                desktopProxyLoaded() ? "loaded" : "unloaded");
    QByteArray held;
    for (const QByteArray& fd : heldByAChild())
        if (!heldBefore.contains(fd)) held += ' ' + fd;
    std::printf("child-fds%s\n", held.constData());
    std::fflush(stdout);
    QCoreApplication::quit();
}

}  // namespace

int main(int argc, char* argv[]) {
    // As the agent starts.
    tellLibproxyOfGnome();
    QCoreApplication app(argc, argv);
    if (argc != 5) return 2;
    QFile authority(QString::fromLocal8Bit(argv[2]));
    if (!authority.open(QIODevice::ReadOnly)) return 2;
    setExtraAuthorities({authority.readAll()});
    const Deadlines deadlines{std::chrono::milliseconds(std::atoll(argv[3])), std::chrono::milliseconds(std::atoll(argv[4])), {}};
    const QUrl url = QUrl::fromEncoded(argv[1]);
    QTimer::singleShot(0, [&] { probe(url, deadlines); });
    return app.exec();
}
