#include "agent/service/RestWire.h"

#include "agent/foundation/util/Strict.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <cmath>

namespace restwire {
namespace {

std::optional<QJsonObject> objectOf(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

// Each reader returns false when the key holds a value of the wrong type; an
// absent key or null leaves `out` empty and succeeds.
bool readString(const QJsonObject& object, const QString& key, std::optional<QString>& out) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isString()) return false;
    out = value.toString();
    return true;
}

bool readStringArray(const QJsonObject& object, const QString& key, std::optional<QStringList>& out) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isArray()) return false;
    QStringList list;
    for (const QJsonValue& element : value.toArray()) {
        if (!element.isString()) return false;
        list.append(element.toString());
    }
    out = std::move(list);
    return true;
}

bool readInteger(const QJsonObject& object, const QString& key, std::optional<qint64>& out) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    if (std::trunc(number) != number || std::fabs(number) > 9007199254740992.0) return false;
    out = static_cast<qint64>(number);
    return true;
}

template <typename T>
bool readNested(const QJsonObject& object, const QString& key, std::optional<T>& out) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) return true;
    out = T::decode(value);
    return out.has_value();
}

}  // namespace

std::optional<CredentialsListResponse::Cert> CredentialsListResponse::Cert::decode(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    Cert cert;
    if (!readStringArray(object, QStringLiteral("certificates"), cert.certificates) ||
        !readString(object, QStringLiteral("subjectDN"), cert.subjectDN) ||
        !readString(object, QStringLiteral("status"), cert.status))
        return std::nullopt;
    return cert;
}

std::optional<CredentialsListResponse::Auth> CredentialsListResponse::Auth::decode(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    Auth auth;
    if (!readString(object, QStringLiteral("mode"), auth.mode) ||
        !readString(object, QStringLiteral("expression"), auth.expression))
        return std::nullopt;
    return auth;
}

std::optional<CredentialsListResponse::Mirovance> CredentialsListResponse::Mirovance::decode(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    Mirovance block;
    if (!readString(value.toObject(), QStringLiteral("mediumType"), block.mediumType)) return std::nullopt;
    return block;
}

std::optional<CredentialsListResponse::Info> CredentialsListResponse::Info::decode(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue id = object.value(QStringLiteral("credentialID"));
    if (!id.isString()) return std::nullopt;
    Info info;
    info.credentialID = id.toString();
    if (!readNested(object, QStringLiteral("cert"), info.cert) ||
        !readNested(object, QStringLiteral("auth"), info.auth) ||
        !readNested(object, QStringLiteral("mirovance"), info.mirovance))
        return std::nullopt;
    return info;
}

std::optional<CredentialsListResponse> CredentialsListResponse::decode(const QByteArray& body) {
    const auto object = objectOf(body);
    if (!object) return std::nullopt;
    CredentialsListResponse response;
    if (!readStringArray(*object, QStringLiteral("credentialIDs"), response.credentialIDs)) return std::nullopt;
    const QJsonValue infos = object->value(QStringLiteral("credentialInfos"));
    if (!infos.isUndefined() && !infos.isNull()) {
        if (!infos.isArray()) return std::nullopt;
        std::vector<Info> entries;
        for (const QJsonValue& element : infos.toArray()) {
            auto info = Info::decode(element);
            if (!info) return std::nullopt;
            entries.push_back(std::move(*info));
        }
        response.credentialInfos = std::move(entries);
    }
    return response;
}

std::optional<CredentialInfoResponse::SessionSecondFactorHint>
CredentialInfoResponse::SessionSecondFactorHint::decode(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    SessionSecondFactorHint hint;
    if (!readString(value.toObject(), QStringLiteral("validUntil"), hint.validUntil)) return std::nullopt;
    return hint;
}

std::optional<CredentialInfoResponse> CredentialInfoResponse::decode(const QByteArray& body) {
    const auto object = objectOf(body);
    if (!object) return std::nullopt;
    CredentialInfoResponse response;
    if (!readNested(*object, QStringLiteral("cert"), response.cert) ||
        !readNested(*object, QStringLiteral("auth"), response.auth) ||
        !readNested(*object, QStringLiteral("mirovance"), response.mirovance) ||
        !readNested(*object, QStringLiteral("sessionSecondFactor"), response.sessionSecondFactor))
        return std::nullopt;
    return response;
}

std::optional<ChallengeResponse> ChallengeResponse::decode(const QByteArray& body) {
    const auto object = objectOf(body);
    if (!object) return std::nullopt;
    ChallengeResponse response;
    if (!readString(*object, QStringLiteral("challenge"), response.challenge)) return std::nullopt;
    return response;
}

std::optional<AuthorizeResponse> AuthorizeResponse::decode(const QByteArray& body) {
    const auto object = objectOf(body);
    if (!object) return std::nullopt;
    const QJsonValue sad = object->value(QStringLiteral("SAD"));
    if (!sad.isString()) return std::nullopt;
    AuthorizeResponse response;
    response.SAD = sad.toString();
    if (!readInteger(*object, QStringLiteral("expiresIn"), response.expiresIn)) return std::nullopt;
    return response;
}

std::optional<SignHashResponse> SignHashResponse::decode(const QByteArray& body) {
    const auto object = objectOf(body);
    if (!object) return std::nullopt;
    SignHashResponse response;
    if (!readStringArray(*object, QStringLiteral("signatures"), response.signatures) ||
        !readString(*object, QStringLiteral("responseID"), response.responseID))
        return std::nullopt;
    return response;
}

std::optional<SignDocResponse> SignDocResponse::decode(const QByteArray& body) {
    const auto object = objectOf(body);
    if (!object) return std::nullopt;
    SignDocResponse response;
    if (!readStringArray(*object, QStringLiteral("DocumentWithSignature"), response.DocumentWithSignature) ||
        !readStringArray(*object, QStringLiteral("SignatureObject"), response.SignatureObject) ||
        !readString(*object, QStringLiteral("responseID"), response.responseID))
        return std::nullopt;
    return response;
}

std::optional<QByteArray> decodeLooseBase64(const QString& text) {
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    QString compact = text;
    compact.remove(whiteSpace);
    return strict::decodeBase64(compact.toLatin1());
}

}  // namespace restwire
