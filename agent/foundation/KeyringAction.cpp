/*
 * Counts the running keyring steps process-wide under one mutex. Each Running object increments
 * the count when built and decrements it when destroyed, then wakes awaitSteps, which blocks until
 * the count reaches zero or the deadline passes.
 */
#include "agent/foundation/KeyringAction.h"

#include <condition_variable>
#include <mutex>

namespace {

std::mutex keyringStepsLock;
std::condition_variable keyringStepsChanged;
int keyringSteps = 0;

}  // namespace

KeyringAction::Running::Running() {
    const std::lock_guard lock(keyringStepsLock);
    ++keyringSteps;
}

KeyringAction::Running::~Running() {
    {
        const std::lock_guard lock(keyringStepsLock);
        --keyringSteps;
    }
    keyringStepsChanged.notify_all();
}

bool KeyringAction::awaitSteps(QDeadlineTimer deadline) {
    std::unique_lock lock(keyringStepsLock);
    const auto none = [] { return keyringSteps == 0; };
    if (deadline.isForever()) {
        keyringStepsChanged.wait(lock, none);
        return true;
    }
    return keyringStepsChanged.wait_for(lock, deadline.remainingTimeAsDuration(), none);
}
