/*
 * Serves a scripted HTTP fake of an OpenID Connect provider together with a credential-signing
 * REST API, for tests. The server callback passes every request to handle, which records it, emits
 * requestArrived and asks answer for a response. In answer, queued one-shot reactions come first,
 * then permanent reactions, then the built-in endpoints, and a hold can turn a normal answer into
 * a held one. The OIDC endpoints issue codes and access, refresh and ID tokens into member maps,
 * which bearerUser and the token endpoint later consult. The REST flow runs list or info, then
 * challenge for an SMS code, then authorize for a SAD, then signHash or signDoc, which spend that
 * SAD. Every issue time and expiry check reads the injected clock, so tests control time.
 */
#include "tests/fakes/signing-service/FakeSigningService.h"

#include "tests/fakes/signing-service/FakeSigningKeys.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>

namespace fakes {
namespace {

// Returns base64url text without padding, built from bytes taken from the system generator; 24
// bytes encode to 32 characters, 32 bytes to 43 and 12 bytes to 16.
QString randomToken(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Each digit is drawn on its own, so leading zeros are kept; a six-digit code can be "004917".
QString digits(int count) {
    QString code;
    for (int i = 0; i < count; ++i) code += QChar(u'0' + QRandomGenerator::system()->bounded(10));
    return code;
}

// Single-line JSON without whitespace, used both for response bodies and for the JWT segments
// built in makeJwt.
QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

HttpResponse jsonAnswer(int status, const QJsonObject& object) { return HttpResponse::json(status, compact(object)); }

// Builds an OAuth-style error body and leaves out error_description when it is empty, so the body
// can be just {"error":"not_found"}.
HttpResponse errorAnswer(int status, const QString& error, const QString& description = {}) {
    QJsonObject body{{QStringLiteral("error"), error}};
    if (!description.isEmpty()) body.insert(QStringLiteral("error_description"), description);
    return jsonAnswer(status, body);
}

// The 400 invalid_request answer used for malformed or incomplete request bodies.
HttpResponse invalidRequest(const QString& description) {
    return errorAnswer(400, QStringLiteral("invalid_request"), description);
}

// Strict decoding: any base64 error yields nullopt instead of skipping bad characters, so hash
// checks in authorize and signDigests reject malformed input.
std::optional<QByteArray> base64Strict(const QString& text) {
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return *result;
}

// A signAlgo passes only if it is exactly one of these five OID strings; any other text, including
// an empty one, is refused in signDigests.
bool isRsaSignAlgo(const QString& oid) {
    static const QSet<QString> known{
        QStringLiteral("1.2.840.113549.1.1.1"),  QStringLiteral("1.2.840.113549.1.1.5"),
        QStringLiteral("1.2.840.113549.1.1.11"), QStringLiteral("1.2.840.113549.1.1.12"),
        QStringLiteral("1.2.840.113549.1.1.13")};
    return known.contains(oid);
}

// Keeps the leading slash of the remainder and matches only when a slash follows the prefix. With
// prefix "/auth", "/auth/token" gives "/token", while "/authx/token" and "/auth" give an empty
// string, which callers read as "not under this prefix". An empty prefix returns the path
// unchanged.
QString stripPrefix(const QString& path, const QString& prefix) {
    if (prefix.isEmpty()) return path;
    if (path.startsWith(prefix + u'/')) return path.mid(prefix.size());
    return {};
}

}  // namespace

// --- Reaction -----------------------------------------------------------------

FakeSigningService::Reaction FakeSigningService::Reaction::json(int status, const QJsonObject& body) {
    // Each factory wraps a finished response that answer returns as is, without running any
    // endpoint logic.
    return {HttpResponse::json(status, compact(body))};
}

FakeSigningService::Reaction FakeSigningService::Reaction::raw(int status, const QByteArray& body,
                                                               const QByteArray& contentType) {
    return {HttpResponse::text(status, body, contentType)};
}

FakeSigningService::Reaction FakeSigningService::Reaction::error(int status, const QString& error,
                                                                 const QString& description) {
    return {errorAnswer(status, error, description)};
}

// Stall and drop carry only a fate, which the server acts on; handle does not count them against
// holds.
FakeSigningService::Reaction FakeSigningService::Reaction::stall() { return {HttpResponse::stall()}; }

FakeSigningService::Reaction FakeSigningService::Reaction::drop() { return {HttpResponse::drop()}; }

// Appends rather than replaces, so the same header name can be sent twice; returns the reaction so
// calls can be chained.
FakeSigningService::Reaction& FakeSigningService::Reaction::header(const QByteArray& name, const QByteArray& value) {
    response.headers.append({name, value});
    return *this;
}

// --- RecordedRequest ----------------------------------------------------------

QByteArray FakeSigningService::RecordedRequest::header(const QByteArray& name) const {
    // Lowercases only the wanted name, so the lookup finds a header only when the stored key is
    // already lowercase; a missing header gives an empty array.
    const QByteArray wanted = name.toLower();
    for (const auto& [key, value] : headers)
        if (key == wanted) return value;
    return {};
}

// Falls back to an empty object when the body is not valid JSON or is an array, because
// QJsonDocument::object() is empty in those cases.
QJsonObject FakeSigningService::RecordedRequest::json() const { return QJsonDocument::fromJson(body).object(); }

// Reads the body as Latin-1 text, while formValue below decodes percent escapes as UTF-8.
QUrlQuery FakeSigningService::RecordedRequest::form() const { return QUrlQuery(QString::fromLatin1(body)); }

// Scans the pairs in order and returns the first one whose percent-decoded name matches exactly.
// Pairs without '=' are skipped, and a missing field gives an empty string, the same as an empty
// value. Only percent escapes are decoded, so a '+' stays a literal plus.
QString FakeSigningService::RecordedRequest::formValue(const QString& name) const {
    for (const QByteArray& pair : body.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        if (equals < 0) continue;
        if (QByteArray::fromPercentEncoding(pair.left(equals)) == name.toUtf8())
            return QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(equals + 1)));
    }
    return {};
}

