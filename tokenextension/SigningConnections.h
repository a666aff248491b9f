#pragma once

#include <functional>
#include <mutex>
#include <set>

// The agent connections of the signatures under way in one initialisation of
// the module. C_Finalize shuts them all down: every waiting thread wakes at
// once with a closed connection, and the agent sees the abandonment at once.
// A forked child closes its copies, so that it keeps none of its parent's
// connections open.
class SigningConnections {
public:
    // Runs `connect` (which returns a connected descriptor or throws) and
    // keeps the descriptor, both under the lock so that no fork falls in
    // between. -1 once shut down: no new signature may start waiting.
    int open(const std::function<int()>& connect);
    // Forgets a descriptor before its owner closes it.
    void forget(int fd);
    // Shuts every connection down (never closes: their owners do) and refuses
    // new ones.
    void shutDown();
    bool isShutDown() const;

    // The three steps around fork(): the lock is held across it, and the
    // child closes its copies of the descriptors and forgets them.
    void beforeFork();
    void afterForkInParent();
    void afterForkInChild();

private:
    mutable std::mutex mutex_;
    std::set<int> open_;
    bool shutDown_ = false;
};
