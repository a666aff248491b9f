#include "platform/network/OnceOnlyPost.h"

#include "platform/network/BoundedRelay.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <algorithm>
#include <cstring>

namespace platform::network {
AnsweredBody::AnsweredBody(QByteArray bytes, const QUrl& origin) : bytes_(std::move(bytes)), rule_(RedirectRule::Kind::onceOnly, origin) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void AnsweredBody::answersFrom(QNetworkReply* reply) {
    reply_ = reply;
    connect(reply, &QNetworkReply::redirected, this, &AnsweredBody::redirected);
}

bool AnsweredBody::admit(int status, const QUrl& target) {
    refused_ = rule_.judge(status, target);
    if (refused_) return false;
    admittedAddress_ = target;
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
    const bool admitted = admittedAddress_ && *admittedAddress_ == target;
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
