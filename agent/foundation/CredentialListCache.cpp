/*
 * Saves and restores the list of credentials as a JSON array in one file under the application
 * support folder. save() builds the text by hand with encodeEntry(), which keeps the members in a
 * fixed order and leaves out the absent ones. load() reverses this: it checks the bytes, parses
 * the array and runs decodeEntry() on each element. A single bad element makes the whole cache
 * read as empty.
 */
#include "agent/foundation/CredentialListCache.h"

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/util/Strict.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/RegularFile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

// One JSON string, escaped as the JSON writer escapes it.
QByteArray jsonString(const QString& text) {
    // Qt's JSON writer only serialises whole documents, so the string is wrapped in a one-element
    // array and the brackets are cut off. For example, a"b becomes ["a\"b"], from which "a\"b" is
    // kept, quotes included.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Members in a fixed order (QJsonObject would sort them); absent ones left out.
QByteArray encodeEntry(const rest::CredentialInfo& info) {
    QByteArray out = "{\"credentialID\":" + jsonString(info.credentialID);
    const auto member = [&out](const char* name, const std::optional<QString>& value) {
        if (value) out += ",\"" + QByteArray(name) + "\":" + jsonString(*value);
    };
    // The certificate is stored as base64 text because JSON cannot hold raw bytes.
    // sessionSecondFactorValidUntil is never written.
    if (info.certificateDER) member("certificateDER", QString::fromLatin1(info.certificateDER->toBase64()));
    member("subjectDN", info.subjectDN);
    member("authExpression", info.authExpression);
    member("mediumType", info.mediumType);
    return out + '}';
}

// A missing or null member is absent; any other non-string fails the decode.
bool optionalString(const QJsonObject& object, const QString& name, std::optional<QString>& out) {
    const QJsonValue value = object.value(name);
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isString()) return false;
    out = value.toString();
    return true;
}

std::optional<rest::CredentialInfo> decodeEntry(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue id = object.value(QStringLiteral("credentialID"));
    // An entry without a string credentialID is rejected, and with it the whole file.
    if (!id.isString()) return std::nullopt;
    rest::CredentialInfo info;
    info.credentialID = id.toString();
    std::optional<QString> certificate;
    if (!optionalString(object, QStringLiteral("certificateDER"), certificate) ||
        !optionalString(object, QStringLiteral("subjectDN"), info.subjectDN) ||
        !optionalString(object, QStringLiteral("authExpression"), info.authExpression) ||
        !optionalString(object, QStringLiteral("mediumType"), info.mediumType))
        return std::nullopt;
    if (certificate) {
        // A malformed base64 value rejects the entry instead of leaving the certificate empty.
        info.certificateDER = strict::decodeBase64(certificate->toLatin1());
        if (!info.certificateDER) return std::nullopt;
    }
    return info;
}

}  // namespace

QString CredentialListCache::filePath() {
    return CertificateManager::appSupportDir() + QStringLiteral("/credentials-cache.json");
}

void CredentialListCache::save(const QList<rest::CredentialInfo>& credentials) {
    QByteArray json = "[";
    for (qsizetype i = 0; i < credentials.size(); ++i) {
        if (i > 0) json += ',';
        json += encodeEntry(credentials[i]);
    }
    json += ']';
    QString error;
    // Mode 0600 keeps the file to its owner. A failed write is only logged, so callers carry on
    // with whatever file was there before.
    if (!platform::files::writeAtomically(filePath(), json, 0600, &error))
        LogUtils::error(QStringLiteral("Cache certificate: scriere eșuată — ") + error);
}

QList<rest::CredentialInfo> CredentialListCache::load() {
    const auto read = platform::files::readRegularFile(filePath());
    if (!read) return {};
    const QByteArray& bytes = *read;
    // The strict UTF-8 check runs before parsing, so invalid byte sequences reject the file rather
    // than being accepted by the JSON parser.
    if (!strict::decodeUtf8(bytes)) return {};
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) return {};
    QList<rest::CredentialInfo> credentials;
    for (const QJsonValue& value : document.array()) {
        auto info = decodeEntry(value);
        // Any failed entry discards the entries already decoded, so the result is the whole list
        // or nothing. An empty array gives an empty list.
        if (!info) return {};
        credentials.append(std::move(*info));
    }
    return credentials;
}

void CredentialListCache::clear() { QFile::remove(filePath()); }
