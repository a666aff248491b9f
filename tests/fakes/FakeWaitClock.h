#pragma once

#include "tokenextension/WaitClock.h"

#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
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

// A module clock whose waits run on real time but end as time-outs as soon as
// the test opens the gate, so a test decides when a waiting signature gives up.
class GatedWaitClock final : public WaitClock {
public:
    GatedWaitClock() {
        if (::pipe2(gate_, O_CLOEXEC) != 0) gate_[0] = gate_[1] = -1;
        WaitClock::setCurrent(this);
    }
    ~GatedWaitClock() override {
        WaitClock::setCurrent(nullptr);
        ::close(gate_[0]);
        ::close(gate_[1]);
    }

    TimePoint now() override { return std::chrono::steady_clock::now(); }

    short waitUntil(int fd, short events, TimePoint) override {
        for (;;) {
            pollfd entries[2] = {{fd, events, 0}, {gate_[0], POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) continue;
            if (entries[1].revents) return 0;
            if (entries[0].revents) return entries[0].revents;
        }
    }

    void open() { (void)!::write(gate_[1], "x", 1); }

private:
    int gate_[2];
};
