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

    // Sends all of `bytes`, queueing what the socket cannot take at once.
    // False when the connection is already closed.
    bool send(QByteArrayView bytes);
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
