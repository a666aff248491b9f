#pragma once

#include "agent/foundation/CredentialInfo.h"
#include "agent/foundation/Localizer.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace platform {
class Clock;
}
namespace platform::network {
struct Request;
struct Deadlines;
}
namespace restservice_detail {
class RefreshFlight;
}

// The agent's one client of the remote signing service: the JSON REST API
// below `baseURL` and the OpenID Connect server below `authURL`, with the
// session (access and refresh tokens, in memory only) that every REST call
// draws its bearer token from. Runs on the main thread; every network step is
// a coroutine that resumes there.
class RestService {
public:
    using CredentialInfo = rest::CredentialInfo;
    static QSet<QString> authFactors(const QString& expression) { return rest::authFactors(expression); }

    // What keeps the configured service from being reached: a configuration
    // file that is there but cannot be read, or addresses that cannot be used.
    struct ConfigurationProblem {
        QString unreadableFile;  // that file's path; empty when it was read
        QStringList wrongKeys;   // else the keys whose addresses cannot be used
        QString logText;         // the parser's place and reason, or each value
        // What a window that needs the service says: it cannot be reached,
        // because of this file or these keys.
        QString userText() const;
        bool operator==(const ConfigurationProblem&) const = default;
    };

    class RestError : public LocalizedError {
    public:
        enum class Kind {
            networkError,
            httpError,
            apiError,
            parseError,
            notConfigured,
            sessionExpired,
            sessionLocked,
            keyringUnavailable,
            misconfigured,
        };

        // The request did not complete; `description` is the transport's own text.
        static RestError networkError(QNetworkReply::NetworkError code, const QString& description);
        // A non-2xx answer without a usable error body (0: not an HTTP answer).
        static RestError httpError(int status);
        static RestError apiError(const QString& code, const std::optional<QString>& description, int status);
        // A 2xx answer without the expected form; `what` names the answer.
        static RestError parseError(const QString& what);
        static RestError notConfigured();
        static RestError sessionExpired();
        static RestError sessionLocked();
        // The remembered session could not be read: the keyring is locked,
        // not answering or gone. The session itself may be whole.
        static RestError keyringUnavailable();
        // Info.json names no service that can be reached: nothing was sent.
        static RestError misconfigured(const ConfigurationProblem& problem);

        Kind kind() const { return kind_; }
        int status() const { return status_; }
        QString code() const { return code_; }  // apiError
        std::optional<QString> description() const { return description_; }  // apiError
        QString payload() const { return payload_; }  // networkError: transport text; parseError: what
        QNetworkReply::NetworkError networkCode() const { return networkCode_; }
        const std::optional<ConfigurationProblem>& configurationProblem() const { return problem_; }  // misconfigured

        std::optional<QString> errorDescription() const override;

    private:
        explicit RestError(Kind kind) : kind_(kind) {}

        Kind kind_;
        int status_ = 0;
        QString code_;
        std::optional<QString> description_;
        QString payload_;
        QNetworkReply::NetworkError networkCode_ = QNetworkReply::NoError;
        std::optional<ConfigurationProblem> problem_;
    };

    // The token endpoint's answer.
    struct TokenResponse {
        QString accessToken;
        std::optional<qint64> expiresIn;
        std::optional<QString> refreshToken;
        std::optional<qint64> refreshExpiresIn;
        std::optional<QString> idToken;

        // nullopt when the body is not such an answer (a missing access token,
        // a value of another type, a lifetime that is not a whole number).
        static std::optional<TokenResponse> decode(const QByteArray& body);
    };

    // A browser sign-in's tokens before they are adopted.
    struct PendingTokens {
        TokenResponse token;
        std::optional<QString> email;
        std::optional<QString> subject;

        std::optional<QString> refreshToken() const { return token.refreshToken; }
    };

    struct PKCE {
        QString verifier;
        QString challenge;
    };

    struct Configuration {
        QUrl baseURL;
        QUrl authURL;
        QString clientID;
        QString clientSecret;  // empty: none is sent
        // Set when Info.json cannot be used: the service then refuses every
        // call with RestError::misconfigured and sends nothing.
        std::optional<ConfigurationProblem> problem;

        // From Info.json; missing or empty values fall back to the built-in
        // production service. An address must be a whole https:// URL (http://
        // only to this machine); a file that is there but cannot be read names
        // no service at all. With `problem` set when it cannot be used.
        static Configuration readBundle();
        // The same, nullopt when it cannot be used.
        static std::optional<Configuration> fromBundle();
    };

    // What a test replaces: the clock of the 45 s reuse rule and the transfer
    // time-outs (60 s for REST calls, 30 s for the token endpoint, each
    // without a byte moving and for the answer's head to arrive whole) and
    // the end of any transfer.
    struct Environment {
        platform::Clock* clock = nullptr;  // nullptr: the system clock
        std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
        std::chrono::milliseconds tokenTimeout = std::chrono::seconds(30);
        // However steadily the bytes come: a server that sends one now and
        // then must not hold a call (and the window waiting on it) open for
        // ever. The service's answers are a few KiB, which no working link
        // takes minutes to carry; five times the REST time-out leaves even a
        // very slow one its answer.
        std::chrono::milliseconds wholeTransferTimeout = std::chrono::minutes(5);

