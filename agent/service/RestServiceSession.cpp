// The OpenID Connect session of RestService: tokens in memory, the token
// endpoint's three grants, the refresh with its presence check, PKCE and the
// authorisation URL. Nothing of the token endpoint's traffic is logged.
#include "agent/service/RestService.h"

#include "agent/foundation/LogUtils.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/foundation/crypto/Crypto.h"
#include "agent/foundation/util/Strict.h"
#include "agent/service/WireReader.h"
#include "platform/clock/Clock.h"
#include "platform/network/HttpTransport.h"
#include "platform/presence/PresenceCheck.h"
#include "platform/secrets/SecretStore.h"

#include <QObject>
#include <exception>
#include <qcoro/qcorosignal.h>

namespace restservice_detail {

// One refresh that every caller arriving while it runs waits for: with
// rotating refresh tokens a second refresh would present a spent token, be
// refused with invalid_grant and wipe the session.
class RefreshFlight : public QObject {
    Q_OBJECT
public:
    void finish(std::optional<QString> token, std::exception_ptr error) {
        this->token = std::move(token);
        this->error = std::move(error);
        done = true;
        emit finished();
    }

    std::optional<QString> token;
    std::exception_ptr error;
    bool done = false;

signals:
    void finished();
};

}  // namespace restservice_detail

using restservice_detail::RefreshFlight;

