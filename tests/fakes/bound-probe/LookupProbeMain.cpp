// Transfers given up while their name lookup hangs, in a process of its own
// with tests/fakes/bound-probe/HangingLookup.c preloaded:
//   LD_PRELOAD=libkorvalith_hanging_lookup.so korvalith_lookup_probe CALLS
// Makes CALLS exchanges with http://service.hang/, each ended by its 200 ms
// deadline while its lookup hangs, then lets the lookups end, and prints
//   lookups <n>        lookups that hung
//   longest <ms>       the longest exchange, from its start to its end
//   threads <before> <during> <after>
// the threads of the process before the first call, after the last and once
// the lookups ended (the count waited for, up to 20 s, to come back to
// <before>). Exit status 0; 2 for bad arguments or when the shim is missing.
#include "platform/network/HttpTransport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <qcoro/qcorotask.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

int threads() { return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int calls = argc > 1 ? std::atoi(argv[1]) : 0;
    auto hanging = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "korvalith_hanging_lookups"));
    int release[2];
    if (calls <= 0 || !hanging || ::pipe2(release, O_CLOEXEC) != 0) return 2;
    qputenv("KORVALITH_HANG_FD", QByteArray::number(release[0]));

    // The transport's own threads, if any, are there before the count starts.
    platform::network::Request warm{QUrl(QStringLiteral("http://127.0.0.1:1/")), {}, std::nullopt};
    QCoro::waitFor(platform::network::exchange(warm, platform::network::Deadlines{1s, 1s, {}}));
    const int before = threads();
    qint64 longest = 0;
    for (int call = 0; call < calls; ++call) {
        QElapsedTimer elapsed;
        elapsed.start();
        platform::network::Request request{QUrl(QStringLiteral("http://service.hang/api")), {}, std::nullopt};
        QCoro::waitFor(platform::network::exchange(request, platform::network::Deadlines{200ms, 200ms, {}}));
        longest = std::max(longest, elapsed.elapsed());
    }
    const int during = threads();
    ::close(release[1]);
    QElapsedTimer waited;
    waited.start();
    while (threads() > before && waited.elapsed() < 20000) QThread::msleep(5);
    std::printf("lookups %d\nlongest %lld\nthreads %d %d %d\n", hanging(), static_cast<long long>(longest), before, during,
                threads());
    return 0;
}
