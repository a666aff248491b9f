/*
 * Turns a response body into a JSON object and then reads its keys with strict types. A caller
 * builds a WireReader on the object, calls the readers it needs, and checks ok() at the end. An
 * absent or null key gives nullopt without error. A present value of the wrong type also gives
 * nullopt but clears ok_, and nothing sets it back. So each reader reports the value, and ok()
 * reports whether the answer as a whole was readable.
 */
#include "agent/service/WireReader.h"

#include <QJsonDocument>
#include <cmath>

std::optional<QJsonObject> WireReader::parseObject(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // A body such as "[1,2]" or "42" parses without error, yet it is not an object, so it is
    // refused as well.
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

std::optional<qint64> WireReader::integer(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    // Whole numbers that fit in 64 bits: exact in a double up to 2^53 only.
    const double number = value.toDouble();
    // For example, 3600.0 passes; 3600.5 fails the trunc test; 1e300 fails the bound; NaN and
    // infinity fail isfinite.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9007199254740992.0)
        return std::nullopt;
    return value.toInteger();
}

std::optional<QJsonValue> WireReader::present(const QString& key) const {
    const QJsonValue value = object_.value(key);
    // Treating null like a missing key lets optional readers return nullopt here without clearing
    // ok_.
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    return value;
}

QString WireReader::requiredString(const QString& key) {
    const auto value = present(key);
    if (!value || !value->isString()) {
        ok_ = false;
        return {};
    }
    return value->toString();
}

std::optional<QString> WireReader::optionalString(const QString& key) {
    const auto value = present(key);
    if (!value) return std::nullopt;
    if (!value->isString()) {
        ok_ = false;
        return std::nullopt;
    }
    return value->toString();
}

std::optional<qint64> WireReader::optionalInteger(const QString& key) {
    const auto value = present(key);
    if (!value) return std::nullopt;
    const auto number = integer(*value);
    // A number with a fraction gives nullopt just like an absent key, so only ok() tells the two
    // apart.
    if (!number) ok_ = false;
    return number;
}

std::optional<QStringList> WireReader::optionalStringArray(const QString& key) {
    const auto value = present(key);
    if (!value) return std::nullopt;
    if (!value->isArray()) {
        ok_ = false;
        return std::nullopt;
    }
    QStringList strings;
    for (const QJsonValue& element : value->toArray()) {
        // One element that is not a string rejects the whole array; no partial list is returned.
        if (!element.isString()) {
            ok_ = false;
            return std::nullopt;
        }
        strings.append(element.toString());
    }
    return strings;
}

std::optional<QJsonObject> WireReader::optionalObject(const QString& key) {
    const auto value = present(key);
    if (!value) return std::nullopt;
    if (!value->isObject()) {
        ok_ = false;
        return std::nullopt;
    }
    return value->toObject();
}

std::optional<QJsonArray> WireReader::optionalArray(const QString& key) {
    const auto value = present(key);
    if (!value) return std::nullopt;
    if (!value->isArray()) {
        ok_ = false;
        return std::nullopt;
    }
    return value->toArray();
}
