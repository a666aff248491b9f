#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

// The answers of the credentials and signing calls as the service sends them.
// Decoding is strict: the answer must be a JSON object, a required key must be
// there, and a listed key holding a value of another type makes the whole
// answer unreadable (nullopt). A JSON null counts as an absent optional key;
// keys not listed are ignored.
namespace restwire {

struct CredentialsListResponse {
    struct Cert {
        std::optional<QStringList> certificates;  // the chain, PEM or base64 DER
        std::optional<QString> subjectDN;
        std::optional<QString> status;
        static std::optional<Cert> decode(const QJsonValue& value);
    };
    struct Auth {
        std::optional<QString> mode;
        std::optional<QString> expression;
        static std::optional<Auth> decode(const QJsonValue& value);
    };
    // The service's own extension block, under "mirovance".
    struct Mirovance {
        std::optional<QString> mediumType;
        static std::optional<Mirovance> decode(const QJsonValue& value);
    };
    struct Info {
        QString credentialID;
        std::optional<Cert> cert;
        std::optional<Auth> auth;
        std::optional<Mirovance> mirovance;
        static std::optional<Info> decode(const QJsonValue& value);
    };

    std::optional<QStringList> credentialIDs;
    std::optional<std::vector<Info>> credentialInfos;

    static std::optional<CredentialsListResponse> decode(const QByteArray& body);
};

struct CredentialInfoResponse {
    struct SessionSecondFactorHint {
        std::optional<QString> validUntil;
        static std::optional<SessionSecondFactorHint> decode(const QJsonValue& value);
    };

    std::optional<CredentialsListResponse::Cert> cert;
    std::optional<CredentialsListResponse::Auth> auth;
    std::optional<CredentialsListResponse::Mirovance> mirovance;
    std::optional<SessionSecondFactorHint> sessionSecondFactor;

    static std::optional<CredentialInfoResponse> decode(const QByteArray& body);
};

struct ChallengeResponse {
    std::optional<QString> challenge;
    static std::optional<ChallengeResponse> decode(const QByteArray& body);
};

struct AuthorizeResponse {
    QString SAD;
    std::optional<qint64> expiresIn;
    static std::optional<AuthorizeResponse> decode(const QByteArray& body);
};

struct SignHashResponse {
    std::optional<QStringList> signatures;
    std::optional<QString> responseID;
    static std::optional<SignHashResponse> decode(const QByteArray& body);
};

struct SignDocResponse {
    std::optional<QStringList> DocumentWithSignature;
    std::optional<QStringList> SignatureObject;
    std::optional<QString> responseID;
    static std::optional<SignDocResponse> decode(const QByteArray& body);
};

// Base64 that may be broken over lines: white space is dropped, then the
// rest must be strict base64 with padding.
std::optional<QByteArray> decodeLooseBase64(const QString& text);

}  // namespace restwire
