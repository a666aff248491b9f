#include "platform/secrets/SecretStore.h"

#include "platform/secrets/LibsecretStore.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<SecretStore*> installed{nullptr};

}  // namespace

SecretStore& secretStore() {
    if (SecretStore* store = installed.load()) return *store;
    static LibsecretStore system;
    return system;
}

void setSecretStore(SecretStore* store) { installed.store(store); }

SecretStore::OneRemoval SecretStore::removeOne(const QString& service, const QString& account) {
    if (!contains(service, account)) return {};
    remove(service, account);
    // The only failure this can see: the item is still there.
    return {true, contains(service, account) ? -1 : 0};
}

}  // namespace platform
