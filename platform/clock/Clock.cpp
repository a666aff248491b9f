#include "platform/clock/Clock.h"

#include <QPointer>
#include <QTimer>
#include <qcoro/qcorotimer.h>
#include <thread>

namespace platform {
namespace {

// Runs detached on the clock's own sleep.
QCoro::Task<> runAfterSleep(Clock& clock, std::chrono::milliseconds duration, QPointer<const QObject> context,
                            std::function<void()> action) {
    co_await clock.sleep(duration);
    if (context) action();
}

class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(duration);
        co_await timer;
    }
    void sleepBlocking(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
    void singleShot(std::chrono::milliseconds duration, const QObject* context, std::function<void()> action) override {
        // A timer of its own that goes with its context: Qt's singleShot()
        // drops the call with the context but keeps the timer, and what the
        // action holds, until the time is up.
        auto* timer = new QTimer;
        timer->setSingleShot(true);
        if (context) QObject::connect(context, &QObject::destroyed, timer, &QObject::deleteLater);
        QObject::connect(timer, &QTimer::timeout, context ? context : timer, [timer, action = std::move(action)] {
            timer->deleteLater();
            action();
        });
        timer->start(duration);
    }
};

}  // namespace

void Clock::singleShot(std::chrono::milliseconds duration, const QObject* context, std::function<void()> action) {
    runAfterSleep(*this, duration, QPointer<const QObject>(context), std::move(action));
}

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace platform
