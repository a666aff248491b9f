// Display servers as the display check meets them: a real X server, sockets
// that accept and never answer, and a Wayland compositor that answers
// (libwayland's own server, with no globals of its own). Each ends with its
// object, but for the X server, which ends with its QProcess.
#pragma once

#include "tests/support/TestSupport.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <wayland-server-core.h>
#include <wayland-server-protocol.h>

namespace testsupport {

// Xvfb, started in `server` with `arguments` added, on a display number it
// picks itself and writes to its standard output once it serves (-displayfd).
// It does not reset when its last client leaves: clients that poll it come
// and go while others connect, and a resetting server turns those away. Its
// DISPLAY value once it said its number; else empty, when it ended first (its
// standard error says why) or had said nothing after a minute, which only a
// server that hangs takes: a start on a busy machine takes seconds.
inline QString startXvfb(QProcess& server, const QStringList& arguments = {}) {
    server.start(QStringLiteral("Xvfb"), QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                                     QStringLiteral("tcp"), QStringLiteral("-noreset")} +
                                             arguments);
    QByteArray number;
    spinUntil([&] {
        number += server.readAllStandardOutput();
        return number.contains('\n') || server.state() == QProcess::NotRunning;
    }, std::chrono::minutes(1));
    return number.contains('\n') ? QLatin1Char(':') + QString::fromLatin1(number.trimmed()) : QString();
}

// A listening Unix stream socket that never accepts nor reads: a client's
// connect() succeeds (the kernel queues it) and then nothing ever comes.
// Bound at a file's path, or in the abstract namespace (a name starting
// with '\0'), which is the network namespace's own.
class MuteSocket {
public:
    explicit MuteSocket(const QByteArray& name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (name.isEmpty() || std::size_t(name.size()) >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(name.size()));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return;
        }
        fd_ = fd;
        if (!name.startsWith('\0')) path_ = name;
    }
    ~MuteSocket() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.isEmpty()) ::unlink(path_.constData());
    }
    MuteSocket(const MuteSocket&) = delete;
    MuteSocket& operator=(const MuteSocket&) = delete;

    bool listening() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    QByteArray path_;
};

// An X display whose server accepts and never answers: X's abstract socket
// "@/tmp/.X11-unix/X<n>", which xcb tries first, for the first n from 600 on
// that nobody else holds in this network namespace. Its DISPLAY value, or
// none when no number was free.
class MuteXDisplay {
public:
    MuteXDisplay() {
        for (int number = 600; number < 1000 && !name_; ++number) {
            socket_.emplace(QByteArray("\0/tmp/.X11-unix/X", 17) + QByteArray::number(number));
            if (socket_->listening()) name_ = ':' + QByteArray::number(number);
            else socket_.reset();
        }
    }
    const std::optional<QByteArray>& display() const { return name_; }

private:
    std::optional<MuteSocket> socket_;
    std::optional<QByteArray> name_;
};

// A Wayland server that answers every client's requests to the display
// object (a round trip among them) on a thread of its own, at `path`; it
// announces surfaces (wl_compositor, which it never serves) unless told not
// to, as a server that is no compositor.
class AnsweringCompositor {
public:
    enum class Surfaces { announced, none };
    explicit AnsweringCompositor(const QString& path, Surfaces surfaces = Surfaces::announced)
        : path_(QFile::encodeName(path)) {
        display_ = wl_display_create();
        if (display_ && surfaces == Surfaces::announced)
            wl_global_create(display_, &wl_compositor_interface, 1, nullptr, [](wl_client*, void*, uint32_t, uint32_t) {});
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (!display_ || std::size_t(path_.size()) >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path_.constData(), std::size_t(path_.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
            wl_display_add_socket_fd(display_, fd) != 0) {
            ::close(fd);
            return;
        }
        serving_ = true;
        // Not wl_display_run: it marks the display running when it begins,
        // over a terminate that came first (a row that ended before this
        // thread ran), and then waits for ever.
        thread_ = std::thread([this] {
            wl_event_loop* loop = wl_display_get_event_loop(display_);
            while (!stopping_) {
                wl_display_flush_clients(display_);
                wl_event_loop_dispatch(loop, -1);
            }
        });
    }
    ~AnsweringCompositor() {
        if (thread_.joinable()) {
            stopping_ = true;
            // Its eventfd wakes the loop.
            wl_display_terminate(display_);
            thread_.join();
        }
        if (display_) wl_display_destroy(display_);
        ::unlink(path_.constData());
    }
    AnsweringCompositor(const AnsweringCompositor&) = delete;
    AnsweringCompositor& operator=(const AnsweringCompositor&) = delete;

    bool serving() const { return serving_; }

private:
    QByteArray path_;
    wl_display* display_ = nullptr;
    bool serving_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace testsupport
