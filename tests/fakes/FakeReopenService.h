#pragma once

#include "platform/reopen/ReopenService.h"

#include <QObject>
#include <QPointer>

// The agent's name on the bus, in memory: requestReopen() reaches the handler
// that listens, as a second launch would, and says whether one did.
class FakeReopenService final : public platform::ReopenService {
public:
    bool listen(QObject* context, std::function<void()> handler) override {
        ++listens;
        if (whileListening) whileListening();
        if (!available || context_) return false;
        context_ = context;
        handler_ = std::move(handler);
        return true;
    }
    bool requestReopen() override {
        ++requests;
        if (!context_) return false;
        handler_();
        return true;
    }
    bool listening() const { return !context_.isNull(); }

    bool available = true;  // false: no session bus
    std::function<void()> whileListening;  // a bus that takes its time
    int listens = 0;
    int requests = 0;

private:
    QPointer<QObject> context_;
    std::function<void()> handler_;
};
