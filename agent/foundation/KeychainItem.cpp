/*
 * Wraps the platform secret store for one (service, account) pair, and every call passes that
 * stored pair to platform::secretStore(). read gives raw bytes or nullopt. readText, readObject
 * and readStringObject add strict UTF-8 and JSON checks on top and fold each failure into nullopt.
 * JSON values are written as serialize's compact bytes through replace.
 */
#include "agent/foundation/KeychainItem.h"

#include "agent/foundation/util/Strict.h"
#include "platform/secrets/SecretStore.h"

#include <QJsonDocument>
#include <QJsonParseError>

std::optional<QByteArray> KeychainItem::read() const { return platform::secretStore().read(service_, account_); }

platform::SecretStore::Lookup KeychainItem::lookup() const { return platform::secretStore().lookup(service_, account_); }

std::optional<QString> KeychainItem::readText() const {
    const auto bytes = read();
    if (!bytes) return std::nullopt;
    auto text = strict::decodeUtf8(*bytes);
    // An empty string counts as absent, so an item holding "" behaves like no item.
    if (!text || text->isEmpty()) return std::nullopt;
    return text;
}

namespace {

// Shared by readObject and stringObject. A parse error or a top-level array or scalar gives
// nullopt.
std::optional<QJsonObject> objectFrom(const QByteArray& bytes) {
    // The JSON reader the values were written for refuses invalid UTF-8; Qt's
    // would quietly replace it.
    if (!strict::decodeUtf8(bytes)) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

}  // namespace

std::optional<QJsonObject> KeychainItem::readObject() const {
    const auto bytes = read();
    if (!bytes) return std::nullopt;
    return objectFrom(*bytes);
}

std::optional<QHash<QString, QString>> KeychainItem::readStringObject() const {
    const auto bytes = read();
    if (!bytes) return std::nullopt;
    return stringObject(*bytes);
}

std::optional<QHash<QString, QString>> KeychainItem::stringObject(const QByteArray& value) {
    const auto object = objectFrom(value);
    if (!object) return std::nullopt;
    QHash<QString, QString> strings;
    for (auto it = object->begin(); it != object->end(); ++it) {
        // A single non-string value, such as a number, null or a nested object, rejects the whole
        // object instead of skipping that key; {"cnp":"a","pin":1234} gives nullopt, while {}
        // gives an empty hash.
        if (!it->isString()) return std::nullopt;
        strings.insert(it.key(), it->toString());
    }
    return strings;
}

bool KeychainItem::exists() const { return platform::secretStore().contains(service_, account_); }

qint32 KeychainItem::replace(const QByteArray& value) const {
    return platform::secretStore().store(service_, account_, value);
}

bool KeychainItem::remove() const { return platform::secretStore().remove(service_, account_); }

QByteArray KeychainItem::serialize(const QJsonObject& object) {
    // Compact output has no whitespace; {"a":"b"} is stored as exactly those nine bytes.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
