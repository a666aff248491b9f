#include "platform/secrets/SecretStore.h"

#include "platform/secrets/LibsecretStore.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<SecretStore*> installed{nullptr};

}  // namespace

std::optional<QByteArray> SecretStore::read(const QString& service, const QString& account) {
    Lookup answer = lookup(service, account);
    if (answer.outcome != Lookup::Outcome::found) return std::nullopt;
    return std::move(answer.value);
}

SecretStore& secretStore() {
    if (SecretStore* store = installed.load()) return *store;
    static LibsecretStore system;
    return system;
}

void setSecretStore(SecretStore* store) { installed.store(store); }

}  // namespace platform
