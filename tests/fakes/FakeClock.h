#pragma once

#include "platform/clock/Clock.h"

#include <QTimer>
#include <qcoro/qcorotimer.h>
#include <vector>

// A clock that only moves when told to, or when someone sleeps on it: a sleep
// advances the time at once (after one turn of the event loop, so other tasks
// still interleave) and is recorded.
class FakeClock final : public platform::Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC))
        : wall_(std::move(start)) {}

    QDateTime now() const override { return wall_.addMSecs(elapsed_.count()); }
    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::time_point(elapsed_);
    }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        sleeps.push_back(duration);
        QTimer turn;
        turn.setSingleShot(true);
        turn.start(0);
        co_await turn;
        elapsed_ += duration;
    }
    void sleepBlocking(std::chrono::milliseconds duration) override {
        sleeps.push_back(duration);
        elapsed_ += duration;
    }

    void advance(std::chrono::milliseconds duration) { elapsed_ += duration; }
    std::chrono::milliseconds elapsed() const { return elapsed_; }

    std::vector<std::chrono::milliseconds> sleeps;

private:
    QDateTime wall_;
    std::chrono::milliseconds elapsed_{0};
};
