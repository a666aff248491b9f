#pragma once

#include <chrono>

// Time as a seam for the module: the signing client asks this clock how long
// it may still wait, so tests can let 900 s pass at once.
class WaitClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~WaitClock() = default;
    virtual TimePoint now() = 0;
    // Waits until `fd` is ready for `events` (poll flags) or `deadline` has
    // passed. The poll result flags, 0 at the deadline.
    virtual short waitUntil(int fd, short events, TimePoint deadline) = 0;

    static WaitClock& system();
    // The clock the module uses: the system clock unless a test set another.
    static WaitClock& current();
    // nullptr restores the system clock.
    static void setCurrent(WaitClock* clock);
};
