#include "platform/ipc/StreamListener.h"
#include "tests/support/TestSupport.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using platform::ipc::StreamConnection;
using platform::ipc::StreamListener;
using testsupport::spinUntil;

namespace {

int connectTo(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = path.toLocal8Bit();
    std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes every file descriptor the process may still open, under a lowered
// limit, until released: what a process at its descriptor limit sees.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(highest);
        rlimit lowered = previous_;
        lowered.rlim_cur = rlim_t(highest + 32);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            taken_.push_back(fd);
        }
    }
    ~DescriptorsExhausted() { release(); }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    void release() {
        for (const int fd : taken_) ::close(fd);
        taken_.clear();
        ::setrlimit(RLIMIT_NOFILE, &previous_);
    }

private:
    rlimit previous_{};
    std::vector<int> taken_;
};

// CPU time this process used while its event loop ran for `duration`.
std::chrono::milliseconds cpuWhileRunning(std::chrono::milliseconds duration) {
    const auto cpu = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    const auto before = cpu();
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
    return std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);
}

// Out of descriptors with three connections queued: 0 when the listener neither
// spun nor lost them, else what went wrong (also told on the error output).
int outOfDescriptorsScenario() {
    testsupport::ScratchDir dir;
    const QString path = dir.file(QStringLiteral("listener.sock"));
    auto listener = StreamListener::listen(path, ::getuid());
    if (!listener) return 1;
    std::vector<std::unique_ptr<StreamConnection>> accepted;
    listener->onAccepted = [&](std::unique_ptr<StreamConnection> connection) {
        accepted.push_back(std::move(connection));
    };
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connectTo(path));  // queued, not yet accepted
    for (const int client : clients)
        if (client < 0) return 1;

    // UBSan checks each polymorphic type once by reading the object's vtable
    // through a pipe; with no descriptor free that read fails and it reports
    // a false "invalid vptr". The types the wait below uses are checked now.
    cpuWhileRunning(std::chrono::milliseconds(1));
    std::make_unique<QSocketNotifier>(clients.front(), QSocketNotifier::Read)->setEnabled(false);

    DescriptorsExhausted exhausted;
    const auto cpu = cpuWhileRunning(std::chrono::milliseconds(600));
    // A listener that looks again at once keeps a core busy the whole time.
    if (cpu.count() >= 200) {
        std::fprintf(stderr, "the listener spun while out of descriptors: %lld ms of CPU in 600 ms\n",
                     static_cast<long long>(cpu.count()));
        return 2;
    }
    exhausted.release();
    if (!spinUntil([&] { return accepted.size() == clients.size(); })) {
        std::fprintf(stderr, "the connections queued meanwhile were lost\n");
        return 3;
    }
    for (const int client : clients) ::close(client);
    return 0;
}

}  // namespace

// In a process of its own: the shortage would reach whatever else of this
// binary runs beside it, and the other tests' objects could free descriptors.
TEST(StreamListener, OutOfDescriptorsItWaitsWithoutSpinningAndServesTheQueueLater) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(outOfDescriptorsScenario()), ::testing::ExitedWithCode(0), "");
}

TEST(StreamListener, SomeoneListensOnlyWhileALiveListenerHoldsThePath) {
    testsupport::ScratchDir dir;
    const QString path = dir.file(QStringLiteral("probe.sock"));
    EXPECT_FALSE(platform::ipc::someoneListens(path));
    EXPECT_FALSE(platform::ipc::someoneListens(QString()));
    EXPECT_FALSE(platform::ipc::someoneListens(dir.file(QString(200, QLatin1Char('x')))));
    {
        auto listener = StreamListener::listen(path, ::getuid());
        ASSERT_TRUE(listener);
        EXPECT_TRUE(platform::ipc::someoneListens(path));
    }
    // A socket file whose listener has gone answers nobody.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = path.toLocal8Bit();
    std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    EXPECT_FALSE(platform::ipc::someoneListens(path));
}

// A peer that never reads cannot make the agent keep its replies without end.
TEST(StreamConnection, APeerThatDoesNotReadIsClosedBeforeItsQueueOutgrowsTheBound) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    StreamConnection connection(pair[0], platform::ipc::PeerCredentials{});
    int closed = 0;
    connection.onClosed = [&] { ++closed; };
    const QByteArray chunk(16 * 1024, 'x');
    int accepted = 0;
    for (int i = 0; i < 1024 && connection.send(chunk); ++i) {
        ++accepted;
        EXPECT_LE(connection.outgoingBytes(), StreamConnection::maxOutgoingBytes);
    }
    EXPECT_FALSE(connection.isOpen());
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(connection.outgoingBytes(), 0);
    // What the socket itself took, and the bound on top of it.
    EXPECT_GE(qsizetype(accepted) * chunk.size(), StreamConnection::maxOutgoingBytes - chunk.size());
    ::close(pair[1]);
}
