/*
 * Provides the module's clock: a steady-clock implementation that polls one descriptor until a
 * deadline, and an atomic pointer through which a replacement clock takes over until cleared.
 */
#include "tokenextension/WaitClock.h"

#include "tokenextension/Immortal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <poll.h>

namespace {

class SystemWaitClock final : public WaitClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }

    short waitUntil(int fd, short events, TimePoint deadline) override {
        for (;;) {
            // Rounding up turns 0.4 ms left into 1, so poll waits instead of spinning with a zero
            // timeout.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now()).count();
            if (left <= 0) return 0;
            pollfd entry{fd, events, 0};
            const int ready = ::poll(&entry, 1, int(std::min<long long>(left, INT_MAX)));
            if (ready > 0) return entry.revents;
            // A timeout or EINTR loops back, recomputing what remains; the deadline check then
            // returns 0.
            if (ready < 0 && errno != EINTR) return POLLERR;
        }
    }
};

// Not owned; the installed clock must outlive its use.
std::atomic<WaitClock*> replacement{nullptr};

}  // namespace

WaitClock& WaitClock::system() {
    // A signature may still wait while the host exits.
    return immortal<SystemWaitClock>();
}

WaitClock& WaitClock::current() {
    WaitClock* clock = replacement.load();
    return clock ? *clock : system();
}

void WaitClock::setCurrent(WaitClock* clock) { replacement.store(clock); }
