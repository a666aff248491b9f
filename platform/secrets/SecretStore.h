#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace platform {

// Generic passwords, each identified by its service and account alone: where
// the agent keeps its small secrets and remembered values.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // What a lookup learnt of one item. "Unanswered" means nothing is known:
    // no secret service, an item that stays locked, a D-Bus error or time-out.
    struct Lookup {
        enum class Outcome { found, absent, unanswered };
        Outcome outcome = Outcome::absent;
        QByteArray value;  // when found
        QString failure;   // when unanswered: why, for the log

        static Lookup found(QByteArray value) { return {Outcome::found, std::move(value), {}}; }
        static Lookup absent() { return {}; }
        static Lookup unanswered(QString why) { return {Outcome::unanswered, {}, std::move(why)}; }
    };
    // The item's value, unlocking it if need be; a store that did not answer
    // is never reported as an item that is not there.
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
    // be deleted (unlocking refused, no secret service).
    virtual bool remove(const QString& service, const QString& account) = 0;

    // What removeOne found and did.
    struct OneRemoval {
        bool found = false;  // an item was there (a failed search finds nothing)
        qint32 status = 0;   // 0 when it was deleted, else why not
    };
    // Deletes at most one item of this service and account. Items written by
    // other programs may share a service and account; each call takes one.
    virtual OneRemoval removeOne(const QString& service, const QString& account) = 0;
};

// The process-wide store: the one set last, else the desktop's Secret Service.
SecretStore& secretStore();
// Installs `store` (not owned) for the whole process; nullptr restores the
// Secret Service one. Tests install their fake here.
void setSecretStore(SecretStore* store);

}  // namespace platform
