/*
 * Sends a sign request to the local helper agent over a Unix stream socket and returns the
 * signature bytes. `sign` computes one deadline, then opens or reuses a connection whose peer must
 * run as the same user. It sends the encoded request in full, then reads until one complete reply
 * frame arrives. Every send and receive waits against that shared deadline. Each failure,
 * including a timeout, a closed peer or a malformed reply, becomes a thrown `SigningClientError`.
 */
#include "tokenextension/KorvalithSigningClient.h"

#include "shared/Base64.h"
#include "shared/KorvalithSigningXPC.h"
#include "tokenextension/SigningClientError.h"
#include "tokenextension/SigningConnections.h"
#include "tokenextension/WaitClock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Owns a descriptor and closes it on destruction unless it is negative; copying is disabled so it
// is closed only once.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Must be called right after the failing call, before anything else can overwrite `errno`.
SigningClientError systemError() { return SigningClientError::helper(std::strerror(errno)); }

SigningClientError connectionClosed() {
    return SigningClientError::helper("The connection to KorvalithHelper was closed.");
}

// Returns a connected descriptor that the caller then owns; on every failure path the descriptor
// is closed before throwing.
int connectToAgent() {
    std::string refusal;
    const std::string path = KorvalithSigningXPC::socketPath(sharedpaths::processEnvironment(), &refusal);
    // The agent refuses the same folder and listens nowhere else.
    if (path.empty()) throw SigningClientError::helper("No private folder for the KorvalithHelper socket: " + refusal);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `>=` keeps room for the terminating NUL, which the zero-initialised address already
    // supplies.
    if (path.size() >= sizeof address.sun_path) throw SigningClientError::helper("Socket path too long: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());

    // The socket is non-blocking, so later sends and receives return at once and wait through the
    // clock, which enforces the deadline.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw systemError();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The error is captured before `close`, which could otherwise replace `errno`.
        const SigningClientError error = systemError();
        ::close(fd);
        throw error;
    }
    // Only the user's own agent gets the digest.
    ucred peer{};
    socklen_t length = sizeof peer;
    // A failed credential query is treated like a foreign peer: both are reported as the proxy
    // being unavailable.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
        ::close(fd);
        throw SigningClientError::proxyUnavailable();
    }
    return fd;
}

// Sends the whole buffer, shrinking the span after each partial send. It retries on EINTR. On a
// full buffer it waits for writability until the deadline; `MSG_NOSIGNAL` makes a closed peer
// surface as an error, not SIGPIPE.
void sendAll(const Socket& socket, std::span<const std::uint8_t> bytes, WaitClock& clock,
             WaitClock::TimePoint deadline) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            bytes = bytes.subspan(std::size_t(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw systemError();
        const short ready = clock.waitUntil(socket.fd(), POLLOUT, deadline);
        if (ready == 0) throw SigningClientError::timedOut();
        // The wait returned without POLLOUT, so the descriptor reported something other than
        // writability and is treated as closed.
        if (!(ready & POLLOUT)) throw connectionClosed();
    }
}

// Reads in chunks of up to 4096 bytes into the frame reader until one complete payload is
// available, and decodes only that first payload.
KorvalithSigningXPC::SignReply receiveReply(const Socket& socket, WaitClock& clock, WaitClock::TimePoint deadline) {
    KorvalithSigningXPC::FrameReader reader;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            reader.append(std::span(buffer, std::size_t(got)));
            if (auto payload = reader.next()) {
                auto reply = KorvalithSigningXPC::decodeReply(*payload);
                // A complete frame that fails to decode ends the loop and is reported as
                // malformed, as is a reader that has flagged a bad frame.
                if (!reply) break;
                return std::move(*reply);
            }
            if (reader.failed()) break;
            continue;
        }
        // A zero-byte read means the peer closed before a full frame arrived.
        if (got == 0) throw connectionClosed();
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw systemError();
        if (clock.waitUntil(socket.fd(), POLLIN, deadline) == 0) throw SigningClientError::timedOut();
    }
    throw SigningClientError::helper("KorvalithHelper sent a malformed reply.");
}

}  // namespace

// The deadline covers connect, send and receive together, so a slow send leaves less time for the
// reply.
std::vector<std::uint8_t> KorvalithSigningClient::sign(const std::string& container, std::span<const std::uint8_t> hash,
                                                       const std::string& hashOID) const {
    WaitClock& clock = WaitClock::current();
    // `timeout` is read as seconds in floating point; for example 2.5 gives a deadline 2.5 s after
    // now.
    const auto deadline =
        clock.now() + std::chrono::duration_cast<WaitClock::TimePoint::duration>(std::chrono::duration<double>(timeout));
    int fd = -1;
    if (connections) {
        // With a connection registry the descriptor may come from it, using `connectToAgent` to
        // open one; a negative result means the registry is closed.
        fd = connections->open(connectToAgent);
        if (fd < 0) throw SigningClientError::helper("The session or the token module was closed.");
    } else {
        fd = connectToAgent();
    }
    const Socket socket(fd);
    // Forgotten before the socket closes, so C_Finalize never touches a reused descriptor.
    struct Kept {
        SigningConnections* connections;
        int fd;
        // Declared after `socket`, so it is destroyed first and the registry drops the descriptor
        // before `Socket` closes it.
        ~Kept() {
            if (connections) connections->forget(fd);
        }
    } const kept{connections.get(), fd};

    // `encode` returns nothing when the request cannot be framed, which is reported as the request
    // being too large.
    auto frame = KorvalithSigningXPC::encode(KorvalithSigningXPC::SignRequest{container, base64::encode(hash), hashOID});
    if (!frame) throw SigningClientError::helper("The signing request is too large.");
    sendAll(socket, *frame, clock, deadline);
    const KorvalithSigningXPC::SignReply reply = receiveReply(socket, clock, deadline);

    // A signature wins over the cancelled flag and over any error text.
    if (reply.signatureBase64) {
        // Only strict Base64 is accepted; anything else is reported as a bad signature encoding,
        // not passed on as bytes.
        auto signature = base64::decodeStrict(*reply.signatureBase64);
        if (!signature) throw SigningClientError::badSignatureEncoding();
        return std::move(*signature);
    }
    // With no signature, a cancellation comes before the helper's error text, and a generic
    // message is used when neither is present.
    if (reply.cancelled) throw SigningClientError::cancelled();
    throw SigningClientError::helper(reply.errorMessage.value_or("Unknown signing error"));
}
