#pragma once

#include "platform/clock/Clock.h"
#include "tests/fakes/signing-service/FakeHttpServer.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <deque>
#include <optional>

namespace fakes {

// The remote signing service as the agent meets it, on a real HTTP server on
// 127.0.0.1: the OpenID Connect endpoints (browser authorisation, token with
// the code, refresh and password grants) and the REST API (credentials list,
// info, getChallenge, authorize, signHash, signDoc). Every endpoint can be
// scripted to answer something else, to stall or to drop the connection.
// Errors have the shape {"error", "error_description"} with a non-2xx status.
class FakeSigningService : public QObject {
    Q_OBJECT
public:
    static inline const QString authorizationPath = QStringLiteral("/realms/mirovance/protocol/openid-connect/auth");
    static inline const QString tokenPath = QStringLiteral("/realms/mirovance/protocol/openid-connect/token");
    static inline const QString listPath = QStringLiteral("/v2/credentials/list");
    static inline const QString infoPath = QStringLiteral("/v2/credentials/info");
    static inline const QString challengePath = QStringLiteral("/v2/credentials/getChallenge");
    static inline const QString authorizePath = QStringLiteral("/v2/credentials/authorize");
    static inline const QString signHashPath = QStringLiteral("/v2/signatures/signHash");
    static inline const QString signDocPath = QStringLiteral("/v2/signatures/signDoc");

    struct User {
        QString subject;
        QString email;              // empty: no "email" claim
        QString preferredUsername;  // empty: no "preferred_username" claim
        QString password;
    };

    struct Credential {
        QString credentialID;
        QString ownerSubject;
        QString pin = QStringLiteral("1234");
        std::optional<QString> authExpression = QStringLiteral("PIN AND SMS");  // nullopt: no "auth" block
        std::optional<QString> mediumType = QStringLiteral("CLOUD");            // nullopt: no "mirovance" block
        bool withCertificate = true;
        QString commonName = QStringLiteral("Ana Popescu");  // of the credential's certificate
        bool locked = false;
        bool revoked = false;
    };

    struct Settings {
        QString clientID = QStringLiteral("jnezmxym-atgxplu");
        QString clientSecret;                   // set: token requests must carry it
        std::optional<int> accessTokenLifetime = 300;  // "expires_in"; nullopt leaves it out
        int refreshTokenLifetime = 86400;
        bool rotateRefreshTokens = false;       // new refresh token on each refresh; the old one is single-use
        bool refreshAnswerCarriesRefreshToken = true;
        bool idTokens = true;                   // "id_token" in code and password answers
        bool listWithInfos = true;              // list answers with "credentialInfos" (with certificates), else IDs only
        int authorizationCodeLifetime = 60;
        int smsCodeLifetime = 300;
        QString fixedSmsCode;                   // set: every SMS carries it; else six random digits
        int sadLifetime = 300;
        QString apiPrefix;                      // e.g. "/csc": REST paths live below it
        QString authPrefix;                     // e.g. "/idp": OpenID Connect paths live below it
    };

    // A scripted reaction of one endpoint, in place of its normal answer.
    struct Reaction {
        HttpResponse response;
        static Reaction json(int status, const QJsonObject& body);
        static Reaction raw(int status, const QByteArray& body, const QByteArray& contentType = "text/plain");
        static Reaction error(int status, const QString& error, const QString& description = {});
        static Reaction stall();
        static Reaction drop();
        Reaction& header(const QByteArray& name, const QByteArray& value);
    };

    struct RecordedRequest {
        QByteArray method;
        QString path;  // without the configured prefix
        QUrlQuery query;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        QByteArray header(const QByteArray& name) const;
        QJsonObject json() const;  // the body as a JSON object ({} if it is not one)
        QUrlQuery form() const;    // the body as form fields
        QString formValue(const QString& name) const;  // decoded ('+' stays '+')
        bool hasFormField(const QString& name) const;
    };

    struct SmsMessage {
        QString credentialID;
        QString code;
        QString challenge;
    };

    explicit FakeSigningService(platform::Clock& clock = platform::Clock::system(), QObject* parent = nullptr);
    ~FakeSigningService() override;

    bool start(quint16 port = 0);
    QUrl baseUrl() const;      // http://127.0.0.1:<port>
    QUrl apiBaseUrl() const;   // baseUrl + apiPrefix
    QUrl authBaseUrl() const;  // baseUrl + authPrefix

    Settings settings;

    // Accounts. One user ("Ana Popescu") with one cloud credential exists from the start.
    User& defaultUser();
    void addUser(const User& user);
    QList<Credential>& credentials();
    void addCredential(const Credential& credential);
    QByteArray certificateDer(const QString& credentialID) const;

