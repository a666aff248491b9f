#include "platform/ipc/StreamConnection.h"

#include <QSocketNotifier>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::ipc {

StreamConnection::StreamConnection(int fd, PeerCredentials peer)
    : fd_(fd),
      peer_(peer),
      readNotifier_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)),
      writeNotifier_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write)) {
    writeNotifier_->setEnabled(false);
    QObject::connect(readNotifier_.get(), &QSocketNotifier::activated, this, [this] { readAvailable(); });
    QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, this, [this] { writePending(); });
}

StreamConnection::~StreamConnection() {
    onClosed = nullptr;  // destruction is not an event anyone waits for
    close();
}

bool StreamConnection::send(QByteArrayView bytes) {
    if (fd_ < 0) return false;
    if (outgoing_.size() + bytes.size() > maxOutgoingBytes) {
        close();
        return false;
    }
    outgoing_.append(bytes);
    if (!writeNotifier_->isEnabled()) writePending();
    return true;
}

void StreamConnection::writePending() {
    while (fd_ >= 0 && !outgoing_.isEmpty()) {
        const ssize_t sent = ::send(fd_, outgoing_.constData(), size_t(outgoing_.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            outgoing_.remove(0, sent);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            writeNotifier_->setEnabled(true);
            return;
        }
        close();  // EPIPE, ECONNRESET: the peer is gone
        return;
    }
    if (writeNotifier_) writeNotifier_->setEnabled(false);
}

void StreamConnection::readAvailable() {
    char buffer[16 * 1024];
    // The notifier fires again while more is waiting.
    for (qsizetype taken = 0; fd_ >= 0 && taken < maxReadPerWakeUp;) {
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            taken += got;
            // A copy: the callback may close the connection, which drops it.
            if (auto received = onReceived) received(QByteArray(buffer, qsizetype(got)));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close();  // end of stream or a socket error
        return;
    }
}

void StreamConnection::close() {
    if (fd_ < 0) return;
    readNotifier_->setEnabled(false);
    writeNotifier_->setEnabled(false);
    ::close(fd_);
    fd_ = -1;
    outgoing_.clear();
    // Run the last callback from a local copy: it may drop the last owner of
    // whatever the callbacks hold.
    auto closed = std::move(onClosed);
    onClosed = nullptr;
    onReceived = nullptr;
    if (closed) closed();
}

}  // namespace platform::ipc
