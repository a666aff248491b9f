#include "agent/service/RestService.h"

#include "agent/foundation/LogUtils.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/foundation/util/Strict.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/service/WireReader.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/clock/Clock.h"
#include "platform/network/HttpTransport.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <algorithm>
#include <atomic>

namespace {

std::atomic<RestService*> sharedReplacement{nullptr};

// A whole https:// address; plain http:// only to this machine (a service
// for tests or development), since the tokens and the PIN would cross the
// network in the clear.
bool usableURL(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    // A name and password would open the browser with the password in its
    // address, and go wherever the address is logged or shown.
    if (!url.userInfo().isEmpty() || url.authority(QUrl::FullyEncoded).contains(u'@')) return false;
    if (url.scheme() == QLatin1String("https")) return true;
    const QHostAddress address(url.host());
    return url.scheme() == QLatin1String("http") &&
           (url.host() == QLatin1String("localhost") || (!address.isNull() && address.isLoopback()));
}

// A value of any JSON type as Info.json would spell it.
QByteArray jsonText(const QJsonValue& value) {
    if (value.isObject()) return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray()) return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

QByteArray compactJson(const QJsonValue& value) {
    if (value.isArray()) return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// Qt leaves exactly the unreserved characters as they are.
QByteArray percentEncode(const QString& text) { return text.toUtf8().toPercentEncoding(); }

}  // namespace

// --- Constants ----------------------------------------------------------------

const QSet<QString> RestService::sensitiveLogKeys{
    QStringLiteral("value"),         QStringLiteral("SAD"),           QStringLiteral("password"),
    QStringLiteral("access_token"),  QStringLiteral("refresh_token"), QStringLiteral("id_token"),
    QStringLiteral("client_secret"), QStringLiteral("code"),          QStringLiteral("code_verifier")};
const QString RestService::scope = QStringLiteral("openid credential");
const QString RestService::tokenPath = QStringLiteral("realms/mirovance/protocol/openid-connect/token");
const QString RestService::authorizationPath = QStringLiteral("realms/mirovance/protocol/openid-connect/auth");
const QString RestService::defaultClientID = QStringLiteral("jnezmxym-atgxplu");
const QString RestService::builtInBaseURL = QStringLiteral("https://cloudsign.mirovance.ro");
const QString RestService::builtInAuthURL = QStringLiteral("https://login.mirovance.ro");

// --- RestError ----------------------------------------------------------------

RestService::RestError RestService::RestError::networkError(QNetworkReply::NetworkError code,
                                                            const QString& description) {
    RestError error(Kind::networkError);
    error.networkCode_ = code;
    error.payload_ = description;
    return error;
}

RestService::RestError RestService::RestError::httpError(int status) {
    RestError error(Kind::httpError);
    error.status_ = status;
    return error;
}

RestService::RestError RestService::RestError::apiError(const QString& code, const std::optional<QString>& description,
                                                        int status) {
    RestError error(Kind::apiError);
    error.code_ = code;
    error.description_ = description;
    error.status_ = status;
    return error;
}

RestService::RestError RestService::RestError::parseError(const QString& what) {
    RestError error(Kind::parseError);
    error.payload_ = what;
    return error;
}

RestService::RestError RestService::RestError::notConfigured() { return RestError(Kind::notConfigured); }
RestService::RestError RestService::RestError::sessionExpired() { return RestError(Kind::sessionExpired); }
RestService::RestError RestService::RestError::sessionLocked() { return RestError(Kind::sessionLocked); }
RestService::RestError RestService::RestError::keyringUnavailable() { return RestError(Kind::keyringUnavailable); }

RestService::RestError RestService::RestError::misconfigured(const ConfigurationProblem& problem) {
    RestError error(Kind::misconfigured);
    error.problem_ = problem;
    return error;
}

QString RestService::ConfigurationProblem::userText() const {
    if (!unreadableFile.isEmpty()) return formatText(L(QStringLiteral("error.config.file")), {unreadableFile});
    return formatText(L(QStringLiteral("error.config.address")), {wrongKeys.join(QStringLiteral(", "))});
}

std::optional<QString> RestService::RestError::errorDescription() const {
    switch (kind_) {
    case Kind::networkError: return payload_;
    case Kind::httpError: return formatText(L(QStringLiteral("error.http")), {QString::number(status_)});
    case Kind::apiError: return apiErrorMessage(code_, description_);
    case Kind::parseError: return formatText(L(QStringLiteral("error.parseResponse")), {payload_});
    case Kind::notConfigured: return L(QStringLiteral("error.fault.appTokenRejected"));
    case Kind::sessionExpired: return L(QStringLiteral("error.rest.sessionExpired"));
    case Kind::sessionLocked: return L(QStringLiteral("error.rest.sessionLocked"));
    case Kind::keyringUnavailable: return L(QStringLiteral("error.rest.keyringUnavailable"));
    case Kind::misconfigured: return problem_ ? std::optional(problem_->userText()) : std::nullopt;
    }
    return std::nullopt;
}

// --- Configuration and instances ----------------------------------------------

RestService::Configuration RestService::Configuration::readBundle() {
    Configuration configuration;
    if (const std::optional<platform::bundle::Problem> unreadable = platform::bundle::problem()) {
        // Nothing of it, nor of another file, stands in for the service meant.
        configuration.problem = ConfigurationProblem{
            unreadable->path, {}, QStringLiteral("%1 nu poate fi citit (%2)").arg(unreadable->path, unreadable->reason)};
        return configuration;
    }
    const auto valueOr = [](const char* key, const QString& fallback) {
        const QString value = platform::bundle::string(QLatin1String(key));
        return value.isEmpty() ? fallback : value;
    };
    QStringList wrongKeys;
    QStringList said;
    const auto address = [&](const char* key, const QString& builtIn) {
        // A number, null, true, an object or an array names no service:
        // never read as absent, which would send the session to the built-in one.
        const QJsonValue given = platform::bundle::info().value(QLatin1String(key));
        if (!given.isUndefined() && !given.isString()) {
            wrongKeys << QLatin1String(key);
            said << QStringLiteral("%1 = %2 nu este un text cu un URL https:// complet")
                        .arg(QLatin1String(key), QString::fromUtf8(jsonText(given)));
            return QUrl();
        }
        const QString value = valueOr(key, builtIn);
        const QUrl url(value, QUrl::StrictMode);
        if (!usableURL(url)) {
            wrongKeys << QLatin1String(key);
            if (url.userInfo().isEmpty())
                said << QStringLiteral("%1 = \"%2\" nu este un URL https:// complet").arg(QLatin1String(key), value);
            else  // the password never reaches the log
                said << QStringLiteral("%1 = \"%2\" poartă nume de utilizator și parolă, pe care adresa serviciului nu le are")
                            .arg(QLatin1String(key), url.adjusted(QUrl::RemovePassword).toString());
        }
        return url;
    };
    configuration.baseURL = address("KorvalithApiBaseURL", builtInBaseURL);
    configuration.authURL = address("KorvalithAuthURL", builtInAuthURL);
    configuration.clientID = valueOr("KorvalithOAuthClientID", defaultClientID);
    configuration.clientSecret = platform::bundle::string(QStringLiteral("KorvalithOAuthClientSecret"));
    // The shipped Info.json carries a placeholder, never a secret.
    if (configuration.clientSecret.startsWith(QLatin1String("REPLACE_ME"))) configuration.clientSecret.clear();
    if (!wrongKeys.isEmpty())
        configuration.problem = ConfigurationProblem{QString(), wrongKeys, said.join(QStringLiteral("; "))};
    return configuration;
}

std::optional<RestService::Configuration> RestService::Configuration::fromBundle() {
    Configuration configuration = readBundle();
    if (configuration.problem) return std::nullopt;
    return configuration;
}

RestService& RestService::shared() {
    if (RestService* replacement = sharedReplacement.load()) return *replacement;
    static RestService* instance = [] {
        const Configuration configuration = Configuration::readBundle();
        // The agent runs on for what needs no service; the windows that need
        // it say why it cannot be reached.
        if (configuration.problem)
            LogUtils::error(QStringLiteral("Configurație Info.json greșită: ") + configuration.problem->logText +
                            QStringLiteral(" — serviciul de semnare nu poate fi folosit"));
        return new RestService(configuration);  // kept for the life of the process
    }();
    return *instance;
}

void RestService::requireConfiguration() const {
    if (configuration_.problem) throw RestError::misconfigured(*configuration_.problem);
}

void RestService::setShared(RestService* service) { sharedReplacement.store(service); }

RestService::RestService(Configuration configuration) : RestService(std::move(configuration), Environment{}) {}

RestService::RestService(Configuration configuration, Environment environment)
    : configuration_(std::move(configuration)), environment_(environment) {
    // Its sessions are stored as this service's, and no other's is presented to it.
    if (!configuration_.problem) RemoteSessionStore::setIssuer(issuer());
}

QString RestService::issuer() const {
    return authURL().adjusted(QUrl::StripTrailingSlash).toString(QUrl::FullyEncoded);
}

RestService::~RestService() = default;

platform::Clock& RestService::clock() const {
    return environment_.clock ? *environment_.clock : platform::Clock::system();
}

// --- Transport ----------------------------------------------------------------

QUrl RestService::appendingPath(const QUrl& base, const QString& path) {
    QString text = base.toString(QUrl::FullyEncoded | QUrl::RemoveQuery | QUrl::RemoveFragment);
    while (text.endsWith(u'/')) text.chop(1);
    QString relative = path;
    while (relative.startsWith(u'/')) relative.remove(0, 1);
    return QUrl(text + u'/' + relative, QUrl::StrictMode);
}

QString RestService::formEncodePair(const QString& name, const QString& value) {
    return QString::fromLatin1(percentEncode(name) + '=' + percentEncode(value));
}

platform::network::Deadlines RestService::Environment::deadlines(std::chrono::milliseconds timeout) const {
    return platform::network::Deadlines{timeout, wholeTransferTimeout, timeout};
}

QCoro::Task<RestService::Answer> RestService::send(platform::network::Request request, QByteArray body,
                                                   std::chrono::milliseconds timeout, const QObject* owner) {
    Localizer::shared().applyToolkitTranslations();
    // Named by the path it answers, as the operations name theirs.
    const QString path = request.url.path();
    // Sent again only for a redirect within the origin (the bearer token goes
    // nowhere else) to an address not reached yet: a closed connection may
    // follow a request the service acted on. The owner's end finishes the
    // transfer at once: nothing is left waiting for an answer nobody takes,
    // also when the process ends next. The idle deadline is restarted by
    // every byte that moves; the whole one is not, so a trickle ends too, and
    // the head must be whole within the request's time-out however steadily
    // it comes. They run in real time: the environment's clock is the session's.
    request.body = std::move(body);
    const platform::network::Answer answer = co_await platform::network::exchange(
        std::move(request), environment_.deadlines(timeout),
        platform::Clock::system(), owner);
    using Ending = platform::network::Answer::Ending;
    switch (answer.ending) {
    // Whatever its status: a redirect not followed for a method change stands too.
    case Ending::answered: co_return Answer{answer.status, answer.body};
    case Ending::tooLarge:
        throw RestError::parseError(path + QStringLiteral(" (%1)").arg(platform::network::limitText(answer.limit)));
    // Whatever of it arrived is no answer, whatever its status said.
    case Ending::broken:
        throw RestError::networkError(QNetworkReply::ProtocolFailure, L(QStringLiteral("error.brokenResponse")));
    case Ending::timedOut: throw transferFailure(QNetworkReply::TimeoutError, QString(), true);
    case Ending::failed: break;
    }
    throw transferFailure(answer.error, answer.errorText, false);
}

QCoro::Task<QByteArray> RestService::post(QString path, QJsonObject body, bool authenticated, const QObject* owner) {
    requireConfiguration();
    const QPointer<const QObject> watched(owner);
    platform::network::Request request{appendingPath(baseURL(), path), {{"Content-Type", "application/json"}}, {}};
    const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    if (authenticated) {
        const QString token = co_await accessToken();
        request.headers.append({"Authorization", "Bearer " + token.toUtf8()});
    }
    // Compared, never followed: the owner may be gone after the token wait.
    if (owner && !watched)
        throw RestError::networkError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
    // Once it goes: a call that gets no token sends nothing.
    LogUtils::info(QStringLiteral("REST → POST ") + path + QStringLiteral(" body: ") +
                   QString::fromUtf8(compactJson(redact(body))));
    const Answer answer = co_await send(request, payload, environment_.requestTimeout, watched.data());
    const QString status = QString::number(answer.status);
    if (answer.status == 204) {
        LogUtils::info(QStringLiteral("REST ") + path + QStringLiteral(" → HTTP 204 (no content)"));
        co_return QByteArray();
    }
    const QString preview = bodyPreview(answer.body);
    if (answer.status >= 200 && answer.status <= 299) {
        LogUtils::info(QStringLiteral("REST ") + path + QStringLiteral(" → HTTP ") + status + QStringLiteral(" (") +
                       QString::number(answer.body.size()) + QStringLiteral(" bytes): ") + preview);
        co_return answer.body;
    }
    LogUtils::error(QStringLiteral("REST ") + path + QStringLiteral(" → HTTP ") + status + QStringLiteral(": ") + preview);
    throw errorFromResponse(answer.body, answer.status);
}

// --- Errors -------------------------------------------------------------------

RestService::RestError RestService::transferFailure(QNetworkReply::NetworkError code, const QString& text,
                                                    bool timedOut) {
    if (timedOut || code == QNetworkReply::TimeoutError)
        return RestError::networkError(code, L(QStringLiteral("error.rest.timedOut")));
    // The connection closed before any answer and the body could not be sent
    // again: say what happened, in the words Qt uses for it.
    if (code == QNetworkReply::ContentReSendError)
        return RestError::networkError(QNetworkReply::RemoteHostClosedError,
                                       QCoreApplication::translate("QHttp", "Connection closed"));
    return RestError::networkError(code, text);
}

RestService::RestError RestService::errorFromResponse(const QByteArray& body, int status) {
    if (const auto object = WireReader::parseObject(body)) {
        WireReader reader(*object);
        const auto code = reader.optionalString(QStringLiteral("error"));
        const auto description = reader.optionalString(QStringLiteral("error_description"));
        if (reader.ok() && code && !code->isEmpty()) return RestError::apiError(*code, description, status);
    }
    return RestError::httpError(status);
}

QString RestService::apiErrorMessage(const QString& code, const std::optional<QString>& description) {
    static const QList<QPair<QStringList, QString>> table{
        {{QStringLiteral("invalid_grant")}, QStringLiteral("error.fault.invalidCredentials")},
        {{QStringLiteral("unauthorized_client"), QStringLiteral("unsupported_grant_type"), QStringLiteral("invalid_client")},
         QStringLiteral("error.fault.appTokenRejected")},
        {{QStringLiteral("invalid_pin")}, QStringLiteral("error.fault.invalidPin")},
        {{QStringLiteral("invalid_authentication_data")}, QStringLiteral("error.fault.invalidPinOrOtp")},
        {{QStringLiteral("second_factor_required")}, QStringLiteral("error.fault.secondFactorRequired")},
        {{QStringLiteral("invalid_otp"), QStringLiteral("invalid_challenge")}, QStringLiteral("error.fault.invalidOtp")},
        {{QStringLiteral("invalid_hash")}, QStringLiteral("error.fault.invalidHash")},
        {{QStringLiteral("sad_expired")}, QStringLiteral("error.fault.sadExpired")},
        {{QStringLiteral("sad_exhausted")}, QStringLiteral("error.fault.sadExhausted")},
        {{QStringLiteral("credential_locked")}, QStringLiteral("error.fault.accountLocked")},
        {{QStringLiteral("credential_not_found")}, QStringLiteral("error.fault.credentialNotFound")},
        {{QStringLiteral("credential_revoked")}, QStringLiteral("error.fault.certificateRevoked")},
    };
    const QString lowered = code.toLower();
    for (const auto& [codes, key] : table)
        if (codes.contains(lowered)) return L(key);
    const QString trimmed = description.value_or(QString()).trimmed();
    return formatText(L(QStringLiteral("error.serverGeneric")), {trimmed.isEmpty() ? code : trimmed});
}

// --- Logging ------------------------------------------------------------------

QJsonValue RestService::redact(const QJsonValue& value) {
    if (value.isObject()) {
        QJsonObject redacted;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            redacted.insert(it.key(),
                            sensitiveLogKeys.contains(it.key()) ? QJsonValue(QStringLiteral("<redacted>")) : redact(it.value()));
        return redacted;
    }
    if (value.isArray()) {
        QJsonArray redacted;
        for (const QJsonValue& element : value.toArray()) redacted.append(redact(element));
        return redacted;
    }
    return value;
}

QString RestService::bodyPreview(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error == QJsonParseError::NoError && (document.isObject() || document.isArray())) {
        const QJsonValue whole = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
        QByteArray text = compactJson(redact(whole));
        if (text.size() > previewLimit) {
            qsizetype cut = previewLimit;
            // Never end inside a multi-byte character: step back to its first byte.
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            text.truncate(cut);
        }
        return QString::fromUtf8(text);
    }
    if (const auto text = strict::decodeUtf8(QByteArrayView(body).first(std::min(body.size(), previewLimit))))
        return *text;
    return QStringLiteral("<non-utf8 %1 bytes>").arg(body.size());
}
