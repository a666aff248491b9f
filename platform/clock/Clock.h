#pragma once

#include <QDateTime>
#include <QtGlobal>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>

class QObject;

namespace platform {

// Time as a seam: every time-out, validity window and retry delay asks a Clock,
// so tests run hours of waiting in milliseconds with a fake one.
class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock time (token expiry, validity dates).
    virtual QDateTime now() const = 0;
    // Time that never jumps (elapsed-time checks).
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;
    // Suspends the calling coroutine; the event loop keeps running meanwhile.
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration) = 0;
    // Blocks the calling thread (code that runs without an event loop).
    virtual void sleepBlocking(std::chrono::milliseconds duration) = 0;
    // Runs `action` on the event loop once `duration` has passed, unless
    // `context` is gone by then. On the system's clock nothing of the wait
    // outlives `context`: no suspended coroutine is left behind when its
    // owner ends first. Other clocks wait with sleep().
    virtual void singleShot(std::chrono::milliseconds duration, const QObject* context, std::function<void()> action);

    static Clock& system();
};

}  // namespace platform