        // The transport's deadlines of a call with `timeout` (requestTimeout or
        // tokenTimeout): that long for the head and without a byte moving,
        // wholeTransferTimeout for all of it.
        platform::network::Deadlines deadlines(std::chrono::milliseconds timeout) const;
    };

    // The values of JSON keys that never reach the log.
    static const QSet<QString> sensitiveLogKeys;
    static constexpr qsizetype previewLimit = 20000;
    static constexpr std::chrono::seconds reuseMargin{45};
    static const QString scope;
    static const QString tokenPath;
    static const QString authorizationPath;
    static const QString defaultClientID;
    static const QString builtInBaseURL;
    static const QString builtInAuthURL;

    // The process's instance, configured from Info.json on first use, which
    // says in the log what is wrong with the configuration, if anything.
    static RestService& shared();
    // Tests: `shared()` answers `service` (not owned) until reset with nullptr.
    static void setShared(RestService* service);

    explicit RestService(Configuration configuration);
    RestService(Configuration configuration, Environment environment);
    ~RestService();
    RestService(const RestService&) = delete;
    RestService& operator=(const RestService&) = delete;

    // A client of the same service whose session lives in memory only: it
    // never reads nor writes the remembered session, which belongs to the
    // shared client. For trying a new sign-in before it replaces the stored one.
    std::unique_ptr<RestService> detachedClient() const;

    const QUrl& baseURL() const { return configuration_.baseURL; }
    const QUrl& authURL() const { return configuration_.authURL; }
    // The service that issues this client's sessions, as the stored session records it.
    QString issuer() const;
    const QString& clientID() const { return configuration_.clientID; }
    const QString& clientSecret() const { return configuration_.clientSecret; }
    const std::optional<ConfigurationProblem>& configurationProblem() const { return configuration_.problem; }

    // --- OpenID Connect session ---

    // A valid access token: the one in memory while it lasts more than 45 s,
    // else a refresh (after a presence check for a remembered stay-signed-in
    // session). Calls that need a refresh at the same time share one.
    QCoro::Task<QString> accessToken();
    // Password grant; applies the tokens; returns the answer's refresh token.
    // `owner` as for credentialInfo: an aborted grant applies nothing.
    QCoro::Task<std::optional<QString>> login(QString email, QString password, const QObject* owner = nullptr);
    // Authorisation-code grant; changes nothing in the session.
    QCoro::Task<PendingTokens> exchangeAuthorizationCodeUncommitted(QString code, QString redirectURI,
                                                                   QString codeVerifier);
    // The same exchange, applied; returns the e-mail and the refresh token.
    QCoro::Task<QPair<std::optional<QString>, std::optional<QString>>> exchangeAuthorizationCode(
        QString code, QString redirectURI, QString codeVerifier);
    // Applies pending tokens and carries a new refresh token into the remembered session.
    void adopt(const PendingTokens& pending);
    void applyTokens(const TokenResponse& token);
    // Takes over another client's session in memory as it stands now.
    void takeSession(const RestService& other);
    // The refresh token in memory, if any.
    const std::optional<QString>& refreshTokenInMemory() const { return cachedRefreshToken_; }
    // Changes when the session in memory ends or another takes its place (a
    // clear, a grant, adopted tokens), never by a refresh: a step that started
    // under another value belongs to a session that is gone.
    quint64 sessionEpoch() const { return sessionEpoch_; }
    // The "sub" claim of a valid access token, else that of the ID token that
    // came with it; nothing when none can be had.
    QCoro::Task<std::optional<QString>> currentSubject();
    // Forgets the session in memory. A refresh still running then drops its
    // answer, and later callers no longer wait for it.
    void clearTokenCache();
    // True when the next refresh will ask for a presence check first.
    bool needsSessionUnlock() const;
    // What reading the remembered session for a refresh may take; it never
    // asks for the keyring's password (the panel and the menu wait on it).
    static constexpr std::chrono::milliseconds sessionReadBudget{1000};
    void markSessionUnlockedByBiometrics();
    // The presence check that unlocks a remembered session; throws sessionLocked.
    static QCoro::Task<> unlockWithBiometrics(QString reason);

    // A fresh PKCE pair (S256). nullopt when the random source fails: no
    // sign-in goes ahead with a guessable verifier.
    using RandomSource = std::function<std::optional<QByteArray>(int)>;
    static std::optional<PKCE> makePKCE(const RandomSource& random = {});
    QUrl buildAuthorizationURL(const QString& redirectURI, const QString& state, const QString& challenge,
                               const std::optional<QString>& loginHint) const;

    // --- Credentials (RestServiceCredentials.cpp) ---

