#include "platform/network/OnceOnlyPost.h"

#include "platform/network/BoundedRelay.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <algorithm>
#include <cstring>

namespace platform::network {
namespace {

int effectivePort(const QUrl& url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); }

// One text per address: the default port written out, no fragment or user
// information, dot segments resolved, an empty query the same as none.
QString addressOf(const QUrl& url) {
    QUrl address = url.adjusted(QUrl::RemoveFragment | QUrl::RemoveUserInfo | QUrl::NormalizePathSegments);
    address.setPort(effectivePort(url));
    if (address.query(QUrl::FullyEncoded).isEmpty()) address.setQuery(QString());
    return address.toString(QUrl::FullyEncoded);
}

bool sameOrigin(const QUrl& one, const QUrl& other) {
    return one.scheme() == other.scheme() && one.host() == other.host() && effectivePort(one) == effectivePort(other);
}

}  // namespace

QNetworkReply::NetworkError RefusedRedirect::networkError() const {
    switch (reason) {
    case Reason::addressReached: return QNetworkReply::TooManyRedirectsError;
    case Reason::otherOrigin: return QNetworkReply::InsecureRedirectError;
    case Reason::methodChange: break;
    }
    return QNetworkReply::NoError;
}

QString RefusedRedirect::text() const {
    switch (reason) {
    case Reason::addressReached: return QCoreApplication::translate("QHttp", "Too many redirects");
    case Reason::otherOrigin: return QCoreApplication::translate("QHttp", "Insecure redirect");
    case Reason::methodChange: break;
    }
    return QString();
}

AnsweredBody::AnsweredBody(QByteArray bytes, const QUrl& origin) : bytes_(std::move(bytes)), origin_(origin) {
    reached_.insert(addressOf(origin));
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void AnsweredBody::answersFrom(QNetworkReply* reply) {
    reply_ = reply;
    connect(reply, &QNetworkReply::redirected, this, &AnsweredBody::redirected);
}

bool AnsweredBody::admit(int status, const QUrl& target) {
    std::optional<RefusedRedirect::Reason> refusal;
    // 301, 302 and 303 turn a POST into a GET without the body.
    if (status != 307 && status != 308) refusal = RefusedRedirect::Reason::methodChange;
    else if (!sameOrigin(origin_, target)) refusal = RefusedRedirect::Reason::otherOrigin;
    else if (reached_.contains(addressOf(target))) refusal = RefusedRedirect::Reason::addressReached;
    if (refusal) {
        refused_ = RefusedRedirect{*refusal, status, target};
        return false;
    }
    reached_.insert(addressOf(target));
    admittedAddress_ = addressOf(target);
    return true;
}

bool AnsweredBody::reset() {
    // Qt rewinds to follow a 307 or 308 before it asks whether to follow:
    // the reply then holds the redirect's status and Location. A connection
    // closed without an answer brings no Location (Qt drops the headers of
    // a redirect it follows).
    const QVariant status = reply_ ? reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
    const QByteArray location = reply_ ? reply_->rawHeader("Location") : QByteArray();
    if (!status.isValid() || location.isEmpty()) return false;
    if (!admit(status.toInt(), reply_->url().resolved(QUrl::fromEncoded(location)))) return false;
    offset_ = 0;
    return true;
}

void AnsweredBody::redirected(const QUrl& target) {
    const bool admitted = admittedAddress_ && *admittedAddress_ == addressOf(target);
    admittedAddress_.reset();
    if (!admitted && !admit(reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), target)) {
        // Qt waits for a verdict: ending the reply is the refusal.
        reply_->abort();
        return;
    }
    emit reply_->redirectAllowed();
    // Qt 6.4 connects this signal once more for every request of the chain,
    // so that the next verdict would send the next request as many times
    // over. Each request connects it again before its own redirect comes.
    disconnect(reply_, &QNetworkReply::redirectAllowed, nullptr, nullptr);
}

qint64 AnsweredBody::readData(char* data, qint64 maxSize) {
    const qint64 count = std::min<qint64>(maxSize, bytes_.size() - offset_);
    std::memcpy(data, bytes_.constData() + offset_, size_t(count));
    offset_ += count;
    return count;
}

QNetworkReply* postOnce(QNetworkAccessManager& manager, QNetworkRequest request, QByteArray body) {
    boundConnections(manager, request);
    // Streamed as it is, not copied into a buffer Qt could rewind.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    // Qt follows no redirect before the body has judged it: on its own it
    // would follow a 301, 302 or 303 as a GET without the body.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    auto* upload = new AnsweredBody(std::move(body), request.url());
    QNetworkReply* reply = manager.post(request, upload);
    upload->setParent(reply);
    upload->answersFrom(reply);
    return reply;
}

std::optional<RefusedRedirect> refusedRedirect(const QNetworkReply& reply) {
    const auto* upload = reply.findChild<const AnsweredBody*>(QString(), Qt::FindDirectChildrenOnly);
    return upload ? upload->refused() : std::nullopt;
}

}  // namespace platform::network
