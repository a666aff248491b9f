/*
 * Runs one HTTP exchange as a coroutine on the main thread. Each hop first awaits a
 * DesktopProxyLookup for its route, then a CurlTransfer driven by CurlMulti, and loops only for a
 * redirect RedirectRule allows. A shared Run ties the pending await to the owner's watch and the
 * head, whole and idle deadlines, any of which may stop it; its stored Answer then replaces the
 * transfer's outcome. outcomeOf turns what libcurl reports into Qt's error codes and translated
 * texts.
 */
#include "platform/network/HttpTransport.h"

#include "platform/network/Curl.h"
#include "platform/network/CurlMulti.h"
#include "platform/network/CurlTransfer.h"
#include "platform/network/DesktopProxy.h"

#include <QCoreApplication>
#include <QMutex>
#include <QObject>
#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <memory>
#include <openssl/x509_vfy.h>
#include <utility>

namespace platform::network {
namespace {

using AnswerEnding = Answer::Ending;
using std::chrono::milliseconds;

// Guards authoritiesTrusted, which setExtraAuthorities replaces whole and extraAuthorities copies
// out, so a list is never read half-assigned.
QMutex authoritiesMutex;
QList<QByteArray> authoritiesTrusted;

// --- Outcomes -----------------------------------------------------------------

Answer failure(QNetworkReply::NetworkError error, const QString& text) {
    // Status stays 0 and body empty; error and errorText are what Qt's HTTP layer would have
    // given.
    Answer answer;
    answer.ending = AnswerEnding::failed;
    answer.error = error;
    answer.errorText = text;
    return answer;
}

Answer ending(AnswerEnding why) {
    Answer answer;
    answer.ending = why;
    return answer;
}

Answer over(Answer::Limit limit) {
    Answer answer = ending(AnswerEnding::tooLarge);
    answer.limit = limit;
    return answer;
}

// What the verification of the server's certificate said, as Qt says it.
QString certificateText(long verifyResult) {
    struct Text {
        long code;
        const char* text;
    };
    // Each code is paired with the untranslated text Qt's socket uses, marked for the QSslSocket
    // catalogue; X509_V_OK also reads as a name mismatch, since verification failed while the
    // recorded chain result was fine.
    static constexpr Text texts[] = {
        {X509_V_ERR_CERT_HAS_EXPIRED, QT_TRANSLATE_NOOP("QSslSocket", "The certificate has expired")},
        {X509_V_ERR_CERT_NOT_YET_VALID, QT_TRANSLATE_NOOP("QSslSocket", "The certificate is not yet valid")},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         QT_TRANSLATE_NOOP("QSslSocket", "The certificate is self-signed, and untrusted")},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
         QT_TRANSLATE_NOOP("QSslSocket", "The root certificate of the certificate chain is self-signed, and untrusted")},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, QT_TRANSLATE_NOOP("QSslSocket", "The issuer certificate could not be found")},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         QT_TRANSLATE_NOOP("QSslSocket",
                           "The issuer certificate of a locally looked up certificate could not be found")},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, QT_TRANSLATE_NOOP("QSslSocket", "No certificates could be verified")},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, QT_TRANSLATE_NOOP("QSslSocket", "The signature of the certificate is invalid")},
        {X509_V_ERR_INVALID_CA, QT_TRANSLATE_NOOP("QSslSocket", "One of the CA certificates is invalid")},
        {X509_V_ERR_PATH_LENGTH_EXCEEDED,
         QT_TRANSLATE_NOOP("QSslSocket", "The basicConstraints path length parameter has been exceeded")},
        {X509_V_ERR_INVALID_PURPOSE, QT_TRANSLATE_NOOP("QSslSocket", "The supplied certificate is unsuitable for this purpose")},
        {X509_V_ERR_CERT_UNTRUSTED, QT_TRANSLATE_NOOP("QSslSocket", "The root CA certificate is not trusted for this purpose")},
        {X509_V_ERR_CERT_REJECTED,
         QT_TRANSLATE_NOOP("QSslSocket", "The root CA certificate is marked to reject the specified purpose")},
        // The chain verified and the name did not: libcurl 7.88 checks the
        // name itself before it records the chain's result, and so reports
        // the "unspecified" it starts from; a later one may have OpenSSL
        // check it, or record the chain's result first.
        {X509_V_ERR_UNSPECIFIED,
         QT_TRANSLATE_NOOP("QSslSocket", "The host name did not match any of the valid hosts for this certificate")},
        {X509_V_ERR_HOSTNAME_MISMATCH,
         QT_TRANSLATE_NOOP("QSslSocket", "The host name did not match any of the valid hosts for this certificate")},
        {X509_V_ERR_IP_ADDRESS_MISMATCH,
         QT_TRANSLATE_NOOP("QSslSocket", "The host name did not match any of the valid hosts for this certificate")},
        {X509_V_OK,
         QT_TRANSLATE_NOOP("QSslSocket", "The host name did not match any of the valid hosts for this certificate")},
    };
    // Searched in order; a code not listed, such as X509_V_ERR_CERT_REVOKED, gives "Unknown
    // error".
    const auto found = std::find_if(std::begin(texts), std::end(texts), [&](const Text& text) { return text.code == verifyResult; });
    // Translated now, in the QSslSocket context, so the words follow whichever catalogue is
    // installed when the failure happens.
    return QCoreApplication::translate("QSslSocket", found == std::end(texts) ? "Unknown error" : found->text);
}

