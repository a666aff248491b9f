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

    // The item's value; nullopt when there is none or it cannot be read
    // (no secret service, locked, refused): callers cannot tell these apart.
    virtual std::optional<QByteArray> read(const QString& service, const QString& account) = 0;
    // Whether the item exists, without reading its value.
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