// Reports whether any pair's percent-decoded name equals name, so a field sent with an empty value
// still counts as present.
bool FakeSigningService::RecordedRequest::hasFormField(const QString& name) const {
    for (const QByteArray& pair : body.split('&'))
        if (QByteArray::fromPercentEncoding(pair.left(pair.indexOf('='))) == name.toUtf8()) return true;
    return false;
}

// --- Service ------------------------------------------------------------------

FakeSigningService::FakeSigningService(platform::Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), server_([this](const HttpRequest& request) { return handle(request); }) {
    // Seeds one user and one credential owned by that user. defaultUser and the fallback in
    // authorization both take users_.first(), which is this seed entry.
    users_.append(User{QStringLiteral("5b0c7a4e-2f1d-4c36-9a8e-1d2f3a4b5c6d"),
                       QStringLiteral("ana.popescu@example.test"), QStringLiteral("ana.popescu"),
                       QStringLiteral("parola-Ana-1")});
    // Every other credential field keeps its default. The credential is tied to its owner only by
    // subject, which is how ownedCredential and list match owners.
    Credential credential;
    credential.credentialID = QStringLiteral("cred-ana-1");
    credential.ownerSubject = users_.first().subject;
    credentials_.append(credential);
}

FakeSigningService::~FakeSigningService() = default;

// Returns whether the server could listen; baseUrl reads the bound port, so it only means
// something after a successful start.
bool FakeSigningService::start(quint16 port) { return server_.listen(port); }

QUrl FakeSigningService::baseUrl() const {
    // Always loopback over plain HTTP, built from the port the server actually bound.
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.port()));
}

QUrl FakeSigningService::apiBaseUrl() const { return QUrl(baseUrl().toString() + settings.apiPrefix); }

QUrl FakeSigningService::authBaseUrl() const { return QUrl(baseUrl().toString() + settings.authPrefix); }

// Returns a mutable reference, so a test can change the seed user's fields in place before
// requests arrive.
FakeSigningService::User& FakeSigningService::defaultUser() { return users_.first(); }

void FakeSigningService::addUser(const User& user) { users_.append(user); }

// Mutable, so tests can lock, revoke or edit credentials in place; every endpoint reads
// credentials_ afresh on each request.
QList<FakeSigningService::Credential>& FakeSigningService::credentials() { return credentials_; }

void FakeSigningService::addCredential(const Credential& credential) { credentials_.append(credential); }

// Takes the first credential with that ID, whatever its owner and whether or not withCertificate
// is set. It returns the certificate of the signing identity named by its commonName, and an
// unknown ID gives an empty array.
QByteArray FakeSigningService::certificateDer(const QString& credentialID) const {
    for (const Credential& credential : credentials_)
        if (credential.credentialID == credentialID)
            return SigningIdentity::forName(credential.commonName)->certificateDer();
    return {};
}

// Used by authorization when login_hint names no user; an unknown email falls through to the first
// user.
void FakeSigningService::setBrowserUser(const QString& email) { browserUser_ = email; }

// While it is set, every authorization request that passes the client, response type, PKCE and
// scope checks is redirected back with this error instead of a code. It stays until
// clearAuthorizationError or a control reset.
void FakeSigningService::setAuthorizationError(const QString& error, const QString& description) {
    authorizationError_ = qMakePair(error, description);
}

void FakeSigningService::clearAuthorizationError() { authorizationError_.reset(); }

// A future time lets authorize skip the SMS code when no OTP is sent; nullopt or a past time
// requires the code again. info reports this value.
void FakeSigningService::setSessionSecondFactorValidUntil(std::optional<QDateTime> validUntil) {
    secondFactorValidUntil_ = std::move(validUntil);
}

std::optional<FakeSigningService::SmsMessage> FakeSigningService::lastSms() const {
    if (sentSms_.isEmpty()) return std::nullopt;
    return sentSms_.last();
}

QList<FakeSigningService::SmsMessage> FakeSigningService::sentSms() const { return sentSms_; }

// Marks tokens revoked instead of removing them, so issuedAccessTokens still lists them while
// bearerUser refuses them with 401.
void FakeSigningService::expireAccessTokens() {
    for (AccessToken& token : accessTokens_) token.revoked = true;
}

// Revoked refresh tokens make the refresh_token grant answer invalid_grant, while the token lists
// still show them.
void FakeSigningService::revokeRefreshTokens() {
    for (RefreshToken& token : refreshTokens_) token.revoked = true;
}

// These return the keys of the token maps, so their order is the map's own; ID tokens are kept in
// a list in issue order.
QStringList FakeSigningService::issuedAccessTokens() const { return accessTokens_.keys(); }
QStringList FakeSigningService::issuedRefreshTokens() const { return refreshTokens_.keys(); }
QStringList FakeSigningService::issuedIdTokens() const { return idTokens_; }
QStringList FakeSigningService::issuedAuthorizationCodes() const { return codes_.keys(); }
QStringList FakeSigningService::issuedSads() const { return sads_.keys(); }

// Reactions queued for one path are used first in first out, one per request, and all of them
// before any reactAlways reaction for that path.
void FakeSigningService::reactNext(const QString& path, const Reaction& reaction) {
    nextReactions_[path].push_back(reaction);
}

// Replaces any earlier permanent reaction for the path; it applies only when no one-shot reaction
// is queued.
void FakeSigningService::reactAlways(const QString& path, const Reaction& reaction) {
    alwaysReactions_.insert(path, reaction);
}

// Drops pending hold counts as well, but answers the server already holds stay held until they are
// released.
void FakeSigningService::clearReactions() {
    nextReactions_.clear();
    alwaysReactions_.clear();
    holds_.clear();
}

