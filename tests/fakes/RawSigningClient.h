#pragma once

#include "agent/core/SigningXPCService.h"
#include "shared/KorvalithSigningXPC.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// The token module's side of the signing socket, done by hand in the test's
// own process: non-blocking, so the test keeps the agent's event loop turning
// while it waits, and free to send what the module never would.
class RawSigningClient {
public:
    using Bytes = std::vector<std::uint8_t>;

    static Bytes requestFrame(const std::string& container = "Ion Popescu", const std::string& hash = "AAEC",
                              const std::string& oid = "2.16.840.1.101.3.4.2.1") {
        return *KorvalithSigningXPC::encode(KorvalithSigningXPC::SignRequest{container, hash, oid});
    }

    static sockaddr_un serviceAddress() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(SigningXPCService::socketPath());
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        return address;
    }

    RawSigningClient() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_un address = serviceAddress();
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~RawSigningClient() { close(); }
    RawSigningClient(const RawSigningClient&) = delete;
    RawSigningClient& operator=(const RawSigningClient&) = delete;

    bool connected() const { return connected_; }
    void send(const Bytes& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Reads what has arrived; true once a reply is complete or the agent closed.
    bool poll() {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0) {
                reader_.append(std::span(buffer, std::size_t(got)));
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closedByAgent_ = true;
            break;
        }
        while (auto payload = reader_.next()) replies_.push_back(*payload);
        return replies_.size() > taken_ || closedByAgent_;
    }

    // The next reply not taken yet; none when the agent closed first or nothing came in time.
    std::optional<KorvalithSigningXPC::SignReply> awaitReply(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!testsupport::spinUntil([&] { return poll(); }, timeout)) return std::nullopt;
        if (replies_.size() <= taken_) return std::nullopt;
        return KorvalithSigningXPC::decodeReply(replies_[taken_++]);
    }
    bool awaitClosedByAgent() { return testsupport::spinUntil([&] { return poll() && closedByAgent_; }); }
    std::size_t replyCount() const { return replies_.size(); }

private:
    int fd_;
    bool connected_ = false;
    bool closedByAgent_ = false;
    std::size_t taken_ = 0;
    KorvalithSigningXPC::FrameReader reader_;
    std::vector<Bytes> replies_;
};
