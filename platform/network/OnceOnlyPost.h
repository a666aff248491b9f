#pragma once

#include "platform/network/Redirects.h"

#include <QByteArray>
#include <QIODevice>
#include <QNetworkReply>
#include <QSet>
#include <QString>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;
class QNetworkRequest;

namespace platform::network {

// A request body that Qt's HTTP layer can send again only to follow a
// redirect this body admits. The layer rewinds the body to follow a 307 or
// 308 answer, but also when the connection closed before any answer (a reset,
// a close, a garbled status line), when the service may well have acted on
// the request (a second SMS or signature, a PIN attempt counted twice, a
// spent one-time code or refresh token). A redirect is admitted only with its
// method and body kept, within the request's origin, and to an address the
// request has not reached yet. The layer reports a refused rewind as
// ContentReSendError; refused() says when a redirect was the reason.
class AnsweredBody final : public QIODevice {
public:
    AnsweredBody(QByteArray bytes, const QUrl& origin);
    // The reply whose redirects this body judges.
    void answersFrom(QNetworkReply* reply);

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return bytes_.size() - offset_; }
    bool reset() override;

    const std::optional<RefusedRedirect>& refused() const { return refused_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    bool admit(int status, const QUrl& target);
    void redirected(const QUrl& target);

    QByteArray bytes_;
    qint64 offset_ = 0;
    QNetworkReply* reply_ = nullptr;
    RedirectRule rule_;
    // Admitted when Qt rewound the body, and so followed when Qt asks next.
    std::optional<QUrl> admittedAddress_;
    std::optional<RefusedRedirect> refused_;
};

// POSTs `body` as an AnsweredBody owned by the reply, so that it reaches each
// address at most once, with its own method, and nowhere outside its origin;
// through the bounded relay (BoundedRelay.h). The caller owns the reply.
QNetworkReply* postOnce(QNetworkAccessManager& manager, QNetworkRequest request, QByteArray body);

// The redirect that ended a reply of postOnce(), if one did.
std::optional<RefusedRedirect> refusedRedirect(const QNetworkReply& reply);

}  // namespace platform::network
