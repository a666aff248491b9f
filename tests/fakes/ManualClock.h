#pragma once

#include "platform/clock/Clock.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <algorithm>
#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

// A clock that moves only when told to. Unlike FakeClock, a sleep lasts until
// advance() carries the time past its end, so a time-out can be shown not to
// fire early. Sleeps still pending when the clock goes away are ended then,
// so no suspended coroutine outlives a test. As on the system's clock, a
// singleShot() is forgotten as soon as its context is gone.
class ManualClock final : public platform::Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC))
        : wall_(std::move(start)) {}
    ~ManualClock() override { wake(true); }

    QDateTime now() const override { return wall_.addMSecs(elapsed_.count()); }
    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::time_point(elapsed_);
    }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        sleeps.push_back(duration);
        auto sleeper = std::make_shared<Sleeper>(Sleeper{elapsed_ + duration, {}, false, {}, {}});
        sleepers_.push_back(sleeper);
        // Nothing of the clock is touched after this: it may be gone by then.
        co_await Suspend{sleeper.get()};
    }
    void singleShot(std::chrono::milliseconds duration, const QObject* context, std::function<void()> action) override {
        sleeps.push_back(duration);
        sleepers_.push_back(std::make_shared<Sleeper>(Sleeper{elapsed_ + duration, {}, true, context, std::move(action)}));
    }
    void sleepBlocking(std::chrono::milliseconds duration) override {
        sleeps.push_back(duration);
        elapsed_ += duration;
    }

    void advance(std::chrono::milliseconds duration) {
        elapsed_ += duration;
        wake(false);
    }
    int pendingSleeps() const {
        return static_cast<int>(std::count_if(sleepers_.begin(), sleepers_.end(), [](const auto& sleeper) {
            return !sleeper->timer || sleeper->context;
        }));
    }

    std::vector<std::chrono::milliseconds> sleeps;

private:
    struct Sleeper {
        std::chrono::milliseconds deadline;
        std::coroutine_handle<> handle;
        bool timer = false;  // a singleShot(): runs `action` while `context` lives
        QPointer<const QObject> context;
        std::function<void()> action;
    };
    struct Suspend {
        Sleeper* sleeper;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { sleeper->handle = handle; }
        void await_resume() const noexcept {}
    };

    void wake(bool all) {
        std::vector<std::shared_ptr<Sleeper>> due;
        std::erase_if(sleepers_, [&](const std::shared_ptr<Sleeper>& sleeper) {
            if (sleeper->timer && !sleeper->context) return true;
            if (!all && sleeper->deadline > elapsed_) return false;
            due.push_back(sleeper);
            return true;
        });
        for (const auto& sleeper : due) {
            if (sleeper->handle) sleeper->handle.resume();
            if (sleeper->timer && sleeper->context) sleeper->action();
        }
    }

    QDateTime wall_;
    std::chrono::milliseconds elapsed_{0};
    std::vector<std::shared_ptr<Sleeper>> sleepers_;
};
