#pragma once

#include "platform/secrets/SecretStore.h"

#include <QDeadlineTimer>
#include <QFuture>
#include <QPromise>
#include <atomic>
#include <chrono>
#include <memory>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

// The secret-store calls of one action the person took (a sign-in, a switch
// of certificate), made on a worker thread that the calling thread awaits, so
// that the tray, the signing requests and the windows go on meanwhile. Each
// step's calls end by one deadline while the store does not answer; the
// store's prompt (a locked keyring asking for its password) may show once in
// the whole action, and the time the person takes at it does not count. Once
// the stop is requested, a step waiting on the store ends at once, its prompt
// goes, and later steps ask nothing. What a step could not store, the stores
// keep themselves (RemoteSessionStore holds the session).
class KeyringAction {
public:
    explicit KeyringAction(std::stop_token stop = {}) : stop_(std::move(stop)) {}

    // Runs `calls` on a worker thread; resumes on the calling thread with
    // their result. `calls` must own what it uses.
    template <typename Calls>
    QCoro::Task<std::invoke_result_t<Calls&>> run(Calls calls) const;

    // Waits until no step of any action runs, or until `deadline`; true when none does.
    static bool awaitSteps(QDeadlineTimer deadline);

    // Runs `calls` on a thread of its own that nothing joins: a keyring call
    // may never return (libsecret after the daemon aborted at a dismissed
    // prompt), and neither the end of the application object (which waits for
    // Qt's global pool) nor the stop may wait for it. The future gives its result.
    template <typename Calls>
    static QFuture<std::invoke_result_t<Calls&>> onOwnThread(Calls calls);

    // How long a step waits for a store that does not answer.
    static constexpr std::chrono::milliseconds stepBudget{3000};

private:
    struct Shared {
        std::atomic<bool> prompted{false};
    };
    // Counts a step from the moment it is handed to the pool to its end.
    class Running {
    public:
        Running();
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    };

    std::stop_token stop_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

template <typename Calls>
QFuture<std::invoke_result_t<Calls&>> KeyringAction::onOwnThread(Calls calls) {
    using Result = std::invoke_result_t<Calls&>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    std::thread([promise, calls = std::move(calls)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) calls();
            else promise->addResult(calls());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    }).detach();
    return future;
}

template <typename Calls>
QCoro::Task<std::invoke_result_t<Calls&>> KeyringAction::run(Calls calls) const {
    using Result = std::invoke_result_t<Calls&>;
    auto running = std::make_shared<Running>();
    // Named steps rather than one expression: GCC 12 destroys a lambda written
    // inside a co_await expression at the wrong address.
    QFuture<Result> step = onOwnThread(
        [calls = std::move(calls), stop = stop_, shared = shared_, running = std::move(running)]() mutable -> Result {
            const platform::SecretStoreStop stopping(stop);
            const platform::SecretStoreBudget budget(
                stepBudget, shared->prompted ? platform::SecretStoreBudget::Prompt::never
                                             : platform::SecretStoreBudget::Prompt::once);
            const auto noted = [&] {
                if (budget.prompted()) shared->prompted = true;
            };
            if constexpr (std::is_void_v<Result>) {
                calls();
                noted();
            } else {
                Result result = calls();
                noted();
                return result;
            }
        });
    if constexpr (std::is_void_v<Result>) {
        co_await step;
    } else {
        Result result = co_await step;
        co_return result;
    }
}
