#include "platform/secrets/SecretStore.h"

#include "platform/secrets/LibsecretStore.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<SecretStore*> installed{nullptr};
thread_local const SecretStoreBudget* activeBudget = nullptr;
thread_local const SecretStoreStop* activeStop = nullptr;

}  // namespace

std::optional<QByteArray> SecretStore::read(const QString& service, const QString& account) {
    Lookup answer = lookup(service, account);
    if (answer.outcome != Lookup::Outcome::found) return std::nullopt;
    return std::move(answer.value);
}

SecretStoreBudget::SecretStoreBudget(std::chrono::milliseconds total)
    : deadline_(total.count()), outer_(activeBudget) {
    if (outer_ && outer_->deadline_ < deadline_) deadline_ = outer_->deadline_;
    activeBudget = this;
}

SecretStoreBudget::~SecretStoreBudget() { activeBudget = outer_; }

const SecretStoreBudget* SecretStoreBudget::current() { return activeBudget; }

SecretStoreStop::SecretStoreStop(std::stop_token stop)
    : fromOwn_(std::move(stop), Request{combined_}), outer_(activeStop) {
    if (outer_) fromOuter_.emplace(outer_->token(), Request{combined_});
    activeStop = this;
}

SecretStoreStop::~SecretStoreStop() { activeStop = outer_; }

const SecretStoreStop* SecretStoreStop::current() { return activeStop; }

bool SecretStoreStop::requested() { return activeStop && activeStop->token().stop_requested(); }

SecretStore& secretStore() {
    if (SecretStore* store = installed.load()) return *store;
    static LibsecretStore system;
    return system;
}

void setSecretStore(SecretStore* store) { installed.store(store); }

}  // namespace platform
