#pragma once

#include "platform/ipc/PeerCredentials.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform::ipc {

// One accepted local stream connection, driven by the thread's event loop.
// Writes never raise SIGPIPE: a peer that went away only ends the connection.
class StreamConnection : public QObject {
public:
    // Takes ownership of `fd` (non-blocking, close-on-exec).
    StreamConnection(int fd, PeerCredentials peer);
    ~StreamConnection() override;

    const PeerCredentials& peer() const { return peer_; }
    bool isOpen() const { return fd_ >= 0; }

    // Bytes not yet taken by a peer are kept up to this much; a peer that
    // lets more pile up is not reading and is closed.
    static constexpr qsizetype maxOutgoingBytes = 256 * 1024;
    // Read per wake-up at most: a peer that keeps writing cannot hold the
    // event loop from the others.
    static constexpr qsizetype maxReadPerWakeUp = 64 * 1024;

    // Sends all of `bytes`, queueing what the socket cannot take at once.
    // False when the connection is closed, or is closed now because the
    // queue would grow past maxOutgoingBytes.
    bool send(QByteArrayView bytes);
    qsizetype outgoingBytes() const { return outgoing_.size(); }
    // Ends the connection; onClosed runs (once) if it has not yet.
    void close();

    // Bytes as they arrive.
    std::function<void(const QByteArray&)> onReceived;
    // The connection ended: the peer closed it, an error, or close(). Runs once,
    // after which neither callback runs again.
    std::function<void()> onClosed;

private:
    void readAvailable();
    void writePending();

    int fd_;
    PeerCredentials peer_;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    QByteArray outgoing_;
};

}  // namespace platform::ipc