// Adds to the count, so two calls with 1 hold the next two normal answers. The path is the
// stripped form that handle records.
void FakeSigningService::holdAnswers(const QString& path, int count) { holds_[path] += count; }

int FakeSigningService::releaseHeldAnswers(int count) { return server_.releaseHeld(count); }

QList<FakeSigningService::RecordedRequest> FakeSigningService::requests() const { return requests_; }

// Compares with the recorded path, which is the part left after the auth or API prefix is
// stripped, not the raw request path.
QList<FakeSigningService::RecordedRequest> FakeSigningService::requestsTo(const QString& path) const {
    QList<RecordedRequest> matching;
    for (const RecordedRequest& request : requests_)
        if (request.path == path) matching.append(request);
    return matching;
}

void FakeSigningService::clearRequests() { requests_.clear(); }

int FakeSigningService::stalledConnections() const { return server_.stalledConnections(); }

// Every issue time and expiry check goes through here, so moving the injected clock expires codes,
// tokens, SMS codes and SADs.
QDateTime FakeSigningService::now() const { return clock_.now(); }

// --- Dispatch -----------------------------------------------------------------

HttpResponse FakeSigningService::handle(const HttpRequest& request) {
    // Control requests skip recording, reactions and holds; mid(10) drops the ten characters of
    // "/_control/", so "/_control/sms" becomes "sms".
    if (request.path.startsWith(QLatin1String("/_control/"))) return handleControl(request, request.path.mid(10));

    // The auth-stripped path is kept only for the authorization and token endpoints; any other
    // path is stripped again with the API prefix. With "/auth" and "/api" as prefixes,
    // "/auth/token" stays "/token", while "/auth/list" strips to nothing under "/api" and falls
    // back to the raw path.
    QString path = stripPrefix(request.path, settings.authPrefix);
    if (path != authorizationPath && path != tokenPath) path = stripPrefix(request.path, settings.apiPrefix);
    if (path.isEmpty()) path = request.path;  // outside both prefixes: recorded as sent, answered 404

    // Recorded before answering, so answer can read it back through requests_.last() and tests see
    // requests that end in errors as well.
    RecordedRequest recorded{request.method, path, request.query, request.headers, request.body};
    requests_.append(recorded);
    emit requestArrived(recorded);
    HttpResponse response = answer(request, path);
    // Only responses whose fate is answer are held, and reactions of that kind count. Stalls and
    // drops pass through without using up the hold count.
    if (auto hold = holds_.find(path); hold != holds_.end() && *hold > 0 && response.fate == HttpResponse::Fate::answer) {
        --*hold;
        response.fate = HttpResponse::Fate::hold;
    }
    return response;
}

HttpResponse FakeSigningService::answer(const HttpRequest& request, const QString& path) {
    // A copy of the entry handle has just appended; the token endpoint reads its form fields
    // through the RecordedRequest helpers.
    const RecordedRequest recorded = requests_.last();
    // Reactions come before every built-in check, so they also override method checks, bearer
    // checks and the 404 for unknown paths.
    if (auto queued = nextReactions_.find(path); queued != nextReactions_.end() && !queued->empty()) {
        HttpResponse response = queued->front().response;
        queued->pop_front();
        return response;
    }
    if (auto always = alwaysReactions_.find(path); always != alwaysReactions_.end()) return always->response;

    // Rechecks which prefix the request really came under, since handle can fall back to the raw
    // path. With prefixes "/auth" and "/api", "/api/token" is recorded as "/token" but underAuth
    // is false, so it gets 404 instead of reaching the token endpoint.
    const bool underAuth = stripPrefix(request.path, settings.authPrefix) == path;
    const bool underApi = stripPrefix(request.path, settings.apiPrefix) == path;
    if (path == authorizationPath && underAuth) {
        if (request.method != "GET") return HttpResponse::text(405, "method not allowed");
        return authorization(request);
    }
    if (path == tokenPath && underAuth) {
        if (request.method != "POST") return HttpResponse::text(405, "method not allowed");
        return token(recorded);
    }
    static const QSet<QString> restPaths{listPath, infoPath, challengePath, authorizePath, signHashPath, signDocPath};
    // Unknown paths get 404 before any method check, known paths get 405 for anything but POST,
    // and only after that is the bearer token checked.
    if (!restPaths.contains(path) || !underApi) return errorAnswer(404, QStringLiteral("not_found"));
    if (request.method != "POST") return HttpResponse::text(405, "method not allowed");

    // bearerUser returns null for missing, unknown, revoked and expired tokens alike, so all of
    // them get the same 401 with a WWW-Authenticate header.
    const User* user = bearerUser(request);
    if (!user) {
        HttpResponse refusal = errorAnswer(401, QStringLiteral("invalid_token"), QStringLiteral("Token is not active"));
        refusal.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Bearer error=\"invalid_token\"")));
        return refusal;
    }
    // Every REST call, list included, needs a JSON object body; an empty body fails to parse and
    // gets invalid_request.
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return invalidRequest(QStringLiteral("The body is not a JSON object"));
    const QJsonObject body = document.object();

    if (path == listPath) return list(*user);
    if (path == infoPath) return info(*user, body);
    if (path == challengePath) return challenge(*user, body);
    if (path == authorizePath) return authorize(*user, body);
    if (path == signHashPath) return signHash(*user, body);
    // Only the sign-document path can reach this line, because restPaths has already filtered out
    // every other path.
    return signDoc(*user, body);
}

