#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <optional>
#include <stop_token>

namespace platform {

// Generic passwords, each identified by its service and account alone: where
// the agent keeps its small secrets and remembered values.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // What a lookup learnt of one item. "Unanswered" means nothing is known:
    // no secret service, an item that stays locked, a locked keyring that
    // shows no item, a D-Bus error or time-out. "Absent" comes only from an
    // unlocked store that holds no such item. A locked item or keyring is
    // said the same way by every call (here and in OneRemoval): unanswered,
    // with `locked` set, made by lockedAway(): the store did answer, that
    // unlocking it asks the person for its password.
    struct Lookup {
        enum class Outcome { found, absent, unanswered };
        Outcome outcome = Outcome::absent;
        QByteArray value;  // when found
        QString failure;   // when unanswered: why, for the log
        bool locked = false;  // when unanswered: the item or its keyring is locked

        static Lookup found(QByteArray value) { return {Outcome::found, std::move(value), {}}; }
        static Lookup absent() { return {}; }
        static Lookup unanswered(QString why) { return {Outcome::unanswered, {}, std::move(why)}; }
        static Lookup lockedAway(QString why) { return {Outcome::unanswered, {}, std::move(why), true}; }
    };
    // The item's value, unlocking it if need be where a prompt may show;
    // a store that did not answer is never reported as an item that is not there.
    virtual Lookup lookup(const QString& service, const QString& account) = 0;
    // The value when one was found; nullopt when there is none or the store
    // did not answer. Only for callers that show what is stored: a decision
    // that deletes or rewrites stored state takes lookup().
    std::optional<QByteArray> read(const QString& service, const QString& account);
    // Whether the item exists, without reading its value; false also when the
    // store does not answer.
    virtual bool contains(const QString& service, const QString& account) = 0;
    // Creates the item or replaces its value in place, so a failure never
    // leaves the old value deleted. 0 on success, else a non-zero status code
    // for the caller's log line.
    virtual qint32 store(const QString& service, const QString& account, const QByteArray& value) = 0;
    // Removes the item, unlocking it first when it is locked. True when no
    // such item is left (also when there was none); false when it could not
    // be deleted (unlocking refused, no secret service, a locked keyring
    // that may hold it).
    virtual bool remove(const QString& service, const QString& account) = 0;

    // What removeOne found and did.
    struct OneRemoval {
        enum class Outcome {
            deleted,
            none,        // no such item to be seen
            failed,      // one is there and its deletion failed
            // Nothing was deleted and nothing is known: no secret service, a
            // failed search, no answer in time, stopped; or one is there,
            // locked, and was not unlocked (`locked`).
            unanswered,
        };
        Outcome outcome = Outcome::none;
        qint32 status = 0;  // when failed: the store's status, never 0
        QString failure;    // when unanswered: why, for the log
        bool locked = false;  // when unanswered: the item is locked, see Lookup

        static OneRemoval unanswered(QString why) { return {Outcome::unanswered, 0, std::move(why)}; }
        static OneRemoval lockedAway(QString why) { return {Outcome::unanswered, 0, std::move(why), true}; }
    };
    // Deletes at most one item of this service and account, unlocking it if
    // need be where a prompt may show. Items written by other programs
    // may share a service and account; each call takes one.
    virtual OneRemoval removeOne(const QString& service, const QString& account) = 0;
};

// Bounds the secret-store calls that the creating thread makes while it
// lives: together they end by one deadline, after which every call is
// unanswered or fails at once. An inner budget keeps the outer's deadline when
// that comes first, and prompts only where the outer one may.
//
// Prompt::never: no call prompts (a locked store then reads as unanswered,
// as it would with nobody at the screen). Prompt::once: the first call that
// meets a locked store shows its prompt (the keyring asking for its password)
// and waits for the person, and the deadline waits with it: it moves on by the
// time the prompt showed. Later calls under the budget do not prompt, whatever
// the person answered. The deadline bounds a store that does not answer.
class SecretStoreBudget {
public:
    enum class Prompt { never, once };

    explicit SecretStoreBudget(std::chrono::milliseconds total, Prompt prompt = Prompt::never);
    ~SecretStoreBudget();
    SecretStoreBudget(const SecretStoreBudget&) = delete;
    SecretStoreBudget& operator=(const SecretStoreBudget&) = delete;

    // The budget in force on the calling thread; null outside any.
    static SecretStoreBudget* current();
    QDeadlineTimer deadline() const { return deadline_; }
    // Whether a call made now may show the store's prompt.
    bool mayPrompt() const { return prompt_ == Prompt::once && !prompted_; }
    // Whether a prompt showed under this budget.
    bool prompted() const { return prompted_; }

    // Said by the store, on the calling thread: its prompt shows from now,
    // and it has gone.
    void promptShows();
    void promptGone();

private:
    QDeadlineTimer deadline_;
    Prompt prompt_;
    bool prompted_ = false;
    QElapsedTimer showing_;
    SecretStoreBudget* outer_;
};

// Lets another thread end the secret-store calls that the creating thread
// makes while it lives: once `stop` is requested, a call that waits on the
// store ends at once as unanswered or failed, and one that waits on a person
// at a prompt it caused withdraws the prompt and ends once the store says
// that it has gone (a caller that must not wait on the store for that keeps
// a deadline of its own); every later call ends at once without asking. An
// inner one stops the calls when the outer one does as well.
class SecretStoreStop {
public:
    explicit SecretStoreStop(std::stop_token stop);
    ~SecretStoreStop();
    SecretStoreStop(const SecretStoreStop&) = delete;
    SecretStoreStop& operator=(const SecretStoreStop&) = delete;

    // The stop in force on the calling thread; null outside any.
    static const SecretStoreStop* current();
    // True when the calling thread's calls have been stopped.
    static bool requested();
    // Requested by this one's stop or by an outer one's.
    std::stop_token token() const { return combined_.get_token(); }

private:
    struct Request {
        std::stop_source target;
        void operator()() const { target.request_stop(); }
    };

    std::stop_source combined_;
    std::stop_callback<Request> fromOwn_;
    std::optional<std::stop_callback<Request>> fromOuter_;
    const SecretStoreStop* outer_;
};

// The process-wide store: the one set last, else the desktop's Secret Service.
SecretStore& secretStore();
// Installs `store` (not owned) for the whole process; nullptr restores the
// Secret Service one. Tests install their fake here.
void setSecretStore(SecretStore* store);

}  // namespace platform
