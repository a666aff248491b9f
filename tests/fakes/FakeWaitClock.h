#pragma once

#include "tokenextension/WaitClock.h"

#include <mutex>
#include <poll.h>
#include <vector>

// A module clock on which waiting costs nothing: a wait that finds its socket
// not ready at once lets the whole time pass and reports the deadline. Each
// wait's remaining time is recorded. Installed for the life of the object.
class FakeWaitClock final : public WaitClock {
public:
    FakeWaitClock() { WaitClock::setCurrent(this); }
    ~FakeWaitClock() override { WaitClock::setCurrent(nullptr); }

    TimePoint now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    short waitUntil(int fd, short events, TimePoint deadline) override {
        pollfd entry{fd, events, 0};
        if (::poll(&entry, 1, 0) > 0) return entry.revents;
        std::lock_guard lock(mutex_);
        waits_.push_back(deadline - now_);
        if (deadline > now_) now_ = deadline;
        return 0;
    }

    std::vector<TimePoint::duration> waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    std::mutex mutex_;
    TimePoint now_{};
    std::vector<TimePoint::duration> waits_;
};
