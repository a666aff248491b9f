#pragma once

#include "platform/presence/PresenceCheck.h"

#include <QStringList>
#include <QTimer>
#include <qcoro/qcorotimer.h>

// A presence check that answers what the test tells it, after one turn of the
// event loop, and remembers every reason it was asked with. install() makes it
// the process's shared check until it is destroyed.
class FakePresenceCheck final : public platform::presence::PresenceCheck {
public:
    using Verdict = platform::presence::Verdict;

    ~FakePresenceCheck() override {
        if (installed_) platform::presence::setShared(nullptr);
    }

    void install() {
        platform::presence::setShared(this);
        installed_ = true;
    }

    bool isAvailable() override { return available; }

    QCoro::Task<Verdict> verify(QString reason) override {
        reasons.append(reason);
        QTimer turn;
        turn.setSingleShot(true);
        turn.start(0);
        co_await turn;
        co_return Verdict(verdict);  // a copy: QCoro moves from an lvalue it is given
    }

    static Verdict confirmed() { return {Verdict::Outcome::confirmed, {}}; }
    static Verdict refused() { return {Verdict::Outcome::refused, {}}; }
    static Verdict failed(const QString& description) { return {Verdict::Outcome::failed, description}; }

    bool available = true;
    Verdict verdict = confirmed();
    QStringList reasons;

private:
    bool installed_ = false;
};
