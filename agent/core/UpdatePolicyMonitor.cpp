#include "agent/core/UpdatePolicyMonitor.h"

#include "agent/core/UpdateFeed.h"
#include "agent/core/UpdateGate.h"
#include "agent/foundation/LogUtils.h"
#include "platform/clock/Clock.h"

#include <QObject>

struct UpdatePolicyMonitor::State {
    Environment environment;
    bool started = false;
    bool stopped = false;
    bool inFlight = false;
    // The hourly timer's context and the owner of the check in flight: when
    // it goes, with the monitor or at stop(), both end at once.
    std::unique_ptr<QObject> work = std::make_unique<QObject>();

    platform::Clock& clock() const { return environment.clock ? *environment.clock : platform::Clock::system(); }
    UpdateGate& gate() const { return environment.gate ? *environment.gate : UpdateGate::shared(); }
};

namespace {

using State = std::shared_ptr<UpdatePolicyMonitor::State>;

// Holds the monitor's state only weakly: a monitor that ends or stops first
// takes its check along, and nothing it lent (the gate) is used after it.
QCoro::Task<> runCheck(std::weak_ptr<UpdatePolicyMonitor::State> weak, updatefeed::Settings settings) {
    std::function<std::optional<UpdatePolicy::Requirement>(const QList<UpdatePolicy::Item>&)> evaluate;
    platform::network::Deadlines deadlines;
    platform::Clock* clock = nullptr;
    const QObject* owner = nullptr;
    {
        const State state = weak.lock();
        if (!state) co_return;
        evaluate = [systemVersion = updatefeed::orRunningSystem(state->environment.systemVersion)](
                       const QList<UpdatePolicy::Item>& items) { return UpdatePolicy::requiredUpdate(items, systemVersion()); };
        deadlines = state->environment.deadlines;
        clock = &state->clock();
        owner = state->work.get();
    }
    auto reading = updatefeed::read(std::move(settings), deadlines, *clock, std::move(evaluate), owner);
    const auto outcome = co_await std::move(reading);
    const State state = weak.lock();
    if (!state) co_return;
    state->inFlight = false;
    if (state->stopped) co_return;
    if (!outcome.verdict) {
        LogUtils::info(QStringLiteral("Politică update: feed ignorat (") + outcome.error +
                       QStringLiteral(") — starea rămâne neschimbată"));
        co_return;
    }
    state->gate().apply(*outcome.verdict);
}

void checkOnce(const State& state) {
    if (state->stopped || state->inFlight) return;
    const auto settings = updatefeed::Settings::fromBundle();
    if (!settings) {
        LogUtils::info(QStringLiteral("Politică update: ") + updatefeed::feedURLKey + QStringLiteral(" / ") +
                       updatefeed::publicKeyKey + QStringLiteral(" lipsă — nicio verificare"));
        return;
    }
    state->inFlight = true;
    runCheck(state, *settings);
}

// The repeating timer: the next tick one interval on. A timer with the
// monitor's work as its context, not a suspended task, so that nothing of it
// is left waiting once the monitor ends or stops.
void scheduleTick(const State& state) {
    if (!state->work) return;
    state->clock().singleShot(UpdatePolicyMonitor::checkInterval, state->work.get(),
                              [weak = std::weak_ptr<UpdatePolicyMonitor::State>(state)] {
                                  const State state = weak.lock();
                                  if (!state) return;
                                  checkOnce(state);
                                  scheduleTick(state);
                              });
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
    if (state_->started || state_->stopped) return;
    state_->started = true;
    checkOnce(state_);
    scheduleTick(state_);
}

void UpdatePolicyMonitor::stop() {
    state_->stopped = true;
    state_->work.reset();
}

void UpdatePolicyMonitor::check() { checkOnce(state_); }

bool UpdatePolicyMonitor::isInFlight() const { return state_->inFlight; }