// Test-only controls for a service running in another process. Not recorded.
HttpResponse FakeSigningService::handleControl(const HttpRequest& request, const QString& path) {
    // A missing or unparsable body gives an empty object, so each field below falls back to its
    // default.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // Answers on any method and returns an empty object when no SMS has been sent yet.
    if (path == QLatin1String("sms")) {
        const auto sms = lastSms();
        if (!sms) return jsonAnswer(200, {});
        return jsonAnswer(200, {{QStringLiteral("credentialID"), sms->credentialID},
                                {QStringLiteral("code"), sms->code},
                                {QStringLiteral("challenge"), sms->challenge}});
    }
    // An empty or absent validUntil clears the session second factor; any other text is parsed as
    // an ISO 8601 date.
    if (path == QLatin1String("secondFactor") && request.method == "POST") {
        const QString text = body.value(QStringLiteral("validUntil")).toString();
        if (text.isEmpty()) setSessionSecondFactorValidUntil(std::nullopt);
        else setSessionSecondFactorValidUntil(QDateTime::fromString(text, Qt::ISODate));
        return HttpResponse::text(204, {});
    }
    if (path == QLatin1String("reaction") && request.method == "POST") {
        const QString target = body.value(QStringLiteral("path")).toString();
        const QString kind = body.value(QStringLiteral("kind")).toString(QStringLiteral("answer"));
        // kind defaults to answer. Any kind other than stall or drop becomes a JSON-typed raw
        // reply, using status (default 200) and the body field sent as a string, not as a nested
        // object.
        Reaction reaction = kind == QLatin1String("stall")  ? Reaction::stall()
                            : kind == QLatin1String("drop") ? Reaction::drop()
                                                            : Reaction::raw(body.value(QStringLiteral("status")).toInt(200),
                                                                            body.value(QStringLiteral("body")).toString().toUtf8(),
                                                                            "application/json");
        // once defaults to true, so a reaction is one-shot unless the body sets once to false.
        if (body.value(QStringLiteral("once")).toBool(true)) reactNext(target, reaction);
        else reactAlways(target, reaction);
        return HttpResponse::text(204, {});
    }
    // Clears reactions, holds and the authorization error, but leaves tokens, users, recorded
    // requests and the second-factor setting as they were.
    if (path == QLatin1String("reset") && request.method == "POST") {
        clearReactions();
        clearAuthorizationError();
        return HttpResponse::text(204, {});
    }
    // Lists only the method and path of each recorded request, in arrival order, and never
    // includes control requests.
    if (path == QLatin1String("requests")) {
        QJsonArray list;
        for (const RecordedRequest& recorded : requests_)
            list.append(QJsonObject{{QStringLiteral("method"), QString::fromLatin1(recorded.method)},
                                    {QStringLiteral("path"), recorded.path}});
        return jsonAnswer(200, {{QStringLiteral("requests"), list}});
    }
    return errorAnswer(404, QStringLiteral("not_found"));
}

// --- OpenID Connect -----------------------------------------------------------

HttpResponse FakeSigningService::authorization(const HttpRequest& request) {
    const QUrlQuery& query = request.query;
    const auto value = [&](const char* name) { return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };
    const QString redirectURI = value("redirect_uri");
    // A wrong client_id or a missing redirect_uri is answered in place with HTML rather than
    // redirected. The redirect URI itself is never compared with a registered value.
    if (value("client_id") != settings.clientID || redirectURI.isEmpty())
        return HttpResponse::text(400, "unknown client or redirect URI", "text/html");

    QUrl target(redirectURI);
    QUrlQuery answer;
    // From here on, errors go back to the redirect URI as error, error_description and state query
    // items. setQuery replaces any query the redirect URI already had.
    const auto redirectWithError = [&](const QString& error, const QString& description) {
        answer.addQueryItem(QStringLiteral("error"), error);
        answer.addQueryItem(QStringLiteral("error_description"), description);
        if (query.hasQueryItem(QStringLiteral("state"))) answer.addQueryItem(QStringLiteral("state"), value("state"));
        target.setQuery(answer);
        return HttpResponse::redirect(302, target.toEncoded());
    };
    if (value("response_type") != QLatin1String("code"))
        return redirectWithError(QStringLiteral("unsupported_response_type"), QStringLiteral("Unsupported response type"));
    // 43 characters is the length of an unpadded base64url SHA-256 digest; the challenge is only
    // checked for length and is never decoded.
    if (value("code_challenge_method") != QLatin1String("S256") || value("code_challenge").size() != 43)
        return redirectWithError(QStringLiteral("invalid_request"), QStringLiteral("Missing or invalid PKCE challenge"));
    // scope is split on single spaces, so openid must appear as a whole word.
    if (!value("scope").split(u' ').contains(QStringLiteral("openid")))
        return redirectWithError(QStringLiteral("invalid_scope"), QStringLiteral("The scope must include openid"));
    // The injected error is checked last, so a malformed request still gets its own error first.
    if (authorizationError_) return redirectWithError(authorizationError_->first, authorizationError_->second);

    // The user is chosen from login_hint first, then the browser user, then the first user, so a
    // code is always issued for someone.
    const User* user = userByName(value("login_hint"));
    if (!user) user = userByName(browserUser_);
    if (!user) user = &users_.first();

    // 24 random bytes give a 32-character code. It is valid for authorizationCodeLifetime seconds
    // and stores the redirect URI and challenge for the exchange at the token endpoint.
    const QString code = randomToken(24);
    codes_.insert(code, AuthorizationCode{user->subject, redirectURI, value("code_challenge"),
                                          now().addSecs(settings.authorizationCodeLifetime)});
    answer.addQueryItem(QStringLiteral("code"), code);
    if (query.hasQueryItem(QStringLiteral("state"))) answer.addQueryItem(QStringLiteral("state"), value("state"));
    target.setQuery(answer);
    return HttpResponse::redirect(302, target.toEncoded());
}

