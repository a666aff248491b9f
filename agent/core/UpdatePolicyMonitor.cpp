#include "agent/core/UpdatePolicyMonitor.h"

#include "agent/core/UpdateFeed.h"
#include "agent/core/UpdateGate.h"
#include "agent/foundation/LogUtils.h"
#include "platform/clock/Clock.h"

struct UpdatePolicyMonitor::State {
    Environment environment;
    bool started = false;
    bool inFlight = false;

    platform::Clock& clock() const { return environment.clock ? *environment.clock : platform::Clock::system(); }
    UpdateGate& gate() const { return environment.gate ? *environment.gate : UpdateGate::shared(); }
};

namespace {

using State = std::shared_ptr<UpdatePolicyMonitor::State>;

// Holds the monitor's state only weakly: a monitor that ends first takes its
// check along, and nothing it lent (the gate) is used after it.
QCoro::Task<> runCheck(std::weak_ptr<UpdatePolicyMonitor::State> weak, updatefeed::Settings settings) {
    std::function<std::optional<UpdatePolicy::Requirement>(const QList<UpdatePolicy::Item>&)> evaluate;
    platform::network::Deadlines deadlines;
    platform::Clock* clock = nullptr;
    {
        const State state = weak.lock();
        if (!state) co_return;
        evaluate = [systemVersion = updatefeed::orRunningSystem(state->environment.systemVersion)](
                       const QList<UpdatePolicy::Item>& items) { return UpdatePolicy::requiredUpdate(items, systemVersion()); };
        deadlines = state->environment.deadlines;
        clock = &state->clock();
    }
    auto reading = updatefeed::read(std::move(settings), deadlines, *clock, std::move(evaluate));
    const auto outcome = co_await std::move(reading);
    const State state = weak.lock();
    if (!state) co_return;
    state->inFlight = false;
    if (!outcome.verdict) {
        LogUtils::info(QStringLiteral("Politică update: feed ignorat (") + outcome.error +
                       QStringLiteral(") — starea rămâne neschimbată"));
        co_return;
    }
    state->gate().apply(*outcome.verdict);
}

void checkOnce(const State& state) {
    if (state->inFlight) return;
    const auto settings = updatefeed::Settings::fromBundle();
    if (!settings) {
        LogUtils::info(QStringLiteral("Politică update: ") + updatefeed::feedURLKey + QStringLiteral(" / ") +
                       updatefeed::publicKeyKey + QStringLiteral(" lipsă — nicio verificare"));
        return;
    }
    state->inFlight = true;
    runCheck(state, *settings);
}

// The repeating timer: ticks while the monitor exists.
QCoro::Task<> tick(std::weak_ptr<UpdatePolicyMonitor::State> weak, platform::Clock& clock) {
    for (;;) {
        co_await clock.sleep(UpdatePolicyMonitor::checkInterval);
        const State state = weak.lock();
        if (!state) co_return;
        checkOnce(state);
    }
}

}  // namespace

UpdatePolicyMonitor& UpdatePolicyMonitor::shared() {
    static auto* monitor = new UpdatePolicyMonitor();  // kept for the life of the process
    return *monitor;
}

UpdatePolicyMonitor::UpdatePolicyMonitor() : UpdatePolicyMonitor(Environment{}) {}

UpdatePolicyMonitor::UpdatePolicyMonitor(Environment environment)
    : state_(std::make_shared<State>(State{std::move(environment)})) {}

UpdatePolicyMonitor::~UpdatePolicyMonitor() = default;

void UpdatePolicyMonitor::start() {
    if (state_->started) return;
    state_->started = true;
    checkOnce(state_);
    tick(state_, state_->clock());
}

void UpdatePolicyMonitor::check() { checkOnce(state_); }

bool UpdatePolicyMonitor::isInFlight() const { return state_->inFlight; }
