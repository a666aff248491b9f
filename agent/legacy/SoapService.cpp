/*
 * Carries out the legacy service's requests: it builds the SOAP envelope and SOAPAction, sends the
 * body through the platform HTTP transport, and turns each way a call can end into a SoapError or
 * into the answer's text. perform drives attempt in a loop, retrying only the errors isTransient
 * accepts and pausing on the environment's clock between tries. The operations then read their
 * results out of the returned text with textResult and base64Result. The environment override is
 * process-wide state behind a mutex, and each perform copies it once, so every attempt of one call
 * uses the same endpoint, token source, timeout and clock. Fault strings are unescaped and reduced
 * to their last meaningful piece before ServerFaultMap localizes them.
 */
#include "agent/legacy/SoapService.h"

#include "agent/foundation/LogUtils.h"
#include "agent/foundation/util/Strict.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/legacy/ServerFaultMap.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/clock/Clock.h"
#include "platform/network/HttpTransport.h"

#include <QCoreApplication>
#include <QMutex>

namespace {

// Our own time-out aborts the transfer; say what happened rather than
// Qt's "Operation canceled", which is also what a user abort reads like.
const QString timedOutText = QStringLiteral("The request timed out.");
// Removed by cleanFaultText from the start or the end of each piece of a fault text.
const QString serverSentence = QStringLiteral("Server was unable to process request.");

// Guards environmentOverride, which setEnvironment may change while requests are reading it.
QMutex environmentMutex;
std::optional<SoapService::Environment> environmentOverride;

SoapService::Environment currentEnvironment() {
    QMutexLocker lock(&environmentMutex);
    // Without an override this yields a default Environment: the constant endpoint, the system
    // clock, a 30-second timeout and the token from the bundle.
    return environmentOverride.value_or(SoapService::Environment{});
}

// The text between the first `open` and the first `close` after it.
std::optional<QString> between(const QString& text, const QString& open, const QString& close) {
    // Both searches are case-sensitive and take the first match. For example, in
    // "<a>x</a><a>y</a>" this returns "x". A close tag that appears before the open tag is
    // skipped, because the second search starts after the open tag.
    const qsizetype start = text.indexOf(open);
    if (start < 0) return std::nullopt;
    const qsizetype from = start + open.size();
    const qsizetype end = text.indexOf(close, from);
    if (end < 0) return std::nullopt;
    return text.mid(from, end - from);
}

// Strips white space and any run of trailing colons, including spaces between them; for example, "
// Bad input : : " becomes "Bad input".
QString trimmedColons(QString piece) {
    piece = piece.trimmed();
    while (piece.endsWith(u':')) {
        piece.chop(1);
        piece = piece.trimmed();
    }
    return piece;
}

// Only failures to reach the host or to keep the connection count as transient; every other code,
// TLS errors included, falls to default and is not retried.
bool transientNetworkError(QNetworkReply::NetworkError code) {
    switch (code) {
    case QNetworkReply::TimeoutError:                  // our own time-out
    case QNetworkReply::RemoteHostClosedError:         // connection lost
    case QNetworkReply::TemporaryNetworkFailureError:  // not connected
    case QNetworkReply::NetworkSessionFailedError:     // not connected
    case QNetworkReply::ConnectionRefusedError:        // cannot connect to the host
    case QNetworkReply::HostNotFoundError:             // cannot find the host, DNS failure
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

QCoro::Task<QString> attempt(SoapService::Environment environment, QString operation, QByteArray body) {
    // Sent again only for a redirect within the service's own origin (the body
    // holds password equivalents) to an address not reached yet: the service
    // may have acted on a request whose connection closed before the answer
    // (a second SMS, a second signature). The deadlines run in real time: the
    // environment's clock paces only the retries.
    platform::network::Request request;
    // An empty endpoint means no test redirected the requests, so the constant service address is
    // used.
    request.url = environment.endpoint.isEmpty() ? SoapService::endpointURL : environment.endpoint;
    request.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", SoapService::soapAction(operation)}};
    request.body = std::move(body);
    const platform::network::Answer answer = co_await platform::network::exchange(
        std::move(request), environment.deadlines(),
        platform::Clock::system());
    using Ending = platform::network::Answer::Ending;
    switch (answer.ending) {
    case Ending::answered: break;
    // Carrying TimeoutError makes this failure transient, so perform retries it when the operation
    // allows.
    case Ending::timedOut: throw SoapService::SoapError::networkError(QNetworkReply::TimeoutError, timedOutText);
    // No answer, and none the same request would get whole on another try.
    case Ending::broken:
        throw SoapService::SoapError::networkError(QNetworkReply::ProtocolFailure, L(QStringLiteral("error.brokenResponse")));
    // An answer beyond answerLimit is reported like an answer of the wrong shape; as a parseError
    // it is not retried.
    case Ending::tooLarge:
        throw SoapService::SoapError::parseError(formatText(L(QStringLiteral("error.unexpectedResponse")), {operation}));
    case Ending::failed:
        // The connection closed before any answer and the body was not sent
        // again: say so in the words Qt uses for a lost connection.
        if (answer.error == QNetworkReply::ContentReSendError)
            throw SoapService::SoapError::networkError(QNetworkReply::RemoteHostClosedError,
                                                       QCoreApplication::translate("QHttp", "Connection closed"));
        // A redirect not followed is no transient failure either: the same request would meet it again.
        throw SoapService::SoapError::networkError(answer.error, answer.errorText);
    }
    // A redirect not followed for a method change stands as its status.
    const int status = answer.status;
    // Decoded before the status check, because error answers are searched for a fault string too;
    // a body that decodeUtf8 rejects leaves text empty.
    const std::optional<QString> text = strict::decodeUtf8(answer.body);
    // A fault text is preferred over the bare status when one is present; of the plain httpError
    // results, only 502 to 504 are transient.
    if (status < 200 || status > 299) {
        if (text && text->contains(QLatin1String("<faultstring>")))
            throw SoapService::SoapError::soapFault(SoapService::faultMessage(*text));
        throw SoapService::SoapError::httpError(status);
    }
    // A 2xx answer whose body yields no text is reported as emptyResponse.
    if (!text) throw SoapService::SoapError::emptyResponse();
    // A fault is recognised by either tag, even under a success status.
    if (text->contains(QLatin1String("<soap:Fault>")) || text->contains(QLatin1String("<faultstring>")))
        throw SoapService::SoapError::soapFault(SoapService::faultMessage(*text));
    // The answer must contain the operation's response element, for example "<SignHashResponse".
    // The match stops at the name, so attributes may follow it.
    if (text->contains(u'<' + operation + QLatin1String("Response"))) co_return *text;
    // Anything else, such as a page of some other kind returned with status 200, becomes a
    // parseError naming the operation.
    throw SoapService::SoapError::parseError(formatText(L(QStringLiteral("error.unexpectedResponse")), {operation}));
}

}  // namespace

// --- Constants ------------------------------------------------------------------

const QString SoapService::host = QStringLiteral("semnatura.mirovance.ro");
const QUrl SoapService::endpointURL(QStringLiteral("https://") + host +
                                    QStringLiteral("/RemoteSignaturePublic52/RemoteSignaturePublicWS.asmx"));
const QString SoapService::serviceNamespace = QStringLiteral("http://") + host + QStringLiteral("/RemoteSignaturePublic");
// appTokenFromBundle compares against this value, so a bundle still holding it counts as having no
// token.
const QString SoapService::placeholderToken = QStringLiteral("REPLACE_ME_WITH_REAL_TOKEN");

void SoapService::setEnvironment(const std::optional<Environment>& environment) {
    QMutexLocker lock(&environmentMutex);
    // Takes effect on the next perform; calls already running keep the environment they copied.
    environmentOverride = environment;
}

// --- SoapError ------------------------------------------------------------------

SoapService::SoapError SoapService::SoapError::networkError(QNetworkReply::NetworkError code,
                                                            const QString& description) {
    SoapError error(Kind::networkError);
    error.networkCode_ = code;
    error.text_ = description;
    return error;
}

SoapService::SoapError SoapService::SoapError::httpError(int status) {
    SoapError error(Kind::httpError);
    error.status_ = status;
    return error;
}

SoapService::SoapError SoapService::SoapError::soapFault(const QString& faultText) {
    SoapError error(Kind::soapFault);
    error.text_ = faultText;
    return error;
}

SoapService::SoapError SoapService::SoapError::parseError(const QString& text) {
    SoapError error(Kind::parseError);
    error.text_ = text;
    return error;
}

SoapService::SoapError SoapService::SoapError::emptyResponse() { return SoapError(Kind::emptyResponse); }

std::optional<QString> SoapService::SoapError::errorDescription() const {
    switch (kind_) {
    case Kind::networkError: return text_;
    case Kind::httpError: return formatText(L(QStringLiteral("error.http")), {QString::number(status_)});
    // Fault texts go through ServerFaultMap::localize; the other kinds are formatted here from
    // localized templates.
    case Kind::soapFault: return ServerFaultMap::localize(text_);
    case Kind::parseError: return formatText(L(QStringLiteral("error.parseResponse")), {text_});
    case Kind::emptyResponse: return L(QStringLiteral("error.emptyResponse"));
    }
    // Reached only for a value outside the enumeration.
    return std::nullopt;
}

// --- Application token ----------------------------------------------------------

QString SoapService::appTokenFromBundle() {
    const QString token = platform::bundle::string(QStringLiteral("KorvalithAPIToken"));
    // An empty value and the placeholder are treated alike.
    if (!token.isEmpty() && token != placeholderToken) return token;
    LogUtils::error(QStringLiteral(
        "SoapService: KorvalithAPIToken missing from Info.json. Set the build setting QUOR_API_TOKEN in the build "
        "configuration file (copy it from that file's example) or KorvalithAPIToken in the Info.json the agent "
        "reads; calls go out with an empty authenticationToken."));
    return QString();
}

QString SoapService::appToken() {
    // The override is checked on every call, so setEnvironment can switch tokens at any time.
    if (const auto token = currentEnvironment().appToken) return *token;
    // The static is initialized once, and the language makes that initialization thread-safe, so
    // the bundle is read, and a missing token logged, at most once per process.
    static const QString token = appTokenFromBundle();
    return token;
}

// --- Envelope -------------------------------------------------------------------

QString SoapService::xmlEscape(const QString& text) {
    QString escaped = text;
    // & is replaced first; replacing it later would turn the & of an inserted "&lt;" into
    // "&amp;lt;".
    escaped.replace(u'&', QLatin1String("&amp;"));
    escaped.replace(u'<', QLatin1String("&lt;"));
    escaped.replace(u'>', QLatin1String("&gt;"));
    escaped.replace(u'"', QLatin1String("&quot;"));
    escaped.replace(u'\'', QLatin1String("&apos;"));
    return escaped;
}

QString SoapService::envelope(const QString& operation, const Parameters& parameters) {
    QStringList lines{
        QStringLiteral(R"(<?xml version="1.0" encoding="utf-8"?>)"),
        QStringLiteral("<soap:Envelope"),
        QStringLiteral(R"(    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")"),
        QStringLiteral(R"(    xmlns:xsd="http://www.w3.org/2001/XMLSchema")"),
        QStringLiteral(R"(    xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">)"),
        QStringLiteral("  <soap:Body>"),
        QStringLiteral("    <") + operation + QStringLiteral(R"( xmlns=")") + serviceNamespace + QStringLiteral(R"(">)"),
    };
    // Only values are escaped; element names and the operation go in as given. Each parameter
    // takes one line, in list order.
    for (const auto& [name, value] : parameters)
        lines << QStringLiteral("  <") + name + u'>' + xmlEscape(value) + QStringLiteral("</") + name + u'>';
    lines << QStringLiteral("    </") + operation + u'>' << QStringLiteral("  </soap:Body>")
          << QStringLiteral("</soap:Envelope>");
    return lines.join(u'\n');
}

QByteArray SoapService::soapAction(const QString& operation) {
    return '"' + (serviceNamespace + u'/' + operation).toUtf8() + '"';
}

// --- Answers --------------------------------------------------------------------

QString SoapService::textResult(const QString& body, const QString& tag) {
    // A missing element gives the empty text, which callers cannot tell apart from an empty
    // element.
    return between(body, u'<' + tag + u'>', QStringLiteral("</") + tag + u'>').value_or(QString());
}

QByteArray SoapService::base64Result(const QString& body, const QString& tag) {
    const auto text = between(body, u'<' + tag + u'>', QStringLiteral("</") + tag + u'>');
    // A missing or empty element is reported as emptyResponse rather than returned as zero bytes.
    if (!text || text->isEmpty()) throw SoapError::emptyResponse();
    QString compact;
    compact.reserve(text->size());
    // White space is dropped, so line-wrapped Base64 still decodes.
    for (const QChar c : *text)
        if (!c.isSpace()) compact.append(c);
    const auto bytes = strict::decodeBase64(compact.toLatin1());
    // Re-encoding must reproduce the compacted text exactly, so only canonical padded Base64
    // passes. For example, "QQ", if decodeBase64 accepts it, re-encodes as "QQ==" and is rejected.
    if (!bytes || (!compact.isEmpty() && compact.toLatin1() != bytes->toBase64()))
        throw SoapError::parseError(formatText(L(QStringLiteral("error.invalidBase64")), {tag}));
    return *bytes;
}

QString SoapService::xmlUnescape(const QString& text) {
    QString plain = text;
    plain.replace(QLatin1String("&lt;"), QLatin1String("<"));
    plain.replace(QLatin1String("&gt;"), QLatin1String(">"));
    plain.replace(QLatin1String("&quot;"), QLatin1String("\""));
    plain.replace(QLatin1String("&apos;"), QLatin1String("'"));
    plain.replace(QLatin1String("&#39;"), QLatin1String("'"));
    // &amp; is replaced last, so "&amp;lt;" becomes "&lt;" and not "<".
    plain.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return plain;
}

QString SoapService::cleanFaultText(const QString& faultText) {
    const QString whole = xmlUnescape(faultText).trimmed();
    QString last;
    // The text is split at "--->" and the last non-empty piece wins. For example, "Server was
    // unable to process request. ---> Bad input:" gives "" for the first piece once the sentence
    // is removed, and "Bad input" for the second.
    for (const QString& raw : whole.split(QStringLiteral("--->"))) {
        QString piece = raw.trimmed();
        if (piece.startsWith(serverSentence)) piece.remove(0, serverSentence.size());
        if (piece.endsWith(serverSentence)) piece.chop(serverSentence.size());
        piece = trimmedColons(piece);
        if (!piece.isEmpty()) last = piece;
    }
    // When every piece comes out empty, for example when the fault is only the server sentence,
    // the unescaped whole is returned; only a blank fault falls through to the unknown-error text.
    if (!last.isEmpty()) return last;
    if (!whole.isEmpty()) return whole;
    return L(QStringLiteral("error.unknownServer"));
}

QString SoapService::faultMessage(const QString& body) {
    const auto fault = between(body, QStringLiteral("<faultstring>"), QStringLiteral("</faultstring>"));
    // Reached when there is no complete <faultstring> element, as when only <soap:Fault> matched.
    if (!fault) return L(QStringLiteral("error.unknownServer"));
    return cleanFaultText(*fault);
}

// --- Retries --------------------------------------------------------------------

bool SoapService::isTransient(const std::exception& error) {
    // An exception of any other type is never transient.
    const auto* soapError = dynamic_cast<const SoapError*>(&error);
    if (!soapError) return false;
    switch (soapError->kind()) {
    case SoapError::Kind::networkError: return transientNetworkError(soapError->networkCode());
    case SoapError::Kind::httpError: return soapError->status() >= 502 && soapError->status() <= 504;
    default: return false;
    }
}

QCoro::Task<QString> SoapService::perform(QString operation, QString envelope, bool retryable) {
    const Environment environment = currentEnvironment();
    // Only the pauses between attempts use this clock; attempt measures its deadlines on the
    // system clock.
    platform::Clock& clock = environment.clock ? *environment.clock : platform::Clock::system();
    // Encoded once and reused by every attempt.
    const QByteArray body = envelope.toUtf8();
    // With retryable false, the first failure is final.
    const int limit = retryable ? retryAttempts : 1;
    for (int number = 1;; ++number) {
        std::optional<SoapError> failure;
        try {
            // Only SoapError is caught; any other exception from attempt leaves perform at once,
            // without a retry.
            co_return co_await attempt(environment, operation, body);
        } catch (const SoapError& error) {
            // The error is copied out because the pause needs co_await, which is not allowed
            // inside a catch handler.
            failure = error;
        }
        // When retryable, the first and second failures may be retried and the third is thrown, so
        // retryDelays needs only two entries: 250 ms after the first failure and 500 ms after the
        // second.
        if (number >= limit || !isTransient(*failure)) throw *failure;
        const std::chrono::milliseconds delay = retryDelays[number - 1];
        LogUtils::info(QStringLiteral("SoapService: ") + operation + QStringLiteral(" attempt ") +
                       QString::number(number) + QStringLiteral(" transient failure, retrying in ") +
                       QString::number(delay.count()) + QStringLiteral(" ms"));
        co_await clock.sleep(delay);
    }
}