// No connection could be made: told as Qt tells the socket's error.
Answer unreachable(const CurlTransfer& transfer) {
    // Stays 0 if libcurl recorded no errno, which then falls to the refused connection below.
    long error = 0;
    curl_easy_getinfo(transfer.easy(), CURLINFO_OS_ERRNO, &error);
    switch (error) {
    case ENETUNREACH:
        return failure(QNetworkReply::UnknownNetworkError, QCoreApplication::translate("QAbstractSocket", "Network unreachable"));
    case EHOSTUNREACH:
        return failure(QNetworkReply::UnknownNetworkError, QCoreApplication::translate("QNativeSocketEngine", "Host unreachable"));
    case ETIMEDOUT:
        return failure(QNetworkReply::TimeoutError, QCoreApplication::translate("QAbstractSocket", "Socket operation timed out"));
    default: break;
    }
    // Any other errno, ECONNREFUSED or 0 included, reads as a refused connection.
    return failure(QNetworkReply::ConnectionRefusedError, QCoreApplication::translate("QHttp", "Connection refused"));
}

// How a transfer of `url` that libcurl ended came out.
Answer outcomeOf(CurlTransfer& transfer, const QUrl& url) {
    // A limit the transfer recorded, then a failure in setting it up, outrank whatever CURLcode
    // libcurl ended with.
    if (transfer.limitPassed() != Answer::Limit::none) return over(transfer.limitPassed());
    if (!transfer.setupFailure().isEmpty())
        return failure(QNetworkReply::UnknownNetworkError, transfer.setupFailure());
    const CURLcode result = transfer.result();
    switch (result) {
    // Any status is answered, 404 or 500 alike; only the redirect loop in exchange looks at it
    // further.
    case CURLE_OK: {
        Answer answer;
        answer.ending = AnswerEnding::answered;
        long status = 0;
        curl_easy_getinfo(transfer.easy(), CURLINFO_RESPONSE_CODE, &status);
        answer.status = int(status);
        answer.body = transfer.takeBody();
        return answer;
    }
    // A declared length past the limit, or a head line past libcurl's own.
    case CURLE_FILESIZE_EXCEEDED: return over(Answer::Limit::body);
    // headArrived tells the two apart: before the head is whole, libcurl ran out on a head line;
    // after, the answer outgrew memory.
    case CURLE_OUT_OF_MEMORY: return over(transfer.headArrived() ? Answer::Limit::memory : Answer::Limit::headLine);
    case CURLE_BAD_CONTENT_ENCODING: return ending(AnswerEnding::broken);
    case CURLE_SEND_FAIL_REWIND:
        return failure(QNetworkReply::ContentReSendError, QCoreApplication::translate("QHttp", "Connection closed"));
    case CURLE_COULDNT_RESOLVE_HOST:
        // Names the URL's host; a proxy that cannot be resolved gets its own code below.
        return failure(QNetworkReply::HostNotFoundError, QCoreApplication::translate("QHttp", "Host %1 not found").arg(url.host()));
    case CURLE_COULDNT_RESOLVE_PROXY:
        return failure(QNetworkReply::ProxyNotFoundError, QCoreApplication::translate("QAbstractSocket", "Host not found"));
    case CURLE_COULDNT_CONNECT: return unreachable(transfer);
    case CURLE_OPERATION_TIMEDOUT:
        return failure(QNetworkReply::TimeoutError, QCoreApplication::translate("QAbstractSocket", "Socket operation timed out"));
    case CURLE_PEER_FAILED_VERIFICATION: {
        // Starts at X509_V_OK, so if libcurl gives no result the table's entry for it reports a
        // name mismatch.
        long verifyResult = X509_V_OK;
        curl_easy_getinfo(transfer.easy(), CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        return failure(QNetworkReply::SslHandshakeFailedError,
                       QCoreApplication::translate("QHttp", "SSL handshake failed") + QStringLiteral(": ") +
                           certificateText(verifyResult));
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return failure(QNetworkReply::SslHandshakeFailedError, QCoreApplication::translate("QHttp", "SSL handshake failed"));
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    // What came was not HTTP (the scheme was checked before).
    case CURLE_UNSUPPORTED_PROTOCOL:
    // Only a call that held the thread is ended so.
    case CURLE_ABORTED_BY_CALLBACK: {
        // The answer began and did not end as its framing said.
        if (transfer.headArrived()) return ending(AnswerEnding::broken);
        // The proxy's answer to CONNECT; 0 when no CONNECT was made, as for a direct transfer.
        long proxyStatus = 0;
        curl_easy_getinfo(transfer.easy(), CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
        if (proxyStatus == 407)
            return failure(QNetworkReply::ProxyAuthenticationRequiredError,
                           QCoreApplication::translate("QHttp", "Proxy requires authentication"));
        // 407 asks for credentials; any other non-2xx, 403 say (403 / 100 = 4), is a refusal; 0,
        // or a 200 tunnel that then closed, is a closed connection.
        if (proxyStatus != 0 && proxyStatus / 100 != 2)
            return failure(QNetworkReply::ProxyConnectionRefusedError, QCoreApplication::translate("QHttp", "Connection refused"));
        return failure(QNetworkReply::RemoteHostClosedError, QCoreApplication::translate("QHttp", "Connection closed"));
    }
    default: break;
    }
    return failure(QNetworkReply::UnknownNetworkError, QCoreApplication::translate("QNativeSocketEngine", "Network error"));
}

// Suspends the exchange until libcurl ends the transfer; if it already ended, the exchange goes on
// without suspending, otherwise the transfer holds the handle to resume.
struct Finished {
    CurlTransfer& transfer;
    bool await_ready() const noexcept { return transfer.done(); }
    void await_suspend(std::coroutine_handle<> exchange) noexcept { transfer.await(exchange); }
    void await_resume() const noexcept {}
};

// Shared by an exchange and its deadlines and owner, which may end it.
struct Run {
    // Handed to each CurlTransfer, while the deadlines read lastMove and headArrived from it.
    Progress progress;
    // Set only while that awaitable is pending, so stop() reaches whichever of the lookup and the
    // transfer holds the exchange now.
    CurlTransfer* current = nullptr;
    DesktopProxyLookup* lookup = nullptr;
    // The Answer the exchange returns in place of the transfer's outcome once anything stopped it.
    std::optional<Answer> stopped;

    void stop(Answer why) {
        // A deadline firing after the owner's cancel, or two deadlines at once, change nothing:
        // the first reason is the one returned.
        if (stopped) return;
        stopped = std::move(why);
        // Last: either resumes the exchange.
        if (current) current->stop();
        else if (lookup) lookup->stop();
    }
};

// Waits out the idle deadline, again for what is left of it whenever bytes moved meanwhile.
void watchIdle(const std::shared_ptr<Run>& run, const QObject* scope, milliseconds idle, milliseconds wait) {
    // The timer is tied to scope and dies with the exchange; the lambda holds its own reference to
    // run.
    run->progress.clock->singleShot(wait, scope, [run, scope, idle] {
        const auto quiet = std::chrono::duration_cast<milliseconds>(run->progress.clock->monotonic() - run->progress.lastMove);
        if (quiet >= idle) return run->stop(ending(AnswerEnding::timedOut));
        // Example: idle 30 s, bytes last moved 10 s before a check: quiet is 10 s, so the next
        // check comes 20 s later, exactly when 30 s of silence would be reached.
        watchIdle(run, scope, idle, idle - quiet);
    });
}

}  // namespace

// Each pass of the loop is one hop, a proxy route then a transfer; only a followed redirect loops,
// and a stop at either await returns the stored reason.
QCoro::Task<Answer> exchange(Request request, Deadlines deadlines, Clock& clock, const QObject* owner) {
    const QString scheme = request.url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        co_return failure(QNetworkReply::ProtocolUnknownError,
                          QCoreApplication::translate("QNetworkReply", "Protocol \"%1\" is unknown").arg(scheme));
    CurlMulti* multi = CurlMulti::instance();
    // CurlMulti gives null when libcurl lacks what the transport sets; curl::lacking() says what.
    if (!multi) co_return failure(QNetworkReply::UnknownNetworkError, *curl::lacking());
    const auto run = std::make_shared<Run>();
    run->progress.clock = &clock;
    run->progress.lastMove = clock.monotonic();
    // The context of every deadline and of the owner's watch, which go with it.
    const QObject scope;
    if (owner) {
        // Connected with scope as context, so the watch is dropped when the exchange returns and a
        // later destruction of owner stops nothing.
        QObject::connect(owner, &QObject::destroyed, &scope, [run] {
            run->stop(failure(QNetworkReply::OperationCanceledError,
                              QCoreApplication::translate("QNetworkReplyHttpImpl", "Operation canceled")));
        });
    }
    if (deadlines.head > milliseconds(0)) {
        clock.singleShot(deadlines.head, &scope, [run] {
            // headArrived is reset for each hop, so after a redirect the head deadline, still
            // counted from the start, also covers the next hop's head.
            if (!run->progress.headArrived) run->stop(ending(AnswerEnding::timedOut));
        });
    }
    if (deadlines.whole > milliseconds(0))
        clock.singleShot(deadlines.whole, &scope, [run] { run->stop(ending(AnswerEnding::timedOut)); });
    if (deadlines.idle > milliseconds(0)) watchIdle(run, &scope, deadlines.idle, deadlines.idle);

    // Built once from the first URL and kept across hops; a POST gets onceOnly, a GET noLessSafe.
    RedirectRule rule(request.body ? RedirectRule::Kind::onceOnly : RedirectRule::Kind::noLessSafe, request.url);
    QUrl url = request.url;
    for (;;) {
        run->progress.headArrived = false;
        // The desktop's proxy for this URL, asked off this thread within the deadlines.
        DesktopProxyLookup lookup(url);
        // Registered before the await so a deadline or the owner can end a lookup blocked in
        // libproxy; after such a stop its direct route is ignored.
        run->lookup = &lookup;
        const ProxyRoute route = co_await lookup.route();
        run->lookup = nullptr;
        if (run->stopped) co_return *run->stopped;
        std::optional<QByteArray> proxy;
        // Only environment leaves the proxy unset for libcurl to read its variables; direct passes
        // an empty one, through its URL.
        if (route.kind != ProxyRoute::Kind::environment) proxy = route.proxy;
        CurlTransfer transfer(*multi, url, request, run->progress, proxy);
        run->current = &transfer;
        co_await Finished{transfer};
        run->current = nullptr;
        if (run->stopped) co_return *run->stopped;
        Answer answer = outcomeOf(transfer, url);
        // Anything but an answered redirect with a Location header is final, including a 3xx
        // without one.
        if (answer.ending != AnswerEnding::answered || !RedirectRule::isRedirect(answer.status) || transfer.location().isEmpty())
            co_return answer;
        // A relative Location, "/next" say, is resolved against this hop's URL, not the first one.
        const QUrl target = url.resolved(QUrl::fromEncoded(transfer.location()));
        if (const auto refused = rule.judge(answer.status, target)) {
            // A method change returns the redirect answer itself with its status; every other
            // refusal becomes a failure with the rule's error and text.
            if (refused->reason == RefusedRedirect::Reason::methodChange) {
                answer.refused = refused;
                co_return answer;
            }
            Answer ended = failure(refused->networkError(), refused->text());
            ended.refused = refused;
            co_return ended;
        }
        // The next pass builds a new lookup and transfer for the target; run and its deadlines
        // carry over.
        url = target;
    }
}

// Replaced whole under the mutex; an empty list drops every extra authority.
void setExtraAuthorities(const QList<QByteArray>& pem) {
    const QMutexLocker lock(&authoritiesMutex);
    authoritiesTrusted = pem;
}

QList<QByteArray> extraAuthorities() {
    const QMutexLocker lock(&authoritiesMutex);
    return authoritiesTrusted;
}

QString limitText(Answer::Limit limit) {
    switch (limit) {
    case Answer::Limit::head: return QStringLiteral("head over %1 bytes").arg(headLimit);
    case Answer::Limit::headLine: return QStringLiteral("head line over %1 bytes").arg(headLineLimit);
    case Answer::Limit::memory: return QStringLiteral("more than this process could hold");
    // body and none share the answer limit: "over 4194304 bytes".
    case Answer::Limit::body:
    case Answer::Limit::none: break;
    }
    return QStringLiteral("over %1 bytes").arg(answerLimit);
}

// Uses existing() rather than instance(), and counts 0 when it gives null.
int transfersUnderWay() { return CurlMulti::existing() ? CurlMulti::existing()->transfers() : 0; }

int socketsWatched() { return CurlMulti::existing() ? CurlMulti::existing()->sockets() : 0; }

}  // namespace platform::network
