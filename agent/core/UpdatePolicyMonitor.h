#pragma once

#include "agent/core/UpdatePolicy.h"
#include "agent/core/UpdateFeed.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace platform {
class Clock;
}
class UpdateGate;

// Reads the signed feed at start and then hourly, and hands the verdict to the
// gate. At most one request at a time; a failed check changes nothing.
class UpdatePolicyMonitor {
public:
    static constexpr std::chrono::seconds checkInterval{3600};
    // How late a tick may come, so the system can batch wake-ups. Qt's coarse
    // timers, which the clock's timers use, stay within 5% of the interval.
    static constexpr std::chrono::seconds checkTolerance{300};
    static_assert(checkInterval / 20 <= checkTolerance);

    struct Environment {
        platform::Clock* clock = nullptr;  // nullptr: the system clock; also the download's deadlines
        UpdateGate* gate = nullptr;        // nullptr: UpdateGate::shared()
        platform::network::Deadlines deadlines = updatefeed::deadlines;
        // Runs on the worker thread; empty: VERSION_ID of /etc/os-release.
        std::function<std::optional<UpdatePolicy::SystemVersion>()> systemVersion;
    };

    static UpdatePolicyMonitor& shared();

    UpdatePolicyMonitor();
    explicit UpdatePolicyMonitor(Environment environment);
    ~UpdatePolicyMonitor();
    UpdatePolicyMonitor(const UpdatePolicyMonitor&) = delete;
    UpdatePolicyMonitor& operator=(const UpdatePolicyMonitor&) = delete;

    // A check now, then one every interval; later calls do nothing.
    void start();
    // One check, unless one is still out.
    void check();
    // Ends the hourly checks and the check in flight, at once and for good:
    // later calls of start() and check() do nothing. For the agent's quit.
    void stop();
    bool isInFlight() const;

    // What the timer and a request in flight share with the monitor; they
    // hold it weakly, and both end with it.
    struct State;

private:
    std::shared_ptr<State> state_;
};
