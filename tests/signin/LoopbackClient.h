#pragma once

#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace signintest {

inline bool hasIpv6Loopback() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

// Whether this process listens on `port`, on any address. Only this process
// counts: the kernel gives the same port number to other programs (tests
// running beside this one) once it is free, and on the other address even
// while it is taken on one.
inline bool listensHere(quint16 port) {
    std::set<unsigned long> ours;  // the sockets among this process's descriptors
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(fds)) {
            char target[64] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:[", 8) == 0)
                ours.insert(std::strtoul(target + 8, nullptr, 10));
        }
        ::closedir(fds);
    }
    // Lines of "sl local_address rem_address st ... inode", addresses as
    // HEX:PORT, the state 0A when listening.
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const std::size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
                ours.count(inode))
                return true;
        }
    }
    return false;
}

// A browser stand-in: connects, sends the request in the given pieces and
// collects what the listener answers until it closes the connection.
class Client {
public:
    Client(const QHostAddress& address, quint16 port) {
        socket_.connectToHost(address, port);
        testsupport::spinUntil([&] {
            const auto state = socket_.state();
            return state != QAbstractSocket::HostLookupState && state != QAbstractSocket::ConnectingState;
        });
        connected_ = socket_.state() == QAbstractSocket::ConnectedState;
    }
    bool connected() const { return connected_; }
    // Still connected, as far as the event loop has told.
    bool open() const { return socket_.state() == QAbstractSocket::ConnectedState; }

    // By default the event loop turns a few times, so the listener takes this
    // piece on its own before the next one.
    void send(const QByteArray& bytes, int turns = 5) {
        socket_.write(bytes);
        socket_.flush();
        for (int turn = 0; turn < turns; ++turn) QCoreApplication::processEvents();
    }
    void close() { socket_.abort(); }

    // Everything the listener sent, once it has closed the connection.
    std::optional<QByteArray> response() {
        if (!testsupport::spinUntil([&] {
                received_ += socket_.readAll();
                return socket_.state() == QAbstractSocket::UnconnectedState;
            }))
            return std::nullopt;
        return received_ + socket_.readAll();
    }

private:
    QTcpSocket socket_;
    QByteArray received_;
    bool connected_ = false;
};

// A connection made and written to at the system level, without a turn of
// the event loop: all it sends is there before the listener hears of it. The
// listener must not be behind on more connections than its backlog holds, or
// the connect waits.
class KernelClient {
public:
    explicit KernelClient(quint16 port, const QByteArray& bytes = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
        connected_ = bytes.isEmpty() || ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    ~KernelClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    KernelClient(const KernelClient&) = delete;
    KernelClient& operator=(const KernelClient&) = delete;

    bool connected() const { return connected_; }

    // Sends `bytes` and waits, without a turn of the event loop, until the
    // listener's side has acknowledged them all: they are there to be read,
    // though the listener has not heard of them.
    bool send(const QByteArray& bytes) {
        if (::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size()) return false;
        const QDeadlineTimer deadline(10000);
        int unacknowledged = 0;
        while (::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 && !deadline.hasExpired())
            ::usleep(1000);
        return unacknowledged == 0;
    }

    // Everything the listener sent, once it has closed or reset the
    // connection; the event loop turns meanwhile.
    std::optional<QByteArray> response() {
        QByteArray received;
        bool ended = false;
        const bool done = testsupport::spinUntil([&] {
            char buffer[4096];
            for (;;) {
                const ssize_t count = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (count > 0) {
                    received.append(buffer, count);
                    continue;
                }
                ended = count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                return ended;
            }
        });
        if (!done) return std::nullopt;
        return received;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace signintest
