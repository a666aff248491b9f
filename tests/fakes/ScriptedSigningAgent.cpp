#include "tests/fakes/ScriptedSigningAgent.h"

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Loops because a stream send may take only part of the buffer. On an error it stops quietly, and
// MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE.
void writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return;
        done += std::size_t(sent);
    }
}

}  // namespace

ScriptedSigningAgent::ScriptedSigningAgent(Script script, std::string socketPath)
    : script_(std::move(script)),
      path_(socketPath.empty() ? KorvalithSigningXPC::socketPath(sharedpaths::processEnvironment())
                               : std::move(socketPath)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves the last byte of the zeroed sun_path in place as the terminator.
    std::memcpy(address.sun_path, path_.c_str(), std::min(path_.size(), sizeof address.sun_path - 1));
    ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("cannot listen on " + path_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedSigningAgent::~ScriptedSigningAgent() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Shutting a connection down makes a worker blocked in recv see end of stream. The notify
        // below wakes held workers, which then see stopping_.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    // Shutting the listening socket down makes accept4 fail, so acceptLoop returns. workers_ stops
    // growing only then, which is why the acceptor is joined first.
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listenFd_);
    ::unlink(path_.c_str());
}

ScriptedSigningAgent::Answer ScriptedSigningAgent::reply(std::optional<std::string> signatureBase64,
                                                         std::optional<std::string> errorMessage, bool cancelled) {
    Answer answer;
    answer.reply = {std::move(signatureBase64), std::move(errorMessage), cancelled};
    return answer;
}

ScriptedSigningAgent::Answer ScriptedSigningAgent::hold() {
    Answer answer = reply("AAAA", std::nullopt, false);
    answer.kind = Answer::Kind::hold;
    return answer;
}

std::vector<KorvalithSigningXPC::SignRequest> ScriptedSigningAgent::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ScriptedSigningAgent::connections() {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool ScriptedSigningAgent::waitForAbandonedHolds(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return abandonedHolds_ >= count; });
}

bool ScriptedSigningAgent::waitForRequests(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void ScriptedSigningAgent::releaseHeld() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void ScriptedSigningAgent::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        // Checked under the mutex: a connection accepted once stopping_ is set is closed unserved,
        // because the destructor's shutdown loop has already passed.
        if (fd < 0 || stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        ++connections_;
        open_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedSigningAgent::serve(int fd) {
    KorvalithSigningXPC::FrameReader reader;
    std::optional<KorvalithSigningXPC::SignRequest> request;
    std::uint8_t buffer[4096];
    // Reads until one whole frame has arrived. End of stream, a read error or a frame that does
    // not decode ends with no answer, only the close below.
    while (!request) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reader.append(std::span(buffer, std::size_t(got)));
        if (auto payload = reader.next()) {
            request = KorvalithSigningXPC::decodeRequest(*payload);
            if (!request) break;
        }
    }
    if (request) {
        // The script runs before the request is recorded, so once waitForRequests returns, the
        // script has already picked its answer.
        Answer answer = script_(*request);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
        }
        changed_.notify_all();
        if (answer.kind == Answer::Kind::hold) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return released_ || stopping_; });
            // A client that gave up has closed its end: readable with no data.
            pollfd entry{fd, POLLIN, 0};
            char probe;
            if (::poll(&entry, 1, 0) > 0 && ::recv(fd, &probe, 1, MSG_DONTWAIT) == 0) {
                ++abandonedHolds_;
                changed_.notify_all();
            }
            // A hold ended by destruction closes without replying. One ended by releaseHeld sends
            // its stored reply, even to a client found gone.
            answer.kind = stopping_ && !released_ ? Answer::Kind::close : Answer::Kind::reply;
        }
        if (answer.kind == Answer::Kind::reply) {
            if (auto frame = KorvalithSigningXPC::encode(answer.reply)) writeAll(fd, *frame);
        } else if (answer.kind == Answer::Kind::rawBytes) {
            writeAll(fd, answer.rawBytes);
        }
    }
    // Removal and close happen under the lock, so the destructor never shuts down a descriptor
    // number that was already closed and reused.
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
}