    // The user's cloud credentials in the service's order. A list that names
    // IDs only costs one info request per ID; the first failure ends it.
    // `owner` as for credentialInfo.
    QCoro::Task<QList<CredentialInfo>> listCredentials(const QObject* owner = nullptr);
    // One credential with its certificate, factors and session second factor.
    // With an `owner`, the transfer is aborted (RestError) when the owner is
    // destroyed first, so the awaiting coroutines end with it.
    QCoro::Task<CredentialInfo> credentialInfo(QString credentialID, const QObject* owner = nullptr);
    // Has the service send a one-time code ("SMS"); its challenge, if any.
    // `owner` as for credentialInfo.
    QCoro::Task<std::optional<QString>> getChallenge(QString credentialID, QString authObjectID,
                                                     const QObject* owner = nullptr);

    // --- Signing (RestServiceSigning.cpp) ---

    // The PIN (and the SMS code when given) for the signature activation data.
    QCoro::Task<QString> authorize(QString credentialID, QStringList hashesBase64, QString hashAlgorithmOID,
                                   QString pin, std::optional<QString> otp, std::optional<QString> challenge,
                                   int numSignatures);
    // The raw signatures, in the answer's order; the first is never empty.
    QCoro::Task<QList<QByteArray>> signHash(QString credentialID, QString sad, QStringList hashesBase64,
                                            QString hashAlgorithmOID, QString signAlgo);
    // Detached AdES signatures of document digests.
    QCoro::Task<QList<QByteArray>> signDoc(QString credentialID, QString sad, QStringList hashesBase64,
                                           QString hashAlgorithmOID, QString signAlgo);

    // --- Helpers of the transport, public for their tests ---

    static RestError errorFromResponse(const QByteArray& body, int status);
    // A transfer that ended without an answer: the transport's own text, but
    // the time-out text for a transfer that timed out, and a closed connection
    // for a request the transport could not send again (`code` and `text` as
    // the reply reports them).
    static RestError transferFailure(QNetworkReply::NetworkError code, const QString& text, bool timedOut);
    static QString apiErrorMessage(const QString& code, const std::optional<QString>& description);
    static QJsonValue redact(const QJsonValue& value);
    static QString bodyPreview(const QByteArray& body);
    // name=value, each with every byte but ASCII letters, digits and "-._~" as %XX.
    static QString formEncodePair(const QString& name, const QString& value);
    // The path appended to the base's own path ("/v2/x" under "https://h/api" is "https://h/api/v2/x").
    static QUrl appendingPath(const QUrl& base, const QString& path);
    static std::optional<QJsonObject> jwtPayload(const QString& jwt);
    static std::optional<QString> emailFromClaims(const QJsonObject& claims);

protected:
    // The JSON POST every REST operation uses: logged (redacted), with the
    // bearer token when `authenticated`, 60 s time-out. Returns the body of a
    // 2xx answer; throws RestError (or the session's error) otherwise. The
    // transfer is aborted when `owner`, if given, is destroyed before it ends.
    QCoro::Task<QByteArray> post(QString path, QJsonObject body, bool authenticated, const QObject* owner = nullptr);

    // Throws RestError::misconfigured when the configuration names no service.
    void requireConfiguration() const;

private:
    struct Answer {
        int status = 0;
        QByteArray body;
    };
    // POSTs `body` once, as the transport sends a POST (HttpTransport.h).
    QCoro::Task<Answer> send(platform::network::Request request, QByteArray body, std::chrono::milliseconds timeout,
                             const QObject* owner = nullptr);
    QCoro::Task<TokenResponse> tokenRequest(QList<QPair<QString, QString>> fields, bool apply,
                                            const QObject* owner = nullptr);
    QCoro::Task<QString> refreshAccessToken();
    // The service spent or refused `spent`: the remembered session takes
    // `successor` in its place (none: no token), without a prompt.
    void replaceStoredRefreshToken(const QString& spent, const std::optional<QString>& successor);
    // `refreshed`: the answer of a refresh, which keeps the refresh token and
    // the ID token's subject when it brings no (usable) new ones.
    void applyTokens(const TokenResponse& token, bool refreshed);
    QList<QPair<QString, QString>> withClientSecret(QList<QPair<QString, QString>> fields) const;
    platform::Clock& clock() const;
    static CredentialInfo parseCredentialInfo(const QString& credentialID, const QByteArray& answer);

    Configuration configuration_;
    Environment environment_;

    std::optional<QString> cachedAccessToken_;
    std::optional<QDateTime> accessTokenExpiry_;
    std::optional<QString> cachedRefreshToken_;
    // The last refresh token the service refused: with the store away, a
    // session known to hold it (or none) is said as expired, not as the keyring's.
    std::optional<QString> refusedToken_;
    std::optional<QString> idTokenSubject_;
    // Advanced by every clear and every applied grant: a refresh that started
    // under another generation belongs to a session that has ended.
    quint64 sessionGeneration_ = 0;
    std::shared_ptr<restservice_detail::RefreshFlight> refreshInFlight_;
    quint64 sessionEpoch_ = 0;
    // See detachedClient().
    bool detached_ = false;
};
