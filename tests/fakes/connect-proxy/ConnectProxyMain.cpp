// A small HTTP proxy in a process of its own, as a desktop's proxy settings
// name one: CONNECT tunnels (what https_proxy carries) and requests in
// absolute form (what http_proxy carries), each relayed to the server and
// back as fast as the other side takes it, holding little itself.
//   korvalith_connect_proxy [--endless-407] [NAME=ADDRESS...]
// Prints its port on a line, then serves until killed, with a line
// "relayed METHOD TARGET" for each request it carries. A host name under
// .test stands for a server elsewhere: the proxy reaches it on 127.0.0.1.
// Each NAME is reached at ADDRESS: a server name no resolver knows, as a
// desktop's proxy resolves names the agent's own machine cannot.
// With --endless-407 it answers every CONNECT with 407 and a body without
// end, as fast as the socket takes it, and carries nothing. One thread per
// connection; a connection ends when either side hangs up.
#include "tests/fakes/LoopbackListener.h"

#include <arpa/inet.h>
#include <csignal>
#include <map>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Closed with the connection it belongs to.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

    bool send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(size_t(sent));
        }
        return true;
    }

private:
    int fd_;
};

bool endless407 = false;
std::map<std::string, std::string> aliases;

int connectTo(const std::string& name, const std::string& port) {
    const auto alias = aliases.find(name);
    std::string host = alias == aliases.end() ? name : alias->second;
    if (host.size() > 5 && host.compare(host.size() - 5, 5, ".test") == 0) host = "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// Carries bytes both ways until either side ends: what one side sent is
// read only once the other has taken what came before it.
void relay(const Socket& client, const Socket& server) {
    pollfd sides[] = {{client.fd(), POLLIN, 0}, {server.fd(), POLLIN, 0}};
    char buffer[1 << 16];
    for (;;) {
        if (::poll(sides, 2, -1) < 0) return;
        for (int side = 0; side < 2; ++side) {
            if (!sides[side].revents) continue;
            const ssize_t got = ::recv(sides[side].fd, buffer, sizeof buffer, 0);
            if (got <= 0 || !(side == 0 ? server : client).send(std::string_view(buffer, size_t(got)))) return;
        }
    }
}

// "host:port", or the authority of "http://host:port/path".
bool splitAuthority(std::string_view authority, std::string& host, std::string& port, const char* defaultPort) {
    const size_t colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    port = colon == std::string_view::npos ? defaultPort : std::string(authority.substr(colon + 1));
    return !host.empty() && !port.empty();
}

void told(const std::string& method, const std::string& target) {
    std::printf("relayed %s %s\n", method.c_str(), target.c_str());
    std::fflush(stdout);
}

void serve(int fd) {
    const Socket client(fd);
    std::string received;
    size_t headEnd = std::string::npos;
    char buffer[16384];
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0 || received.size() > (1 << 16)) return;
        received.append(buffer, size_t(got));
    }
    const size_t lineEnd = received.find("\r\n");
    const std::string line = received.substr(0, lineEnd);
    const size_t space = line.find(' ');
    const size_t lastSpace = line.rfind(' ');
    if (space == std::string::npos || lastSpace == space) return;
    const std::string method = line.substr(0, space);
    const std::string target = line.substr(space + 1, lastSpace - space - 1);
    std::string host, port;
    if (method == "CONNECT" && endless407) {
        std::printf("refused %s\n", target.c_str());
        std::fflush(stdout);
        if (!client.send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
                         "Content-Length: 1000000000000\r\n\r\n"))
            return;
        const std::string filler(1 << 16, 'x');
        while (client.send(filler)) {
        }
        return;
    }
    if (method == "CONNECT") {
        if (!splitAuthority(target, host, port, "443")) return;
        const Socket server(connectTo(host, port));
        if (server.fd() < 0) return void(client.send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
        if (!client.send("HTTP/1.1 200 Connection established\r\n\r\n") ||
            !server.send(std::string_view(received).substr(headEnd + 4)))
            return;
        told(method, target);
        return relay(client, server);
    }
    // "GET http://host:port/path HTTP/1.1" goes to the server as "GET /path HTTP/1.1".
    static constexpr std::string_view scheme = "http://";
    if (target.rfind(scheme, 0) != 0) return;
    const size_t pathStart = target.find('/', scheme.size());
    const std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
    if (!splitAuthority(std::string_view(target).substr(scheme.size(), pathStart - scheme.size()), host, port, "80")) return;
    const Socket server(connectTo(host, port));
    if (server.fd() < 0) return void(client.send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
    if (!server.send(method + ' ' + path + line.substr(lastSpace) + received.substr(lineEnd))) return;
    told(method, target);
    relay(client, server);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--endless-407") {
            endless407 = true;
            continue;
        }
        const size_t equals = argument.find('=');
        if (equals == std::string_view::npos) return 2;
        aliases.emplace(argument.substr(0, equals), argument.substr(equals + 1));
    }
    const int listener = fakes::listenOnLoopbackAndTellPort();
    if (listener < 0) return 2;
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) std::thread(serve, fd).detach();
    }
}