namespace {

QString field(const char* name) { return QString::fromLatin1(name); }

// The remembered session as a refresh reads it: no prompt, a bounded wait.
RemoteSessionStore::Lookup storedSession() {
    const platform::SecretStoreBudget withoutPrompt(RestService::sessionReadBudget);
    return RemoteSessionStore::lookup();
}

std::optional<QString> stringClaim(const std::optional<QJsonObject>& claims, const QString& name) {
    if (!claims) return std::nullopt;
    const QJsonValue value = claims->value(name);
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

}  // namespace

// --- Token answers ------------------------------------------------------------

std::optional<RestService::TokenResponse> RestService::TokenResponse::decode(const QByteArray& body) {
    const auto object = WireReader::parseObject(body);
    if (!object) return std::nullopt;
    WireReader reader(*object);
    TokenResponse token;
    token.accessToken = reader.requiredString(QStringLiteral("access_token"));
    token.expiresIn = reader.optionalInteger(QStringLiteral("expires_in"));
    token.refreshToken = reader.optionalString(QStringLiteral("refresh_token"));
    token.refreshExpiresIn = reader.optionalInteger(QStringLiteral("refresh_expires_in"));
    token.idToken = reader.optionalString(QStringLiteral("id_token"));
    if (!reader.ok()) return std::nullopt;
    return token;
}

std::optional<QJsonObject> RestService::jwtPayload(const QString& jwt) {
    const QStringList pieces = jwt.split(u'.', Qt::SkipEmptyParts);
    if (pieces.size() < 2) return std::nullopt;
    QString payload = pieces[1];
    payload.replace(u'-', u'+').replace(u'_', u'/');
    while (payload.size() % 4 != 0) payload.append(u'=');
    const auto bytes = strict::decodeBase64(payload.toLatin1());
    if (!bytes) return std::nullopt;
    return WireReader::parseObject(*bytes);
}

std::optional<QString> RestService::emailFromClaims(const QJsonObject& claims) {
    if (const auto email = stringClaim(claims, QStringLiteral("email"))) return email;
    return stringClaim(claims, QStringLiteral("preferred_username"));
}

// --- Token endpoint -----------------------------------------------------------

QList<QPair<QString, QString>> RestService::withClientSecret(QList<QPair<QString, QString>> fields) const {
    if (!clientSecret().isEmpty()) fields.append({field("client_secret"), clientSecret()});
    return fields;
}

QCoro::Task<RestService::TokenResponse> RestService::tokenRequest(QList<QPair<QString, QString>> fields, bool apply,
                                                                  const QObject* owner) {
    requireConfiguration();
    const platform::network::Request request{appendingPath(authURL(), tokenPath),
                                             {{"Content-Type", "application/x-www-form-urlencoded"}}, {}};
    QStringList pairs;
    for (const auto& [name, value] : fields) pairs.append(formEncodePair(name, value));
    const QByteArray body = pairs.join(u'&').toUtf8();

    const Answer answer = co_await send(request, body, environment_.tokenTimeout, owner);
    if (answer.status < 200 || answer.status > 299) throw errorFromResponse(answer.body, answer.status);
    const auto token = TokenResponse::decode(answer.body);
    if (!token) throw RestError::parseError(QStringLiteral("token response"));
    if (apply) applyTokens(*token);
    co_return *token;
}

void RestService::applyTokens(const TokenResponse& token) { applyTokens(token, false); }

void RestService::applyTokens(const TokenResponse& token, bool refreshed) {
    ++sessionGeneration_;
    if (!refreshed) ++sessionEpoch_;
    cachedAccessToken_ = token.accessToken;
    if (token.expiresIn) accessTokenExpiry_ = clock().now().addSecs(*token.expiresIn);
    else accessTokenExpiry_.reset();
    // A refresh continues the same sign-in: without an ID token its subject stays.
    const auto idSubject = token.idToken ? stringClaim(jwtPayload(*token.idToken), QStringLiteral("sub")) : std::nullopt;
    if (idSubject || !refreshed) idTokenSubject_ = idSubject;
    if (!token.refreshToken) return;
    if (refreshed && token.refreshToken->isEmpty()) return;
    cachedRefreshToken_ = token.refreshToken;
}

// --- Access token -------------------------------------------------------------

QCoro::Task<QString> RestService::accessToken() {
    // Before any presence check: no prompt for a session that cannot be used.
    requireConfiguration();
    if (cachedAccessToken_ && accessTokenExpiry_ &&
        clock().now().msecsTo(*accessTokenExpiry_) > std::chrono::milliseconds(reuseMargin).count())
        co_return QString(*cachedAccessToken_);  // a copy: QCoro moves from an lvalue it is given

    if (std::shared_ptr<RefreshFlight> running = refreshInFlight_) {
        if (!running->done) co_await qCoro(running.get(), &RefreshFlight::finished);
        if (running->error) std::rethrow_exception(running->error);
        co_return running->token.value_or(QString());
    }

    const auto flight = std::make_shared<RefreshFlight>();
    refreshInFlight_ = flight;
    std::optional<QString> token;
    std::exception_ptr error;
    try {
        token = co_await refreshAccessToken();
    } catch (...) {
        error = std::current_exception();
    }
    if (refreshInFlight_ == flight) refreshInFlight_.reset();
    flight->finish(token, error);
    if (error) std::rethrow_exception(error);
    co_return *token;
}

QCoro::Task<QString> RestService::refreshAccessToken() {
    // A sign-out or another sign-in while this refresh waits ends its session:
    // it then takes nothing into memory. The store is another matter, below.
    const quint64 generation = sessionGeneration_;
    if (!cachedRefreshToken_ && !detached_) {
        const RemoteSessionStore::Lookup stored = storedSession();
        // A keyring that does not answer holds a session nobody can tell
        // apart from none: the user is told so, and nothing is ended.
        if (stored.unanswered) {
            LogUtils::error(QStringLiteral("Sesiunea memorată nu poate fi citită — depozitul de secrete nu răspunde (%1)")
                                .arg(*stored.unanswered));
            // Refused by the service: nothing the store may hold now could be presented.
            const std::optional<RemoteSessionStore::Session> known = RemoteSessionStore::lastKnown();
            if (refusedToken_ && (!known || !known->refreshToken || known->refreshToken == refusedToken_))
                throw RestError::sessionExpired();
            throw RestError::keyringUnavailable();
        }
        if (const auto& session = stored.session) {
            if (session->staySignedIn) co_await unlockWithBiometrics(L(QStringLiteral("touchId.reason.unlockSession")));
            if (sessionGeneration_ != generation) throw RestError::sessionExpired();
            cachedRefreshToken_ = session->refreshToken;
        }
    }
    if (!cachedRefreshToken_ || cachedRefreshToken_->isEmpty()) throw RestError::sessionExpired();

    const QString presented = *cachedRefreshToken_;
    const QList<QPair<QString, QString>> fields = withClientSecret({{field("grant_type"), field("refresh_token")},
                                                                    {field("refresh_token"), presented},
                                                                    {field("client_id"), clientID()},
                                                                    {field("scope"), scope}});
    TokenResponse answer;
    try {
        answer = co_await tokenRequest(fields, false);
    } catch (const RestError& failure) {
        if (failure.kind() == RestError::Kind::apiError && failure.code().toLower() == QLatin1String("invalid_grant")) {
            // Refused for good (with rotation, a spent token ends its whole
            // family): the stored session keeps no copy to present again.
            replaceStoredRefreshToken(presented, std::nullopt);
            refusedToken_ = presented;
            if (sessionGeneration_ == generation) clearTokenCache();
            LogUtils::error(QStringLiteral("Sesiunea s-a încheiat: serviciul a refuzat reînnoirea ei (%1) — utilizatorul "
                                           "trebuie să se conecteze din nou")
                                .arg(failure.code()));
            throw RestError::sessionExpired();
        }
        throw;
    }
    // An empty rotated token would leave the session with nothing to refresh with.
    // The store takes the successor only of the token it holds: the session in
    // memory may be another user's sign-in that is not installed (yet). This
    // holds too when only memory was cleared meanwhile (a quit keeps a
    // remembered session): the service has spent the presented token. A
    // store that does not answer takes it at its next answer, before any
    // stop forgets it. A token that comes back unchanged needs no writing.
    const bool rotated = answer.refreshToken && !answer.refreshToken->isEmpty() && *answer.refreshToken != presented;
    if (rotated) replaceStoredRefreshToken(presented, answer.refreshToken);
    if (sessionGeneration_ != generation) throw RestError::sessionExpired();
    applyTokens(answer, true);
    co_return answer.accessToken;
}

void RestService::replaceStoredRefreshToken(const QString& spent, const std::optional<QString>& successor) {
    if (detached_) return;
    const platform::SecretStoreBudget withoutPrompt(sessionReadBudget);
    RemoteSessionStore::replaceRefreshToken(spent, successor);
}

// --- Grants -------------------------------------------------------------------

QCoro::Task<std::optional<QString>> RestService::login(QString email, QString password, const QObject* owner) {
    const QList<QPair<QString, QString>> fields = withClientSecret({{field("grant_type"), field("password")},
                                                                    {field("client_id"), clientID()},
                                                                    {field("scope"), scope},
                                                                    {field("username"), email},
                                                                    {field("password"), password}});
    const TokenResponse token = co_await tokenRequest(fields, true, owner);
    co_return token.refreshToken;
}

QCoro::Task<RestService::PendingTokens> RestService::exchangeAuthorizationCodeUncommitted(QString code,
                                                                                         QString redirectURI,
                                                                                         QString codeVerifier) {
    const QList<QPair<QString, QString>> fields = withClientSecret({{field("grant_type"), field("authorization_code")},
                                                                    {field("client_id"), clientID()},
                                                                    {field("code"), code},
                                                                    {field("redirect_uri"), redirectURI},
                                                                    {field("code_verifier"), codeVerifier}});
    PendingTokens pending;
    pending.token = co_await tokenRequest(fields, false);
    const auto idClaims = pending.token.idToken ? jwtPayload(*pending.token.idToken) : std::nullopt;
    if (idClaims) pending.email = emailFromClaims(*idClaims);
    pending.subject = stringClaim(idClaims, QStringLiteral("sub"));
    if (!pending.subject) pending.subject = stringClaim(jwtPayload(pending.token.accessToken), QStringLiteral("sub"));
    co_return pending;
}

QCoro::Task<QPair<std::optional<QString>, std::optional<QString>>> RestService::exchangeAuthorizationCode(
    QString code, QString redirectURI, QString codeVerifier) {
    const PendingTokens pending = co_await exchangeAuthorizationCodeUncommitted(code, redirectURI, codeVerifier);
    applyTokens(pending.token);
    co_return qMakePair(pending.email, pending.token.refreshToken);
}

void RestService::adopt(const PendingTokens& pending) {
    applyTokens(pending.token);
    const auto refreshToken = pending.refreshToken();
    if (detached_ || !refreshToken || refreshToken->isEmpty()) return;
    // The flag as read here: a second read could differ.
    if (const auto session = RemoteSessionStore::load())
        RemoteSessionStore::save(session->email, session->credentialID, refreshToken, session->staySignedIn);
}

void RestService::takeSession(const RestService& other) {
    ++sessionGeneration_;
    ++sessionEpoch_;
    cachedAccessToken_ = other.cachedAccessToken_;
    accessTokenExpiry_ = other.accessTokenExpiry_;
    cachedRefreshToken_ = other.cachedRefreshToken_;
    idTokenSubject_ = other.idTokenSubject_;
    refreshInFlight_.reset();
}

std::unique_ptr<RestService> RestService::detachedClient() const {
    auto client = std::make_unique<RestService>(configuration_, environment_);
    client->detached_ = true;
    return client;
}

QCoro::Task<std::optional<QString>> RestService::currentSubject() {
    QString token;
    try {
        token = co_await accessToken();
    } catch (...) {
        co_return std::nullopt;
    }
    if (auto subject = stringClaim(jwtPayload(token), QStringLiteral("sub"))) co_return subject;
    // Access tokens need not be JWTs; the ID token received with it names the user too.
    if (cachedAccessToken_ == token) co_return std::optional<QString>(idTokenSubject_);
    co_return std::nullopt;
}

void RestService::clearTokenCache() {
    ++sessionGeneration_;
    ++sessionEpoch_;
    cachedAccessToken_.reset();
    accessTokenExpiry_.reset();
    cachedRefreshToken_.reset();
    idTokenSubject_.reset();
    refreshInFlight_.reset();
}

bool RestService::needsSessionUnlock() const {
    if (cachedRefreshToken_ || detached_) return false;
    const auto session = RemoteSessionStore::load();
    return session && session->staySignedIn;
}

void RestService::markSessionUnlockedByBiometrics() {
    if (cachedRefreshToken_ || detached_) return;
    if (const auto session = RemoteSessionStore::load()) cachedRefreshToken_ = session->refreshToken;
}

QCoro::Task<> RestService::unlockWithBiometrics(QString reason) {
    const platform::presence::Verdict verdict = co_await platform::presence::shared().verify(reason);
    switch (verdict.outcome) {
    case platform::presence::Verdict::Outcome::confirmed:
        co_return;
    case platform::presence::Verdict::Outcome::refused:
        throw RestError::sessionLocked();
    case platform::presence::Verdict::Outcome::failed:
        LogUtils::info(QStringLiteral("Touch ID: ") + verdict.description);
        throw RestError::sessionLocked();
    }
}

// --- PKCE and the authorisation URL -------------------------------------------

std::optional<RestService::PKCE> RestService::makePKCE(const RandomSource& random) {
    const auto bytes = random ? random(32) : crypto::randomBytes(32);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    PKCE pkce;
    pkce.verifier = QString::fromLatin1(strict::encodeBase64Url(*bytes));
    const QByteArray digest = crypto::sha256(pkce.verifier.toUtf8());
    if (digest.size() != 32) return std::nullopt;
    pkce.challenge = QString::fromLatin1(strict::encodeBase64Url(digest));
    return pkce;
}

QUrl RestService::buildAuthorizationURL(const QString& redirectURI, const QString& state, const QString& challenge,
                                        const std::optional<QString>& loginHint) const {
    QList<QPair<QString, QString>> items{{field("response_type"), field("code")},
                                         {field("client_id"), clientID()},
                                         {field("redirect_uri"), redirectURI},
                                         {field("scope"), scope},
                                         {field("state"), state},
                                         {field("code_challenge"), challenge},
                                         {field("code_challenge_method"), field("S256")}};
    if (loginHint && !loginHint->isEmpty()) items.append({field("login_hint"), *loginHint});
    // Encoded by hand: QUrlQuery leaves "+" as it is, which servers read as a blank.
    QStringList pairs;
    for (const auto& [name, value] : items) pairs.append(formEncodePair(name, value));
    QUrl url = appendingPath(authURL(), authorizationPath);
    url.setQuery(pairs.join(u'&'), QUrl::StrictMode);
    return url;
}

#include "RestServiceSession.moc"
