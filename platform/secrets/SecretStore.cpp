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

}  // namespace platform
