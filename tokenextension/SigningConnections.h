#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>

// The agent connections of the signatures under way in one initialisation of
// the module, or in one of its sessions. C_Finalize shuts the module's down,
// C_CloseSession and C_CloseAllSessions a session's: every thread waiting on
// them wakes at once with a closed connection, and the agent sees the
// abandonment at once. A forked child closes its copies, so that it keeps
// none of its parent's connections open.
class SigningConnections {
public:
    SigningConnections() = default;
    // The connections of a part of `whole` (a session of the module): each is
    // kept in both, so shutting either down ends it.
    explicit SigningConnections(std::shared_ptr<SigningConnections> whole);

    // Runs `connect` (which returns a connected descriptor or throws) and
    // keeps the descriptor, both under the lock so that no fork and no shut
    // down falls in between. -1 once shut down (this or the whole): no new
    // signature may start waiting.
    int open(const std::function<int()>& connect);
    // Forgets a descriptor before its owner closes it.
    void forget(int fd);
    // Shuts every connection down (never closes: their owners do) and refuses
    // new ones.
    void shutDown();
    bool isShutDown() const;

    // The three steps around fork(), on the module's connections: the lock is
    // held across it, and the child closes its copies of the descriptors and
    // forgets them.
    void beforeFork();
    void afterForkInParent();
    void afterForkInChild();

private:
    const std::shared_ptr<SigningConnections> whole_;
    mutable std::mutex mutex_;
    std::set<int> open_;
    bool shutDown_ = false;
};
