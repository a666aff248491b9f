#pragma once

#include <QByteArray>
#include <QIODevice>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace platform::network {

// A request body that Qt's HTTP layer can send again only when the service
// asked for it. The layer rewinds the body to send a request again after a
// 307 or 308 answer, but also when the connection closed before any answer
// (a reset, a close, a garbled status line), when the service may well have
// acted on the request (a second SMS or signature, a PIN attempt counted
// twice, a spent one-time code or refresh token). This body rewinds only for
// a redirect it has not followed yet, so a request reaches each address at
// most once; the layer reports a refused rewind as ContentReSendError.
class AnsweredBody final : public QIODevice {
public:
    explicit AnsweredBody(QByteArray bytes);
    // The reply whose status and Location decide whether a rewind is a redirect.
    void answersFrom(const QNetworkReply* reply) { reply_ = reply; }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return bytes_.size() - offset_; }
    bool reset() override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray bytes_;
    qint64 offset_ = 0;
    const QNetworkReply* reply_ = nullptr;
    QByteArray rewoundFor_;
};

// POSTs `body` as an AnsweredBody owned by the reply. The caller owns the reply.
QNetworkReply* postOnce(QNetworkAccessManager& manager, QNetworkRequest request, QByteArray body);

}  // namespace platform::network