    // The user the browser is signed in as at the authorisation endpoint (a
    // login_hint naming another known user wins). Empty: the default user.
    void setBrowserUser(const QString& email);
    // The authorisation endpoint redirects with this error (and the state) instead of a code.
    void setAuthorizationError(const QString& error, const QString& description);
    void clearAuthorizationError();

    // The session's second factor: authorize accepts the PIN alone while it lies ahead.
    void setSessionSecondFactorValidUntil(std::optional<QDateTime> validUntil);
    std::optional<SmsMessage> lastSms() const;
    QList<SmsMessage> sentSms() const;

    // Server-side session changes.
    void expireAccessTokens();
    void revokeRefreshTokens();
    // Everything secret the service ever handed out (for log searches).
    QStringList issuedAccessTokens() const;
    QStringList issuedRefreshTokens() const;
    QStringList issuedIdTokens() const;
    QStringList issuedAuthorizationCodes() const;
    QStringList issuedSads() const;

    // Scripting: the next request to `path` (no prefix) gets the reaction; queued reactions go first.
    void reactNext(const QString& path, const Reaction& reaction);
    void reactAlways(const QString& path, const Reaction& reaction);
    void clearReactions();
    // The next `count` requests to `path` are handled as usual, but their
    // answers stay in transit until releaseHeldAnswers().
    void holdAnswers(const QString& path, int count = 1);
    int releaseHeldAnswers(int count = -1);  // the oldest `count`, all when negative

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requestsTo(const QString& path) const;
    void clearRequests();
    int stalledConnections() const;

signals:
    // A request was recorded; emitted before it is answered, so a slot can
    // change the client's state while the answer is still to come.
    void requestArrived(const fakes::FakeSigningService::RecordedRequest& request);

private:
    struct AccessToken {
        QString subject;
        QDateTime expiresAt;
        bool revoked = false;
    };
    struct RefreshToken {
        QString subject;
        QString family;
        QDateTime expiresAt;
        bool used = false;
        bool revoked = false;
    };
    struct AuthorizationCode {
        QString subject;
        QString redirectURI;
        QString challenge;
        QDateTime expiresAt;
        bool used = false;
    };
    struct PendingCode {
        QString code;
        QString challenge;
        QDateTime expiresAt;
        bool used = false;
    };
    struct Sad {
        QString credentialID;
        QSet<QString> hashes;
        QString hashOid;
        QDateTime expiresAt;
        bool used = false;
    };

    HttpResponse handle(const HttpRequest& request);
    HttpResponse answer(const HttpRequest& request, const QString& path);
    HttpResponse handleControl(const HttpRequest& request, const QString& path);
    HttpResponse authorization(const HttpRequest& request);
    HttpResponse token(const RecordedRequest& request);
    HttpResponse list(const User& user);
    HttpResponse info(const User& user, const QJsonObject& body);
    HttpResponse challenge(const User& user, const QJsonObject& body);
    HttpResponse authorize(const User& user, const QJsonObject& body);
    HttpResponse signHash(const User& user, const QJsonObject& body);
    HttpResponse signDoc(const User& user, const QJsonObject& body);

    QJsonObject tokenAnswer(const User& user, std::optional<QString> refreshFamily, bool withIdToken, bool withRefresh);
    QString makeJwt(const QJsonObject& claims);
    const User* userBySubject(const QString& subject) const;
    const User* userByName(const QString& name) const;
    const User* bearerUser(const HttpRequest& request) const;
    const Credential* ownedCredential(const User& user, const QString& credentialID) const;
    QJsonObject credentialJson(const Credential& credential, bool certificates, bool chain, bool certInfo,
                               bool authInfo) const;
    std::optional<HttpResponse> signDigests(const User& user, const QString& credentialID, const QString& sadText,
                                            const QJsonValue& hashes, const QString& hashOid,
                                            const QString& signAlgo, QJsonArray& signatures);
    QDateTime now() const;

    platform::Clock& clock_;
    FakeHttpServer server_;
    QList<User> users_;
    QList<Credential> credentials_;
    QString browserUser_;
    std::optional<QPair<QString, QString>> authorizationError_;
    std::optional<QDateTime> secondFactorValidUntil_;
    QHash<QString, AccessToken> accessTokens_;
    QHash<QString, RefreshToken> refreshTokens_;
    QHash<QString, AuthorizationCode> codes_;
    QHash<QString, PendingCode> smsCodes_;  // by credential ID, the latest only
    QList<SmsMessage> sentSms_;
    QHash<QString, Sad> sads_;
    QStringList idTokens_;
    QHash<QString, std::deque<Reaction>> nextReactions_;
    QHash<QString, Reaction> alwaysReactions_;
    QHash<QString, int> holds_;
    QList<RecordedRequest> requests_;
};

}  // namespace fakes
