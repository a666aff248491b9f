#pragma once

#include "platform/secrets/SecretStore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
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
// `locked` is a locked keyring: where a prompt may show (outside a
// SecretStoreBudget, or under one that lets it) a lookup, a store or a removal
// unlocks it with a prompt (counted in `prompts`) and goes on; elsewhere it is
// unanswered as locked, stores and deletes nothing. With `promptWaits` the
// prompt waits for the person (answerPrompt), the caller's stop, or `promptLimit`, as the
// keyring's does. `whileLookingUp` and `whileRemoving` run at the start of
// every lookup and removeOne, on the caller's thread, as a keyring that waits
// for its password holds its caller (`whileStoring` likewise for store). A lookup or removeOne made once the
// caller's SecretStoreStop was requested is unanswered; a store or remove
// then fails.
// silence() makes it a store that answers nothing (a stopped keyring daemon):
// every call waits for its budget's deadline, its stop, speak(), or D-Bus's
// time-out (`silenceLimit`), then is unanswered or fails.
// Every call notes the deadline of the budget it ran under, if any. Calls
// may come from several threads at once; a test arranges and reads the
// fields while none runs (the silence and the prompt excepted).
class FakeSecretStore final : public platform::SecretStore {
public:
    using Key = std::pair<QString, QString>;

