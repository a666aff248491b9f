/*
 * Sets up and runs a local stream listener. listen either adopts a socket passed by the service
 * manager or clears a stale socket file and binds a new one. It makes that socket owner-only and
 * records its device and inode. The notifier drives acceptPending, which accepts every queued
 * connection, checks the peer's uid and hands the accepted ones on. The destructor removes the
 * file only while it is still the one bound here.
 */
#include "platform/ipc/StreamListener.h"

#include "platform/ipc/SocketActivation.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::ipc {
namespace {

QString systemError(const QString& what) {
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

bool makeAddress(const QByteArray& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // A path that would fill sun_path is refused, so the zeroed address always keeps a terminating
    // zero byte.
    if (path.isEmpty() || std::size_t(path.size()) >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    return true;
}

}  // namespace

bool someoneListens(const QString& path) {
    sockaddr_un address;
    if (!makeAddress(QFile::encodeName(path), address)) return false;
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    // connect succeeds only while a process listens on the socket; a file left by an ended process
    // refuses it, which marks it stale.
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return live;
}

bool peerCredentials(int fd, PeerCredentials& peer) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    peer = PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
    return true;
}

std::unique_ptr<StreamListener> StreamListener::listen(const QString& path, uid_t allowedUid, QString* error) {
    auto failed = [&](const QString& why) -> std::unique_ptr<StreamListener> {
        if (error) *error = why;
        return nullptr;
    };
    const int passed = activation::takeListeningSocket(path);
    if (passed >= 0) {
        ::fcntl(passed, F_SETFL, ::fcntl(passed, F_GETFL) | O_NONBLOCK);
        return std::unique_ptr<StreamListener>(new StreamListener(passed, path, true, allowedUid));
    }

    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address;
    if (!makeAddress(encoded, address)) return failed(QStringLiteral("socket path too long: %1").arg(path));

    struct stat existing {};
    if (::lstat(encoded.constData(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return failed(QStringLiteral("%1 exists and is not a socket").arg(path));
        // Only a socket nobody accepts on is unlinked, so that bind can create the file again.
        if (someoneListens(path)) return failed(QStringLiteral("another process listens on %1").arg(path));
        ::unlink(encoded.constData());  // left behind by a process that ended
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return failed(systemError(QStringLiteral("socket")));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const QString why = systemError(QStringLiteral("bind %1").arg(path));
        ::close(fd);
        return failed(why);
    }
    // The folder is the user's own (0700); the mode is a second fence.
    struct stat bound {};
    // The device and inode come from the file bind just created, read after chmod, for the
    // destructor's check.
    if (::chmod(encoded.constData(), 0600) != 0 || ::stat(encoded.constData(), &bound) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const QString why = systemError(QStringLiteral("listen %1").arg(path));
        ::close(fd);
        ::unlink(encoded.constData());
        return failed(why);
    }
    auto listener = std::unique_ptr<StreamListener>(new StreamListener(fd, path, false, allowedUid));
    listener->boundDevice_ = bound.st_dev;
    listener->boundInode_ = bound.st_ino;
    return listener;
}

StreamListener::StreamListener(int fd, QString path, bool adopted, uid_t allowedUid)
    : fd_(fd),
      path_(std::move(path)),
      adopted_(adopted),
      allowedUid_(allowedUid),
      notifier_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)) {
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { acceptPending(); });
}

StreamListener::~StreamListener() {
    // The notifier goes before the descriptor closes, so it never watches a closed or reused
    // number.
    notifier_.reset();
    ::close(fd_);
    if (adopted_) return;  // systemd's socket stays where it is
    // Remove the socket file only while it is still the one bound here.
    const QByteArray encoded = QFile::encodeName(path_);
    struct stat current {};
    // A socket another process has since put at this path has a different inode and stays.
    if (::lstat(encoded.constData(), &current) == 0 && current.st_dev == boundDevice_ && current.st_ino == boundInode_)
        ::unlink(encoded.constData());
}

void StreamListener::acceptPending() {
    for (;;) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Both end only this one accept, so the loop tries again at once.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                notifier_->setEnabled(false);
                QTimer::singleShot(outOfDescriptorsPauseMs, this, [this] { notifier_->setEnabled(true); });
            }
            return;  // EAGAIN: nothing more now; anything else: try at the next wake-up
        }
        PeerCredentials peer;
        // Unreadable credentials, another user or no receiver set: the connection is closed and
        // the loop goes on to the next.
        if (!peerCredentials(fd, peer) || peer.uid != allowedUid_ || !onAccepted) {
            ::close(fd);  // not ours: no answer, no trace
            continue;
        }
        onAccepted(std::make_unique<StreamConnection>(fd, peer));
    }
}

}  // namespace platform::ipc
