/*
 * Turns the JSON bodies of the credentials and signing answers into the typed structs of the
 * header. decodeBody parses the bytes into an object and hands it to decodeObject, which wraps it
 * in a WireReader and runs a per-type lambda that reads each key; nested decodes sub-objects with
 * their own decode. Failure is tracked in two places, the reader's own state and the lambda's ok
 * flag, which nested or a bad list element clears; either one discards the whole answer.
 * decodeLooseBase64 serves the signature strings that the signing calls receive.
 */
#include "agent/service/RestWire.h"

#include "agent/foundation/util/Strict.h"
#include "agent/service/WireReader.h"

#include <QRegularExpression>

namespace restwire {
namespace {

// A nested block: absent or null is fine, anything but a readable object spoils the answer.
template <typename T>
std::optional<T> nested(WireReader& reader, const QString& key, bool& ok) {
    // With no object under the key, the field stays empty and ok is left as it was.
    const auto object = reader.optionalObject(key);
    if (!object) return std::nullopt;
    auto value = T::decode(*object);
    // A sub-object that fails to decode spoils the enclosing answer instead of only leaving this
    // field empty.
    if (!value) ok = false;
    return value;
}

template <typename T, typename Read>
std::optional<T> decodeObject(const QJsonValue& value, Read read) {
    // An array, string or other non-object value is refused before any key is read.
    if (!value.isObject()) return std::nullopt;
    WireReader reader(value.toObject());
    bool ok = true;
    // The lambda always runs to its end; its result is dropped afterwards if either flag reports a
    // failure.
    T result = read(reader, ok);
    if (!ok || !reader.ok()) return std::nullopt;
    return result;
}

template <typename T, typename Read>
std::optional<T> decodeBody(const QByteArray& body, Read read) {
    const auto object = WireReader::parseObject(body);
    if (!object) return std::nullopt;
    // The parsed object is wrapped back into a QJsonValue so that bodies and nested values share
    // one decoding path.
    return decodeObject<T>(QJsonValue(*object), read);
}

}  // namespace

std::optional<CredentialsListResponse::Cert> CredentialsListResponse::Cert::decode(const QJsonValue& value) {
    // Only optional keys are read here, so the ok flag is unused.
    return decodeObject<Cert>(value, [](WireReader& reader, bool&) {
        Cert cert;
        cert.certificates = reader.optionalStringArray(QStringLiteral("certificates"));
        cert.subjectDN = reader.optionalString(QStringLiteral("subjectDN"));
        cert.status = reader.optionalString(QStringLiteral("status"));
        return cert;
    });
}

std::optional<CredentialsListResponse::Auth> CredentialsListResponse::Auth::decode(const QJsonValue& value) {
    return decodeObject<Auth>(value, [](WireReader& reader, bool&) {
        Auth auth;
        auth.mode = reader.optionalString(QStringLiteral("mode"));
        auth.expression = reader.optionalString(QStringLiteral("expression"));
        return auth;
    });
}

std::optional<CredentialsListResponse::Mirovance> CredentialsListResponse::Mirovance::decode(const QJsonValue& value) {
    return decodeObject<Mirovance>(value, [](WireReader& reader, bool&) {
        return Mirovance{reader.optionalString(QStringLiteral("mediumType"))};
    });
}

std::optional<CredentialsListResponse::Info> CredentialsListResponse::Info::decode(const QJsonValue& value) {
    return decodeObject<Info>(value, [](WireReader& reader, bool& ok) {
        Info info;
        // A missing or non-string credentialID marks the reader as failed, which rejects this
        // Info.
        info.credentialID = reader.requiredString(QStringLiteral("credentialID"));
        info.cert = nested<Cert>(reader, QStringLiteral("cert"), ok);
        info.auth = nested<Auth>(reader, QStringLiteral("auth"), ok);
        info.mirovance = nested<Mirovance>(reader, QStringLiteral("mirovance"), ok);
        return info;
    });
}

std::optional<CredentialsListResponse> CredentialsListResponse::decode(const QByteArray& body) {
    return decodeBody<CredentialsListResponse>(body, [](WireReader& reader, bool& ok) {
        CredentialsListResponse response;
        response.credentialIDs = reader.optionalStringArray(QStringLiteral("credentialIDs"));
        if (const auto infos = reader.optionalArray(QStringLiteral("credentialInfos"))) {
            std::vector<Info> entries;
            // One unreadable element stops the loop and clears ok, so the whole list answer is
            // discarded rather than kept partially.
            for (const QJsonValue& element : *infos) {
                auto info = Info::decode(element);
                if (!info) {
                    ok = false;
                    break;
                }
                entries.push_back(std::move(*info));
            }
            // An empty array gives an engaged but empty vector, which differs from an absent key.
            response.credentialInfos = std::move(entries);
        }
        return response;
    });
}

std::optional<CredentialInfoResponse::SessionSecondFactorHint>
CredentialInfoResponse::SessionSecondFactorHint::decode(const QJsonValue& value) {
    return decodeObject<SessionSecondFactorHint>(value, [](WireReader& reader, bool&) {
        return SessionSecondFactorHint{reader.optionalString(QStringLiteral("validUntil"))};
    });
}

std::optional<CredentialInfoResponse> CredentialInfoResponse::decode(const QByteArray& body) {
    return decodeBody<CredentialInfoResponse>(body, [](WireReader& reader, bool& ok) {
        using List = CredentialsListResponse;
        CredentialInfoResponse response;
        response.cert = nested<List::Cert>(reader, QStringLiteral("cert"), ok);
        response.auth = nested<List::Auth>(reader, QStringLiteral("auth"), ok);
        response.mirovance = nested<List::Mirovance>(reader, QStringLiteral("mirovance"), ok);
        response.sessionSecondFactor = nested<SessionSecondFactorHint>(reader, QStringLiteral("sessionSecondFactor"), ok);
        return response;
    });
}

std::optional<ChallengeResponse> ChallengeResponse::decode(const QByteArray& body) {
    return decodeBody<ChallengeResponse>(body, [](WireReader& reader, bool&) {
        return ChallengeResponse{reader.optionalString(QStringLiteral("challenge"))};
    });
}

std::optional<AuthorizeResponse> AuthorizeResponse::decode(const QByteArray& body) {
    return decodeBody<AuthorizeResponse>(body, [](WireReader& reader, bool&) {
        AuthorizeResponse response;
        // SAD is the only required key of this answer; a missing SAD rejects the whole response.
        response.SAD = reader.requiredString(QStringLiteral("SAD"));
        response.expiresIn = reader.optionalInteger(QStringLiteral("expiresIn"));
        return response;
    });
}

std::optional<SignHashResponse> SignHashResponse::decode(const QByteArray& body) {
    return decodeBody<SignHashResponse>(body, [](WireReader& reader, bool&) {
        SignHashResponse response;
        response.signatures = reader.optionalStringArray(QStringLiteral("signatures"));
        response.responseID = reader.optionalString(QStringLiteral("responseID"));
        return response;
    });
}

std::optional<SignDocResponse> SignDocResponse::decode(const QByteArray& body) {
    return decodeBody<SignDocResponse>(body, [](WireReader& reader, bool&) {
        SignDocResponse response;
        response.DocumentWithSignature = reader.optionalStringArray(QStringLiteral("DocumentWithSignature"));
        // Both arrays are read independently; signDoc decides which one it uses.
        response.SignatureObject = reader.optionalStringArray(QStringLiteral("SignatureObject"));
        response.responseID = reader.optionalString(QStringLiteral("responseID"));
        return response;
    });
}

std::optional<QByteArray> decodeLooseBase64(const QString& text) {
    // Static, so the pattern is built once and then shared by every call.
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    QString compact = text;
    // Removes white space anywhere, not only at the ends: "AAAA\r\nAAAA" becomes "AAAAAAAA".
    compact.remove(whiteSpace);
    // Characters outside Latin-1 become '?', which lies outside the base64 alphabet, so such text
    // cannot pass.
    return strict::decodeBase64(compact.toLatin1());
}

}  // namespace restwire
