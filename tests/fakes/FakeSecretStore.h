#pragma once

#include "platform/secrets/SecretStore.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// An in-memory secret store. `failStores` makes every store fail with that
// status and leave the item as it was, as the real store does. `extraCopies`
// holds further items under a pair that has one in `items` (other programs'
// items may share a pair); only removeOne takes them one at a time.
// `failRemovals` makes every delete fail and leave the item (a locked keyring
// whose unlock was refused). `unanswered` makes every lookup and removeOne
// go unanswered with that reason (no secret service); remove and store still
// act, so that a caller that deletes on such an answer is seen deleting.
// `locked` is a locked keyring: outside a SecretStoreBudget a lookup or a
// removal unlocks it with a prompt (counted in `prompts`) and goes on; under
// one it is unanswered as locked and deletes nothing. `whileLookingUp` and
// `whileRemoving` run at the start of every lookup and removeOne, on the
// caller's thread, as a keyring that waits for its password holds its
// caller. A lookup or removeOne made once the caller's SecretStoreStop was
// requested is unanswered.
// Every call notes the deadline of the budget it ran under, if any. Calls
// may come from several threads at once; a test arranges and reads the
// fields while none runs.
class FakeSecretStore final : public platform::SecretStore {
public:
    using Key = std::pair<QString, QString>;

    Lookup lookup(const QString& service, const QString& account) override {
        if (whileLookingUp) whileLookingUp();
        const std::lock_guard lock(mutex_);
        note();
        lookups.push_back({{service, account}, platform::SecretStoreBudget::current() != nullptr});
        if (platform::SecretStoreStop::requested()) return Lookup::unanswered(QStringLiteral("stopped"));
        if (!unanswered.isEmpty()) return Lookup::unanswered(unanswered);
        if (!mayGoOn()) return Lookup::lockedAway(QStringLiteral("the item is locked"));
        const auto found = items.find({service, account});
        if (found == items.end()) return Lookup::absent();
        return Lookup::found(found->second);
    }
    bool contains(const QString& service, const QString& account) override {
        const std::lock_guard lock(mutex_);
        note();
        return unanswered.isEmpty() && items.count({service, account}) > 0;
    }
    qint32 store(const QString& service, const QString& account, const QByteArray& value) override {
        const std::lock_guard lock(mutex_);
        note();
        ++storeCalls;
        if (failStores != 0) return failStores;
        items[{service, account}] = value;
        return 0;
    }
    bool remove(const QString& service, const QString& account) override {
        const std::lock_guard lock(mutex_);
        note();
        if (failRemovals != 0 || !mayGoOn()) return false;
        items.erase({service, account});
        extraCopies.erase({service, account});
        return true;
    }
    OneRemoval removeOne(const QString& service, const QString& account) override {
        if (whileRemoving) whileRemoving();
        const std::lock_guard lock(mutex_);
        note();
        ++removeOneCalls;
        if (platform::SecretStoreStop::requested()) return OneRemoval::unanswered(QStringLiteral("stopped"));
        if (!unanswered.isEmpty()) return OneRemoval::unanswered(unanswered);
        const Key key{service, account};
        if (items.count(key) == 0) return {};
        if (!mayGoOn()) return OneRemoval::lockedAway(QStringLiteral("the item is locked"));
        if (failRemovals != 0) return {OneRemoval::Outcome::failed, failRemovals, {}};
        const auto extra = extraCopies.find(key);
        if (extra != extraCopies.end() && extra->second > 0) {
            if (--extra->second == 0) extraCopies.erase(extra);
        } else {
            items.erase(key);
        }
        return {OneRemoval::Outcome::deleted, 0, {}};
    }
    // Items under this pair, counting the extra copies.
    int copies(const QString& service, const QString& account) const {
        const Key key{service, account};
        if (items.count(key) == 0) return 0;
        const auto extra = extraCopies.find(key);
        return 1 + (extra == extraCopies.end() ? 0 : extra->second);
    }

    std::map<Key, QByteArray> items;
    std::map<Key, int> extraCopies;
    qint32 failStores = 0;
    qint32 failRemovals = 0;  // remove fails, removeOne finds the item and fails with this status
    QString unanswered;
    bool locked = false;
    int prompts = 0;
    // Per call, the deadline (QDeadlineTimer::deadline()) of the budget it
    // ran under; none outside a budget.
    std::vector<std::optional<qint64>> deadlines;
    // Every lookup: its item, and whether it ran under a budget (so could not prompt).
    std::vector<std::pair<Key, bool>> lookups;
    int storeCalls = 0;
    int removeOneCalls = 0;
    std::function<void()> whileLookingUp;
    std::function<void()> whileRemoving;  // the same, at the start of every removeOne

private:
    std::mutex mutex_;

    void note() {
        const platform::SecretStoreBudget* budget = platform::SecretStoreBudget::current();
        deadlines.push_back(budget ? std::optional<qint64>(budget->deadline().deadline()) : std::nullopt);
    }
    // A locked keyring is unlocked only where a prompt may show.
    bool mayGoOn() {
        if (!locked) return true;
        if (platform::SecretStoreBudget::current()) return false;
        ++prompts;
        locked = false;
        return true;
    }
};

// Makes `store` the process-wide secret store for one scope.
class ScopedSecretStore {
public:
    explicit ScopedSecretStore(platform::SecretStore& store) { platform::setSecretStore(&store); }
    ~ScopedSecretStore() { platform::setSecretStore(nullptr); }
    ScopedSecretStore(const ScopedSecretStore&) = delete;
    ScopedSecretStore& operator=(const ScopedSecretStore&) = delete;
};