    Lookup lookup(const QString& service, const QString& account) override {
        if (whileLookingUp) whileLookingUp();
        if (const auto why = awaitSpeech()) return Lookup::unanswered(*why);
        std::unique_lock lock(mutex_);
        note();
        lookups.push_back({{service, account}, platform::SecretStoreBudget::current() != nullptr});
        if (platform::SecretStoreStop::requested()) return Lookup::unanswered(QStringLiteral("stopped"));
        if (!unanswered.isEmpty()) return Lookup::unanswered(unanswered);
        if (!mayGoOn(lock)) return Lookup::lockedAway(QStringLiteral("the item is locked"));
        const auto found = items.find({service, account});
        if (found == items.end()) return Lookup::absent();
        return Lookup::found(found->second);
    }
    bool contains(const QString& service, const QString& account) override {
        if (awaitSpeech()) return false;
        const std::lock_guard lock(mutex_);
        note();
        return unanswered.isEmpty() && items.count({service, account}) > 0;
    }
    qint32 store(const QString& service, const QString& account, const QByteArray& value) override {
        if (whileStoring) whileStoring();
        if (awaitSpeech()) return silentStatus;
        std::unique_lock lock(mutex_);
        note();
        ++storeCalls;
        if (platform::SecretStoreStop::requested()) return silentStatus;
        if (failStores != 0) return failStores;
        if (!mayGoOn(lock)) return lockedStatus;
        items[{service, account}] = value;
        return 0;
    }
    bool remove(const QString& service, const QString& account) override {
        if (awaitSpeech()) return false;
        std::unique_lock lock(mutex_);
        note();
        if (platform::SecretStoreStop::requested() || failRemovals != 0 || !mayGoOn(lock)) return false;
        items.erase({service, account});
        extraCopies.erase({service, account});
        return true;
    }
    OneRemoval removeOne(const QString& service, const QString& account) override {
        if (whileRemoving) whileRemoving();
        if (const auto why = awaitSpeech()) return OneRemoval::unanswered(*why);
        std::unique_lock lock(mutex_);
        note();
        ++removeOneCalls;
        if (platform::SecretStoreStop::requested()) return OneRemoval::unanswered(QStringLiteral("stopped"));
        if (!unanswered.isEmpty()) return OneRemoval::unanswered(unanswered);
        const Key key{service, account};
        if (items.count(key) == 0) return {};
        if (!mayGoOn(lock)) return OneRemoval::lockedAway(QStringLiteral("the item is locked"));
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

    // The store answers nothing from now on / again.
    void silence() {
        const std::lock_guard lock(voice_);
        silent_ = true;
    }
    void speak() {
        {
            const std::lock_guard lock(voice_);
            silent_ = false;
        }
        voiceChanged_.notify_all();
    }
    // The calls that wait on the silent store now.
    int waitingCalls() const {
        const std::lock_guard lock(voice_);
        return waiting_;
    }
    // Whether a prompt that waits for the person shows now.
    bool promptShowing() const {
        const std::lock_guard lock(voice_);
        return promptShowing_;
    }
    // The person answers the prompt that shows, or the next one: with the
    // keyring's password (unlocks it) or without (dismisses it).
    void answerPrompt(bool unlock) {
        {
            const std::lock_guard lock(voice_);
            promptAnswer_ = unlock;
        }
        voiceChanged_.notify_all();
    }

    static constexpr qint32 lockedStatus = 2;   // the secret service's "is locked"
    static constexpr qint32 silentStatus = 19;  // a call cancelled at its deadline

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
    std::function<void()> whileStoring;   // the same, at the start of every store
    bool promptWaits = false;
    std::chrono::milliseconds silenceLimit{25000};
    // How long a waiting prompt waits for the person before it reads as dismissed.
    std::chrono::milliseconds promptLimit{120000};
    // Calls made on the thread that made this store (the tests' main thread).
    std::atomic<int> callsOnCreatingThread{0};

private:
    std::mutex mutex_;
    mutable std::mutex voice_;
    std::condition_variable_any voiceChanged_;
    bool silent_ = false;
    int waiting_ = 0;
    bool promptShowing_ = false;
    std::optional<bool> promptAnswer_;
    const std::thread::id creatingThread_ = std::this_thread::get_id();

    void note() {
        if (std::this_thread::get_id() == creatingThread_) ++callsOnCreatingThread;
        const platform::SecretStoreBudget* budget = platform::SecretStoreBudget::current();
        deadlines.push_back(budget ? std::optional<qint64>(budget->deadline().deadline()) : std::nullopt);
    }
    // Waits for `done`, until `until` if given, or for the caller's stop;
    // false when `done` did not come.
    template <typename Done>
    bool awaitOrStop(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::steady_clock::time_point> until,
                     Done done) {
        const platform::SecretStoreStop* stop = platform::SecretStoreStop::current();
        if (stop && until) return voiceChanged_.wait_until(lock, stop->token(), *until, done);
        if (stop) return voiceChanged_.wait(lock, stop->token(), done);
        if (until) return voiceChanged_.wait_until(lock, *until, done);
        voiceChanged_.wait(lock, done);
        return true;
    }
    // While the store is silent: nullopt once it speaks again, else why the
    // call goes unanswered.
    std::optional<QString> awaitSpeech() {
        std::unique_lock lock(voice_);
        if (!silent_) return std::nullopt;
        auto until = std::chrono::steady_clock::now() + silenceLimit;
        if (const platform::SecretStoreBudget* budget = platform::SecretStoreBudget::current())
            until = std::min(until, std::chrono::steady_clock::now() + budget->deadline().remainingTimeAsDuration());
        ++waiting_;
        const bool spoke = awaitOrStop(lock, until, [this] { return !silent_; });
        --waiting_;
        if (spoke) return std::nullopt;
        if (platform::SecretStoreStop::requested()) return QStringLiteral("stopped");
        return QStringLiteral("no answer in time");
    }
    // A locked keyring is unlocked only where a prompt may show.
    bool mayGoOn(std::unique_lock<std::mutex>& lock) {
        if (!locked) return true;
        platform::SecretStoreBudget* budget = platform::SecretStoreBudget::current();
        if (budget && !budget->mayPrompt()) return false;
        ++prompts;
        if (budget) budget->promptShows();
        bool unlocked = true;
        if (promptWaits) {
            lock.unlock();
            unlocked = awaitPromptAnswer();
            lock.lock();
        }
        if (budget) budget->promptGone();
        if (unlocked) locked = false;
        return unlocked;
    }
    // The person's answer at the prompt; false also when the caller's stop took the prompt away.
    bool awaitPromptAnswer() {
        std::unique_lock lock(voice_);
        promptShowing_ = true;
        const bool answered = awaitOrStop(lock, std::chrono::steady_clock::now() + promptLimit,
                                           [this] { return promptAnswer_.has_value(); });
        promptShowing_ = false;
        const bool unlocked = answered && *std::exchange(promptAnswer_, std::nullopt);
        return unlocked;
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
