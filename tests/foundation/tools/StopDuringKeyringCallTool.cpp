// A program whose keyring step calls a store that never returns, as libsecret
// may after the keyring daemon aborted at a dismissed prompt. It says
// "waiting" once the call hangs; SIGTERM then ends its event loop, and it
// gives the step up as the agent does at its stop and returns from main.
#include "agent/foundation/KeyringAction.h"
#include "platform/secrets/SecretStore.h"
#include "platform/session/SigtermPowerOffNotifier.h"

#include <QCoreApplication>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

class NeverAnswering final : public platform::SecretStore {
public:
    Lookup lookup(const QString&, const QString&) override { return hang(), Lookup::unanswered({}); }
    bool contains(const QString&, const QString&) override { return hang(), false; }
    qint32 store(const QString&, const QString&, const QByteArray&) override { return hang(), 1; }
    bool remove(const QString&, const QString&) override { return hang(), false; }
    OneRemoval removeOne(const QString&, const QString&) override { return hang(), OneRemoval::unanswered({}); }

    void awaitCaller() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return called_; });
    }

private:
    // Deaf to the caller's stop and its deadline.
    void hang() {
        std::unique_lock lock(mutex_);
        called_ = true;
        changed_.notify_all();
        changed_.wait(lock, [] { return false; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool called_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // Never destroyed: its call outlives main.
    auto* store = new NeverAnswering;
    platform::setSecretStore(store);
    platform::SigtermPowerOffNotifier stop;
    QObject::connect(&stop, &platform::PowerOffNotifier::willPowerOff, &app, &QCoreApplication::quit);

    std::stop_source keyringStop;
    const KeyringAction action(keyringStop.get_token());
    QCoro::Task<> step = action.run([] { platform::secretStore().lookup(QStringLiteral("s"), QStringLiteral("a")); });
    store->awaitCaller();
    std::puts("waiting");
    std::fflush(stdout);

    app.exec();
    keyringStop.request_stop();
    if (!KeyringAction::awaitSteps(QDeadlineTimer(500))) std::puts("given up");
    std::fflush(stdout);
    return 0;
}