HttpResponse FakeSigningService::token(const RecordedRequest& request) {
    // The content type is matched by prefix, so a charset parameter after it is accepted.
    if (!request.header("content-type").startsWith("application/x-www-form-urlencoded"))
        return invalidRequest(QStringLiteral("Expected a form body"));
    const auto field = [&](const char* name) { return request.formValue(QLatin1String(name)); };
    if (field("client_id") != settings.clientID)
        return errorAnswer(401, QStringLiteral("invalid_client"), QStringLiteral("Invalid client credentials"));
    // The secret is checked only when one is configured; client_id is always checked first.
    if (!settings.clientSecret.isEmpty() && field("client_secret") != settings.clientSecret)
        return errorAnswer(401, QStringLiteral("unauthorized_client"), QStringLiteral("Invalid client secret"));

    const QString grant = field("grant_type");
    if (grant == QLatin1String("authorization_code")) {
        auto found = codes_.find(field("code"));
        // An unknown, already used or expired code all give the same invalid_grant.
        if (found == codes_.end() || found->used || found->expiresAt <= now())
            return errorAnswer(400, QStringLiteral("invalid_grant"), QStringLiteral("Code not valid"));
        // The code is marked used before the remaining checks, so a wrong redirect_uri or verifier
        // still spends it, and a retry with the same code fails.
        found->used = true;
        if (found->redirectURI != field("redirect_uri"))
            return errorAnswer(400, QStringLiteral("invalid_grant"), QStringLiteral("Incorrect redirect_uri"));
        // S256 check: the unpadded base64url SHA-256 of the verifier must equal the stored
        // challenge. An empty verifier is refused outright, even though it would hash to a value.
        const QByteArray computed = QCryptographicHash::hash(field("code_verifier").toUtf8(), QCryptographicHash::Sha256)
                                        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        if (field("code_verifier").isEmpty() || QString::fromLatin1(computed) != found->challenge)
            return errorAnswer(400, QStringLiteral("invalid_grant"), QStringLiteral("PKCE verification failed"));
        const User* user = userBySubject(found->subject);
        // The code exchange always returns a refresh token in a new family, and an ID token only
        // when settings.idTokens is set.
        return jsonAnswer(200, tokenAnswer(*user, std::nullopt, settings.idTokens, true));
    }
    if (grant == QLatin1String("refresh_token")) {
        auto found = refreshTokens_.find(field("refresh_token"));
        if (found == refreshTokens_.end() || found->revoked || found->expiresAt <= now())
            return errorAnswer(400, QStringLiteral("invalid_grant"), QStringLiteral("Token is not active"));
        // A token that was rotated out and is presented again revokes every token in its family,
        // the newest one included, so the client has to sign in again.
        if (found->used) {
            // A rotated token came back: someone else may hold the family. End it.
            const QString family = found->family;
            for (RefreshToken& token : refreshTokens_)
                if (token.family == family) token.revoked = true;
            return errorAnswer(400, QStringLiteral("invalid_grant"),
                               QStringLiteral("Maximum allowed refresh token reuse exceeded"));
        }
        const User* user = userBySubject(found->subject);
        // With rotation, the presented token is marked used and the new one joins the same family.
        // A new refresh token is sent only when refreshAnswerCarriesRefreshToken is set.
        if (settings.rotateRefreshTokens) {
            found->used = true;
            return jsonAnswer(200, tokenAnswer(*user, found->family, false, settings.refreshAnswerCarriesRefreshToken));
        }
        // Without rotation no new refresh token is stored; the presented one stays valid and is
        // echoed back when configured.
        QJsonObject answer = tokenAnswer(*user, std::nullopt, false, false);
        if (settings.refreshAnswerCarriesRefreshToken)
            answer.insert(QStringLiteral("refresh_token"), field("refresh_token"));
        return jsonAnswer(200, answer);
    }
    if (grant == QLatin1String("password")) {
        // userByName matches email without regard to case and username exactly; an unknown user
        // and a wrong password give the same 401.
        const User* user = userByName(field("username"));
        if (!user || user->password != field("password"))
            return errorAnswer(401, QStringLiteral("invalid_grant"), QStringLiteral("Invalid user credentials"));
        const bool openid = field("scope").split(u' ').contains(QStringLiteral("openid"));
        // The password grant returns an ID token only when the scope contains openid and
        // settings.idTokens is set, and it always returns a refresh token.
        return jsonAnswer(200, tokenAnswer(*user, std::nullopt, openid && settings.idTokens, true));
    }
    return errorAnswer(400, QStringLiteral("unsupported_grant_type"), QStringLiteral("Unsupported grant_type"));
}

