#pragma once

#include "platform/ipc/StreamConnection.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <sys/types.h>

class QSocketNotifier;

namespace platform::ipc {

// A listening Unix stream socket at a path, accepting on the thread's event
// loop. It adopts the socket systemd passed for that path (socket activation);
// otherwise it binds one itself, mode 0600, replacing a stale socket file but
// never a live one. Only peers of `allowedUid` are handed on: any other
// connection is closed unanswered.
class StreamListener : public QObject {
public:
    // nullptr, with the reason in `error`, when the socket cannot be had.
    static std::unique_ptr<StreamListener> listen(const QString& path, uid_t allowedUid, QString* error = nullptr);
    ~StreamListener() override;

    // Accepted connections of the allowed peer; the callee owns them.
    std::function<void(std::unique_ptr<StreamConnection>)> onAccepted;

    const QString& path() const { return path_; }
    // True when the socket came from systemd.
    bool adopted() const { return adopted_; }

    // Out of file descriptors, the pending connections stay queued and the
    // listener looks again after this pause (the socket stays readable, so
    // looking at once would only spin).
    static constexpr int outOfDescriptorsPauseMs = 250;

private:
    StreamListener(int fd, QString path, bool adopted, uid_t allowedUid);
    void acceptPending();

    int fd_;
    QString path_;
    bool adopted_;
    uid_t allowedUid_;
    dev_t boundDevice_ = 0;
    ino_t boundInode_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// True when something accepts connections at the socket `path` right now.
bool someoneListens(const QString& path);

// The credentials of a connected local socket's peer.
bool peerCredentials(int fd, PeerCredentials& peer);

}  // namespace platform::ipc
