#pragma once

#include "tests/support/TestSupport.h"

#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace testsupport {

// What a coroutine ended with. QCoro::waitFor never returns when the task
// throws, so tests start the task with collect() and spin until it is done.
template <typename T>
struct TaskOutcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    // The error, as the type the test expects; nullopt when it ended otherwise.
    template <typename E>
    std::optional<E> errorAs() const {
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }
};

template <typename T>
QCoro::Task<> collect(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome) {
    try {
        outcome->value = co_await task;
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

// Starts watching a task; the outcome fills in when it ends.
template <typename T>
std::shared_ptr<TaskOutcome<T>> watch(QCoro::Task<T> task) {
    auto outcome = std::make_shared<TaskOutcome<T>>();
    collect(std::move(task), outcome);
    return outcome;
}

// The task with its value dropped, for tables of calls of different types.
template <typename T>
QCoro::Task<> discard(QCoro::Task<T> task) {
    co_await std::move(task);
}

// Runs the task to its end, or gives up after the time-out (done stays false).
template <typename T>
TaskOutcome<T> finish(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto outcome = watch(std::move(task));
    spinUntil([&] { return outcome->done; }, timeout);
    return *outcome;
}

}  // namespace testsupport