QJsonObject FakeSigningService::tokenAnswer(const User& user, std::optional<QString> refreshFamily, bool withIdToken,
                                            bool withRefresh) {
    const QDateTime issued = now();
    // With no configured lifetime, tokens still live 300 seconds, but expires_in is then left out
    // of the answer below.
    const qint64 lifetime = settings.accessTokenLifetime.value_or(300);
    // The issuer is the auth base URL plus a fixed realm path; exp is iat plus the same lifetime
    // used for the stored expiry.
    QJsonObject claims{{QStringLiteral("iss"), authBaseUrl().toString() + QStringLiteral("/realms/mirovance")},
                       {QStringLiteral("sub"), user.subject},
                       {QStringLiteral("azp"), settings.clientID},
                       {QStringLiteral("scope"), QStringLiteral("openid credential")},
                       {QStringLiteral("iat"), issued.toSecsSinceEpoch()},
                       {QStringLiteral("exp"), issued.toSecsSinceEpoch() + lifetime},
                       {QStringLiteral("jti"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    if (!user.email.isEmpty()) claims.insert(QStringLiteral("email"), user.email);
    if (!user.preferredUsername.isEmpty()) claims.insert(QStringLiteral("preferred_username"), user.preferredUsername);

    const QString access = makeJwt(claims);
    // The whole JWT text is the map key; bearerUser checks the stored expiry, not the exp claim.
    accessTokens_.insert(access, AccessToken{user.subject, issued.addSecs(lifetime)});
    QJsonObject answer{{QStringLiteral("access_token"), access}, {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                       {QStringLiteral("scope"), QStringLiteral("openid credential")}};
    if (settings.accessTokenLifetime) answer.insert(QStringLiteral("expires_in"), *settings.accessTokenLifetime);
    if (withRefresh) {
        const QString refresh = makeJwt(QJsonObject{{QStringLiteral("sub"), user.subject},
                                                    {QStringLiteral("typ"), QStringLiteral("Refresh")},
                                                    {QStringLiteral("jti"), randomToken(12)}});
        // A new family ID is made unless refreshFamily was passed. Rotation passes it so that
        // reuse detection covers the whole chain of tokens.
        refreshTokens_.insert(refresh, RefreshToken{user.subject, refreshFamily.value_or(randomToken(12)),
                                                    issued.addSecs(settings.refreshTokenLifetime)});
        answer.insert(QStringLiteral("refresh_token"), refresh);
        answer.insert(QStringLiteral("refresh_expires_in"), settings.refreshTokenLifetime);
    }
    if (withIdToken) {
        // ID token claims copy the access claims and add aud and typ, so sub, email and exp match
        // the access token.
        QJsonObject idClaims = claims;
        idClaims.insert(QStringLiteral("aud"), settings.clientID);
        idClaims.insert(QStringLiteral("typ"), QStringLiteral("ID"));
        const QString id = makeJwt(idClaims);
        idTokens_.append(id);
        answer.insert(QStringLiteral("id_token"), id);
    }
    return answer;
}

QString FakeSigningService::makeJwt(const QJsonObject& claims) {
    const auto encode = [](const QByteArray& bytes) {
        return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    const QJsonObject header{{QStringLiteral("alg"), QStringLiteral("RS256")}, {QStringLiteral("typ"), QStringLiteral("JWT")}};
    // The third segment is random text, not computed from the first two, so the token decodes as a
    // JWT and its random tail keeps every token distinct.
    return encode(compact(header)) + u'.' + encode(compact(claims)) + u'.' + randomToken(32);
}

const FakeSigningService::User* FakeSigningService::userBySubject(const QString& subject) const {
    for (const User& user : users_)
        if (user.subject == subject) return &user;
    return nullptr;
}

// An empty name never matches. Email is compared without regard to case and username exactly, and
// the first matching user in list order wins.
const FakeSigningService::User* FakeSigningService::userByName(const QString& name) const {
    if (name.isEmpty()) return nullptr;
    for (const User& user : users_)
        if ((!user.email.isEmpty() && user.email.compare(name, Qt::CaseInsensitive) == 0) ||
            (!user.preferredUsername.isEmpty() && user.preferredUsername == name))
            return &user;
    return nullptr;
}

const FakeSigningService::User* FakeSigningService::bearerUser(const HttpRequest& request) const {
    const QByteArray authorization = request.header("authorization");
    if (!authorization.startsWith("Bearer ")) return nullptr;
    // Everything after "Bearer " is used verbatim as the map key, so a lowercase scheme or extra
    // spaces give a 401.
    const auto found = accessTokens_.constFind(QString::fromLatin1(authorization.mid(7)));
    if (found == accessTokens_.constEnd() || found->revoked || found->expiresAt <= now()) return nullptr;
    return userBySubject(found->subject);
}

// --- Credentials --------------------------------------------------------------

const FakeSigningService::Credential* FakeSigningService::ownedCredential(const User& user,
                                                                          const QString& credentialID) const {
    // A credential owned by another user is reported exactly like an unknown one.
    for (const Credential& credential : credentials_)
        if (credential.credentialID == credentialID && credential.ownerSubject == user.subject) return &credential;
    return nullptr;
}

// The cert block appears only for credentials with withCertificate set and when certificates or
// certInfo is asked for; its status follows revoked. With chain, the test CA certificate follows
// the signer's own. The auth block needs authInfo and an explicit expression, and the medium-type
// block is added whenever mediumType is set.
QJsonObject FakeSigningService::credentialJson(const Credential& credential, bool certificates, bool chain,
                                               bool certInfo, bool authInfo) const {
    QJsonObject object;
    if (credential.withCertificate && (certificates || certInfo)) {
        const auto identity = SigningIdentity::forName(credential.commonName);
        QJsonObject cert{{QStringLiteral("status"), credential.revoked ? QStringLiteral("revoked") : QStringLiteral("valid")}};
        if (certificates) {
            QJsonArray list{QString::fromLatin1(identity->certificateDer().toBase64())};
            if (chain) list.append(QString::fromLatin1(testCaCertificateDer().toBase64()));
            cert.insert(QStringLiteral("certificates"), list);
        }
        if (certInfo) cert.insert(QStringLiteral("subjectDN"), identity->subjectDN());
        object.insert(QStringLiteral("cert"), cert);
    }
    if (authInfo && credential.authExpression)
        object.insert(QStringLiteral("auth"), QJsonObject{{QStringLiteral("mode"), QStringLiteral("explicit")},
                                                          {QStringLiteral("expression"), *credential.authExpression}});
    if (credential.mediumType)
        object.insert(QStringLiteral("mirovance"), QJsonObject{{QStringLiteral("mediumType"), *credential.mediumType}});
    return object;
}

// Builds the full info for every owned credential but sends it only when listWithInfos is set; IDs
// appear in credentials_ order.
HttpResponse FakeSigningService::list(const User& user) {
    QJsonArray ids;
    QJsonArray infos;
    for (const Credential& credential : credentials_) {
        if (credential.ownerSubject != user.subject) continue;
        ids.append(credential.credentialID);
        QJsonObject info = credentialJson(credential, true, true, true, true);
        info.insert(QStringLiteral("credentialID"), credential.credentialID);
        infos.append(info);
    }
    QJsonObject answer{{QStringLiteral("credentialIDs"), ids}};
    if (settings.listWithInfos) answer.insert(QStringLiteral("credentialInfos"), infos);
    return jsonAnswer(200, answer);
}

HttpResponse FakeSigningService::info(const User& user, const QJsonObject& body) {
    const QString id = body.value(QStringLiteral("credentialID")).toString();
    const Credential* credential = ownedCredential(user, id);
    if (!credential) return errorAnswer(400, QStringLiteral("credential_not_found"), QStringLiteral("Unknown credentialID"));
    // certificates defaults to single: none omits the certificates, chain adds the CA certificate,
    // and any other value means the signer's certificate only.
    const QString certificates = body.value(QStringLiteral("certificates")).toString(QStringLiteral("single"));
    QJsonObject answer = credentialJson(*credential, certificates != QLatin1String("none"),
                                        certificates == QLatin1String("chain"),
                                        body.value(QStringLiteral("certInfo")).toBool(),
                                        body.value(QStringLiteral("authInfo")).toBool());
    // The session second factor is reported whenever it is set, even after its time has passed,
    // converted to UTC.
    if (secondFactorValidUntil_)
        answer.insert(QStringLiteral("sessionSecondFactor"),
                      QJsonObject{{QStringLiteral("validUntil"),
                                   secondFactorValidUntil_->toUTC().toString(Qt::ISODate)}});
    return jsonAnswer(200, answer);
}

HttpResponse FakeSigningService::challenge(const User& user, const QJsonObject& body) {
    const QString id = body.value(QStringLiteral("credentialID")).toString();
    const Credential* credential = ownedCredential(user, id);
    if (!credential) return errorAnswer(400, QStringLiteral("credential_not_found"), QStringLiteral("Unknown credentialID"));
    // SMS is the only challenge type offered; any other authObjectID is refused.
    if (body.value(QStringLiteral("authObjectID")).toString() != QLatin1String("SMS"))
        return invalidRequest(QStringLiteral("Unknown authObjectID"));
    // fixedSmsCode lets a test know the code in advance; otherwise six random digits are drawn. A
    // new challenge replaces the pending code for that credential, so an older code stops working.
    const PendingCode pending{settings.fixedSmsCode.isEmpty() ? digits(6) : settings.fixedSmsCode, QUuid::createUuid().toString(QUuid::WithoutBraces),
                              now().addSecs(settings.smsCodeLifetime)};
    smsCodes_.insert(id, pending);
    // Every code sent is logged here, including ones later replaced, for lastSms and the control
    // endpoint.
    sentSms_.append(SmsMessage{id, pending.code, pending.challenge});
    return jsonAnswer(200, {{QStringLiteral("challenge"), pending.challenge}});
}

HttpResponse FakeSigningService::authorize(const User& user, const QJsonObject& body) {
    const QString id = body.value(QStringLiteral("credentialID")).toString();
    const Credential* credential = ownedCredential(user, id);
    if (!credential) return errorAnswer(400, QStringLiteral("credential_not_found"), QStringLiteral("Unknown credentialID"));
    if (credential->locked) return errorAnswer(403, QStringLiteral("credential_locked"), QStringLiteral("Credential locked"));
    if (credential->revoked)
        return errorAnswer(403, QStringLiteral("credential_revoked"), QStringLiteral("Certificate revoked"));

    const QJsonValue numSignatures = body.value(QStringLiteral("numSignatures"));
    const QJsonValue hashes = body.value(QStringLiteral("hashes"));
    const QString hashOid = body.value(QStringLiteral("hashAlgorithmOID")).toString();
    // numSignatures must be a JSON number of at least 1, and hashes must be a non-empty array.
    if (!numSignatures.isDouble() || numSignatures.toDouble() < 1 || !hashes.isArray() || hashes.toArray().isEmpty())
        return invalidRequest(QStringLiteral("numSignatures and hashes are required"));
    QSet<QString> hashSet;
    for (const QJsonValue& hash : hashes.toArray()) {
        const auto bytes = base64Strict(hash.toString());
        // Each hash must be strict base64 whose decoded length equals the digest length for
        // hashAlgorithmOID.
        if (!hash.isString() || !bytes || bytes->size() != digestLengthForOid(hashOid) || bytes->isEmpty())
            return errorAnswer(400, QStringLiteral("invalid_hash"), QStringLiteral("Hash does not match its algorithm"));
        // Hashes are kept as the sent base64 text, so signDigests matches them only in identical
        // spelling. Duplicates collapse, so one hash sent twice counts once against numSignatures.
        hashSet.insert(hash.toString());
    }
    if (hashSet.size() > numSignatures.toInt())
        return invalidRequest(QStringLiteral("More hashes than numSignatures"));

    std::optional<QString> pin;
    std::optional<QString> otp;
    // Later entries with the same id overwrite earlier ones, and unknown ids are ignored.
    for (const QJsonValue& entry : body.value(QStringLiteral("authData")).toArray()) {
        const QString entryId = entry.toObject().value(QStringLiteral("id")).toString();
        const QString value = entry.toObject().value(QStringLiteral("value")).toString();
        if (entryId == QLatin1String("PIN")) pin = value;
        else if (entryId == QLatin1String("SMS")) otp = value;
    }
    if (!pin) return invalidRequest(QStringLiteral("Missing PIN"));
    if (*pin != credential->pin) return errorAnswer(400, QStringLiteral("invalid_pin"), QStringLiteral("Invalid PIN"));

    // SMS is needed when there is no auth expression, or when the expression, uppercased and split
    // on whitespace and parentheses, has the word SMS. For example, "PIN AND (SMS)" needs it and
    // "PIN" does not.
    const bool needsSms = !credential->authExpression ||
                          credential->authExpression->toUpper().split(QRegularExpression(QStringLiteral("[\\s()]+")),
                                                                       Qt::SkipEmptyParts)
                              .contains(QStringLiteral("SMS"));
    const bool sessionConfirmed = secondFactorValidUntil_ && *secondFactorValidUntil_ > now();
    // A sent OTP is always checked, even inside a confirmed session, while without an OTP a
    // confirmed session is enough. When SMS is not needed at all, any OTP is ignored.
    if (needsSms && (otp || !sessionConfirmed)) {
        if (!otp)
            return errorAnswer(400, QStringLiteral("second_factor_required"), QStringLiteral("An OTP is required"));
        auto pending = smsCodes_.find(id);
        if (pending == smsCodes_.end() || pending->used || pending->expiresAt <= now() || pending->code != *otp)
            return errorAnswer(400, QStringLiteral("invalid_otp"), QStringLiteral("Invalid OTP"));
        const QString challengeText = body.value(QStringLiteral("challenge")).toString();
        // challenge is optional, but if it is given it must match the one issued with the code.
        if (!challengeText.isEmpty() && challengeText != pending->challenge)
            return errorAnswer(400, QStringLiteral("invalid_challenge"), QStringLiteral("Unknown challenge"));
        // The code is spent only after every check passes, so a failed attempt leaves it usable.
        pending->used = true;
    }

    const QString sad = randomToken(32);
    // The SAD binds the credential, the authorised hash set and the hash OID for sadLifetime
    // seconds; numSignatures itself is not kept.
    sads_.insert(sad, Sad{id, hashSet, hashOid, now().addSecs(settings.sadLifetime)});
    return jsonAnswer(200, {{QStringLiteral("SAD"), sad}, {QStringLiteral("expiresIn"), settings.sadLifetime}});
}

// Returns nullopt on success and appends one signature per hash to signatures; otherwise it
// returns the refusal, and the caller drops the partial array. The SAD is marked used only after
// every hash is signed, so a failure partway leaves it usable.
std::optional<HttpResponse> FakeSigningService::signDigests(const User& user, const QString& credentialID,
                                                            const QString& sadText, const QJsonValue& hashes,
                                                            const QString& hashOid, const QString& signAlgo,
                                                            QJsonArray& signatures) {
    const Credential* credential = ownedCredential(user, credentialID);
    if (!credential)
        return errorAnswer(400, QStringLiteral("credential_not_found"), QStringLiteral("Unknown credentialID"));
    auto sad = sads_.find(sadText);
    if (sad == sads_.end() || sad->credentialID != credentialID || sad->expiresAt <= now())
        return errorAnswer(400, QStringLiteral("sad_expired"), QStringLiteral("SAD is not valid"));
    // A spent SAD gets its own sad_exhausted error, separate from an unknown, mismatched or
    // expired one.
    if (sad->used) return errorAnswer(400, QStringLiteral("sad_exhausted"), QStringLiteral("SAD already used"));
    if (!isRsaSignAlgo(signAlgo)) return invalidRequest(QStringLiteral("Unsupported signAlgo"));
    // The hash OID must equal the one authorised, so a SAD cannot be reused with another digest
    // algorithm.
    if (!hashes.isArray() || hashes.toArray().isEmpty() || hashOid != sad->hashOid)
        return errorAnswer(400, QStringLiteral("invalid_hash"), QStringLiteral("Hashes were not authorised"));
    const auto identity = SigningIdentity::forName(credential->commonName);
    for (const QJsonValue& hash : hashes.toArray()) {
        const auto digest = base64Strict(hash.toString());
        // Each hash must be one of the authorised texts, so any subset may be signed; one SAD
        // allows a single successful signing call.
        if (!digest || !sad->hashes.contains(hash.toString()))
            return errorAnswer(400, QStringLiteral("invalid_hash"), QStringLiteral("Hashes were not authorised"));
        const auto signature = identity->signDigest(hashOid, *digest);
        if (!signature) return errorAnswer(400, QStringLiteral("invalid_hash"), QStringLiteral("Cannot sign this hash"));
        // Signatures use standard base64, not base64url, in the order the hashes were sent.
        signatures.append(QString::fromLatin1(signature->toBase64()));
    }
    sad->used = true;
    return std::nullopt;
}

HttpResponse FakeSigningService::signHash(const User& user, const QJsonObject& body) {
    // operationMode defaults to S, and any other mode is refused.
    if (body.value(QStringLiteral("operationMode")).toString(QStringLiteral("S")) != QLatin1String("S"))
        return invalidRequest(QStringLiteral("Only synchronous operation is offered"));
    QJsonArray signatures;
    if (auto refusal = signDigests(user, body.value(QStringLiteral("credentialID")).toString(),
                                   body.value(QStringLiteral("SAD")).toString(), body.value(QStringLiteral("hashes")),
                                   body.value(QStringLiteral("hashAlgorithmOID")).toString(),
                                   body.value(QStringLiteral("signAlgo")).toString(), signatures))
        return *refusal;
    return jsonAnswer(200, {{QStringLiteral("signatures"), signatures}});
}

// The signature objects are the raw PKCS#1 signatures of the digests: enough
// for a client that only decodes them, and checkable with the certificate.
HttpResponse FakeSigningService::signDoc(const User& user, const QJsonObject& body) {
    // Only the first documentDigests entry is read; its hashes and hashAlgorithmOID fill the roles
    // that the top-level fields play in signHash.
    const QJsonObject digests = body.value(QStringLiteral("documentDigests")).toArray().first().toObject();
    QJsonArray signatures;
    if (auto refusal = signDigests(user, body.value(QStringLiteral("credentialID")).toString(),
                                   body.value(QStringLiteral("SAD")).toString(), digests.value(QStringLiteral("hashes")),
                                   digests.value(QStringLiteral("hashAlgorithmOID")).toString(),
                                   body.value(QStringLiteral("signAlgo")).toString(), signatures))
        return *refusal;
    return jsonAnswer(200, {{QStringLiteral("SignatureObject"), signatures}});
}

}  // namespace fakes
