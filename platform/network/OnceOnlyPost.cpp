#include "platform/network/OnceOnlyPost.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <algorithm>
#include <cstring>

namespace platform::network {

AnsweredBody::AnsweredBody(QByteArray bytes) : bytes_(std::move(bytes)) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool AnsweredBody::reset() {
    // When the layer asks, the reply holds the redirect's status and
    // Location; once the redirected request is under way its headers are
    // gone, and a connection closed without an answer brings none.
    const QVariant status = reply_ ? reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
    const QByteArray location = reply_ ? reply_->rawHeader("Location") : QByteArray();
    if (!status.isValid() || location.isEmpty()) return false;
    const QByteArray redirect = status.toByteArray() + ' ' + location;
    if (redirect == rewoundFor_) return false;
    rewoundFor_ = redirect;
    offset_ = 0;
    return true;
}

qint64 AnsweredBody::readData(char* data, qint64 maxSize) {
    const qint64 count = std::min<qint64>(maxSize, bytes_.size() - offset_);
    std::memcpy(data, bytes_.constData() + offset_, size_t(count));
    offset_ += count;
    return count;
}

QNetworkReply* postOnce(QNetworkAccessManager& manager, QNetworkRequest request, QByteArray body) {
    // Streamed as it is, not copied into a buffer Qt could rewind.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto* upload = new AnsweredBody(std::move(body));
    QNetworkReply* reply = manager.post(request, upload);
    upload->setParent(reply);
    upload->answersFrom(reply);
    return reply;
}

}  // namespace platform::network
