#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

// Reads the service's JSON answers the way a strict decoder does: a listed key
// whose value has another type, or a missing required key, makes the whole
// answer unreadable; null counts as absent; unlisted keys are ignored.
// Numbers are integers only when they have no fraction (Qt's toInt() would
// quietly turn 3600.5 into 0).
class WireReader {
public:
    explicit WireReader(QJsonObject object) : object_(std::move(object)) {}

    // The body as a JSON object, or nullopt (not JSON, or not an object).
    static std::optional<QJsonObject> parseObject(const QByteArray& body);
    static std::optional<qint64> integer(const QJsonValue& value);

    QString requiredString(const QString& key);
    std::optional<QString> optionalString(const QString& key);
    std::optional<qint64> optionalInteger(const QString& key);
    std::optional<QStringList> optionalStringArray(const QString& key);
    std::optional<QJsonObject> optionalObject(const QString& key);
    std::optional<QJsonArray> optionalArray(const QString& key);

    // False once any read above met a missing required key or a wrong type.
    bool ok() const { return ok_; }

private:
    std::optional<QJsonValue> present(const QString& key) const;

    QJsonObject object_;
    bool ok_ = true;
};
