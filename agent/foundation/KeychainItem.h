#pragma once

#include "platform/secrets/SecretStore.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <optional>

// One generic-password item of the agent's secret store, and the rules all
// its stores share: every read failure reads as absent, a replace reports
// only its status, a delete says whether the item is gone. A caller that
// decides what to delete on what is stored reads with lookup(), which keeps a
// store that did not answer apart from an item that is not there.
class KeychainItem {
public:
    KeychainItem(QString service, QString account) : service_(std::move(service)), account_(std::move(account)) {}

    std::optional<QByteArray> read() const;
    platform::SecretStore::Lookup lookup() const;
    // UTF-8 text; absent when it does not decode or is empty.
    std::optional<QString> readText() const;
    // A JSON object; absent when the value is not one.
    std::optional<QJsonObject> readObject() const;
    // A JSON object whose values are all strings; any other value, a
    // non-object top level or unparsable data makes the whole read absent.
    std::optional<QHash<QString, QString>> readStringObject() const;
    bool exists() const;
    // readStringObject's rule, for a value already read.
    static std::optional<QHash<QString, QString>> stringObject(const QByteArray& value);

    // 0 on success, else the store's status code for the log line.
    qint32 replace(const QByteArray& value) const;
    // True when no such item is left; a caller that records the deletion as
    // done records it only then.
    bool remove() const;

    // Compact serialisation of a JSON object, the form values are stored in.
    static QByteArray serialize(const QJsonObject& object);

private:
    QString service_;
    QString account_;
};
