/*
 * Tracks, per thread, the innermost SecretStoreBudget and SecretStoreStop in thread-local
 * pointers. Each constructor makes itself current and remembers the previous one, and its
 * destructor puts that one back, so nested objects on one thread must end in reverse order of
 * their making. The process-wide store sits in an atomic pointer; while that is null,
 * secretStore() hands out one static LibsecretStore.
 */
#include "platform/secrets/SecretStore.h"

#include "platform/secrets/LibsecretStore.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<SecretStore*> installed{nullptr};
thread_local SecretStoreBudget* activeBudget = nullptr;
thread_local const SecretStoreStop* activeStop = nullptr;

}  // namespace

std::optional<QByteArray> SecretStore::read(const QString& service, const QString& account) {
    Lookup answer = lookup(service, account);
    // Absent and unanswered both come out as nullopt, which is why decisions that delete state
    // must use lookup().
    if (answer.outcome != Lookup::Outcome::found) return std::nullopt;
    return std::move(answer.value);
}

SecretStoreBudget::SecretStoreBudget(std::chrono::milliseconds total, Prompt prompt)
    : deadline_(total.count()), prompt_(prompt), outer_(activeBudget) {
    // An inner 5 s budget made when the outer has 2 s left keeps the outer's 2 s.
    if (outer_ && outer_->deadline_ < deadline_) deadline_ = outer_->deadline_;
    if (outer_ && !outer_->mayPrompt()) prompt_ = Prompt::never;
    activeBudget = this;
}

SecretStoreBudget::~SecretStoreBudget() { activeBudget = outer_; }

SecretStoreBudget* SecretStoreBudget::current() { return activeBudget; }

void SecretStoreBudget::promptShows() {
    prompted_ = true;
    showing_.start();
}

void SecretStoreBudget::promptGone() {
    if (!showing_.isValid()) return;
    // A forever deadline stays forever; otherwise a prompt that showed for 4000 ms moves the
    // deadline 4000 ms later.
    if (!deadline_.isForever()) deadline_ += showing_.elapsed();
    showing_.invalidate();
}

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
