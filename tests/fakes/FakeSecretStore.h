#pragma once

#include "platform/secrets/SecretStore.h"

#include <map>
#include <utility>

// An in-memory secret store. `failStores` makes every store fail with that
// status and leave the item as it was, as the real store does; `failRemoves`
// makes every delete fail and leave the item (a locked keyring whose unlock
// was refused).
class FakeSecretStore final : public platform::SecretStore {
public:
    using Key = std::pair<QString, QString>;

    std::optional<QByteArray> read(const QString& service, const QString& account) override {
        const auto found = items.find({service, account});
        if (found == items.end()) return std::nullopt;
        return found->second;
    }
    bool contains(const QString& service, const QString& account) override {
        return items.count({service, account}) > 0;
    }
    qint32 store(const QString& service, const QString& account, const QByteArray& value) override {
        ++storeCalls;
        if (failStores != 0) return failStores;
        items[{service, account}] = value;
        return 0;
    }
    bool remove(const QString& service, const QString& account) override {
        if (failRemoves) return false;
        items.erase({service, account});
        return true;
    }

    std::map<Key, QByteArray> items;
    qint32 failStores = 0;
    bool failRemoves = false;
    int storeCalls = 0;
};

// Makes `store` the process-wide secret store for one scope.
class ScopedSecretStore {
public:
    explicit ScopedSecretStore(platform::SecretStore& store) { platform::setSecretStore(&store); }
    ~ScopedSecretStore() { platform::setSecretStore(nullptr); }
    ScopedSecretStore(const ScopedSecretStore&) = delete;
    ScopedSecretStore& operator=(const ScopedSecretStore&) = delete;
};
