/*
 * Turns SIGTERM into willPowerOff announcements on the thread that owns the notifier. The handler
 * counts each signal in an atomic and writes a wake-up byte to a non-blocking pipe. A socket
 * notifier on the pipe's read end calls drain, which announces until the announced count matches
 * the signal count. File-scope state backs the one live instance: construction installs the
 * handler, and destruction restores the previous disposition and closes the pipe.
 */
#include "platform/session/SigtermPowerOffNotifier.h"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

// Everything the handler touches: lock-free atomics only.
std::atomic<int> pipeWriteEnd{-1};
std::atomic<int> received{0};
std::atomic<bool> exitOnRepeat{false};
std::atomic<int> repeatExitStatus{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

std::atomic<bool> instanceLives{false};
struct sigaction previousAction {};
int pipeReadEnd = -1;

void onSigterm(int) {
    const int savedErrno = errno;
    // The signal is counted before the pipe write, so a repeat can end the process even while the
    // first byte still waits to be read.
    const int count = received.fetch_add(1) + 1;
    if (count > 1 && exitOnRepeat.load()) ::_exit(repeatExitStatus.load());
    const int fd = pipeWriteEnd.load();
    if (fd >= 0) {
        // A full pipe loses the byte, not the request: the count says how many.
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

SigtermPowerOffNotifier::SigtermPowerOffNotifier(QObject* parent) : PowerOffNotifier(parent) {
    // A second instance leaves notifier_ null and touches neither the handler nor the pipe, so its
    // isActive is false.
    if (instanceLives.exchange(true)) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        instanceLives = false;
        return;
    }
    // Reset before the handler goes in, because a fresh instance's requestCount starts at 0 and
    // drain compares it with this counter.
    received = 0;
    exitOnRepeat = false;
    pipeReadEnd = fds[0];
    pipeWriteEnd = fds[1];

    struct sigaction action {};
    action.sa_handler = onSigterm;
    sigemptyset(&action.sa_mask);
    // Other threads' system calls carry on rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, &previousAction) != 0) {
        pipeWriteEnd = -1;
        ::close(fds[0]);
        ::close(fds[1]);
        pipeReadEnd = -1;
        instanceLives = false;
        return;
    }
    notifier_ = new QSocketNotifier(pipeReadEnd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SigtermPowerOffNotifier::drain);
}

SigtermPowerOffNotifier::~SigtermPowerOffNotifier() {
    if (!notifier_) return;
    ::sigaction(SIGTERM, &previousAction, nullptr);
    exitOnRepeat = false;
    // The handler loses the write end before it is closed, so a late signal finds -1 and writes
    // nothing.
    const int writeEnd = pipeWriteEnd.exchange(-1);
    delete notifier_;
    ::close(writeEnd);
    ::close(pipeReadEnd);
    pipeReadEnd = -1;
    instanceLives = false;
}

void SigtermPowerOffNotifier::setExitOnRepeat(std::optional<int> status) {
    if (!notifier_) return;
    // The status is stored before the flag is set, so the handler never sees the flag with an old
    // status.
    repeatExitStatus = status.value_or(0);
    exitOnRepeat = status.has_value();
}

void SigtermPowerOffNotifier::drain() {
    char buffer[64];
    // Bytes are only wake-ups and the counter is what counts. For example, three signals with one
    // byte lost to a full pipe still leave received at 3, and the loop below announces 1, 2 and 3.
    while (::read(pipeReadEnd, buffer, sizeof buffer) > 0) {
    }
    while (requestCount() < received.load()) announce();
}

}  // namespace platform
