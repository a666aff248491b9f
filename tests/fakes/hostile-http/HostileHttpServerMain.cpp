// An HTTP server in a process of its own whose answers never end or break
// their own framing, written as fast as the socket takes them, so that a
// client's bounds meet what its network thread really buffers.
//   korvalith_hostile_http_server [--tls CA_FILE] [--good-body FILE]
// Prints its port on a line, then serves until killed; with --tls it speaks
// HTTPS with a certificate for 127.0.0.1 (and hostile.test) from a CA of its own, which it writes
// to CA_FILE (PEM) before printing the port. The shape of each answer is the
// first segment of the request's path, else its bearer token, else the user
// name of its form:
//   good               a complete answer the agent's clients accept: a SOAP
//                      GetApiVersion answer to a SOAP request, FILE to a GET
//                      when given, else a token answer that is also an empty
//                      list of credentials
//   chunked-64k        200, chunked, chunks of 64 KiB without end
//   chunked-1m         200, chunked, chunks of 1 MiB without end
//   header-line        a status line, then one header line without end
//   header-lines       a status line, then header lines without end
//   broken-chunk-size  200, chunked, one chunk, then a size that is no number
//   false-gzip         200, Content-Encoding gzip, a body that is not gzip
//   gzip-bomb          200, Content-Encoding gzip, zeros deflated without end
//   exact-limit        200, chunked, the good answer padded with spaces to
//                      exactly 4 MiB, in chunks of 16 bytes
//   past-limit         the same, one byte longer
//   key-update-head    a status line, then header lines without end, with a
//                      TLS 1.3 KeyUpdate that asks for the client's own
//                      before every 64 KiB (HTTPS only)
//   key-update-body    200, chunked, chunks of 64 KiB without end, each after
//                      such a KeyUpdate (HTTPS only)
//   small, mebibyte   200 with 16 bytes or 1 MiB, the connection kept for the
//                      next request (for benchmarks)
// Anything else is a 404. One thread per connection; an endless answer ends
// when the client hangs up.
#include "tests/fakes/LoopbackListener.h"
#include "tests/fakes/TestCertificates.h"

#include <QDateTime>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

// A connection, plain or TLS, written and read whole or not at all.
class Connection {
public:
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Connection() {
        if (ssl_) SSL_free(ssl_);
        ::close(fd_);
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const long sent = ssl_ ? SSL_write(ssl_, bytes.data(), int(std::min<size_t>(bytes.size(), 1 << 30)))
                                   : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(size_t(sent));
        }
        return true;
    }

    long receive(char* into, size_t size) {
        return ssl_ ? SSL_read(ssl_, into, int(size)) : ::recv(fd_, into, size, 0);
    }

    // Has the next record carry a KeyUpdate that asks the client for its own.
    bool requestKeyUpdate() { return ssl_ && SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1; }

private:
    int fd_;
    SSL* ssl_;
};

struct Request {
    std::string shape;
    bool soap = false;
    bool get = false;
};

std::string lowered(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

const std::string shapes[] = {"good",        "chunked-64k",     "chunked-1m",      "header-line",
                               "header-lines", "broken-chunk-size", "false-gzip",    "gzip-bomb",
                               "exact-limit", "past-limit",       "key-update-head", "key-update-body",
                               "small",       "mebibyte"};

bool known(const std::string& shape) { return std::find(std::begin(shapes), std::end(shapes), shape) != std::end(shapes); }

// The word after `key` up to the first of `ends`.
std::string after(const std::string& text, const std::string& key, const char* ends) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const size_t start = at + key.size();
    return text.substr(start, text.find_first_of(ends, start) - start);
}

// The head and its body (by Content-Length), at most 1 MiB in all. The shape
// is the path's first segment, else the bearer token, else the form's user
// name: a client whose paths are fixed still chooses each answer.
bool readRequest(Connection& connection, Request& request) {
    std::string received;
    size_t headEnd = std::string::npos;
    char buffer[16384];
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
        const long got = connection.receive(buffer, sizeof buffer);
        if (got <= 0 || received.size() > (1 << 20)) return false;
        received.append(buffer, size_t(got));
    }
    const std::string head = lowered(received.substr(0, headEnd + 2));
    size_t length = 0;
    if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    while (received.size() - headEnd - 4 < length) {
        const long got = connection.receive(buffer, sizeof buffer);
        if (got <= 0 || received.size() > (1 << 20)) return false;
        received.append(buffer, size_t(got));
    }
    const std::string body = received.substr(headEnd + 4);
    request.soap = head.find("\r\nsoapaction:") != std::string::npos;
    request.get = head.rfind("get ", 0) == 0;
    for (const std::string& shape : {after(head, " /", "/? "), after(head, "\r\nauthorization: bearer ", "\r"),
                                     after(body, "username=", "&")}) {
        if (known(shape)) {
            request.shape = shape;
            break;
        }
    }
    return true;
}

std::string answer(const std::string& head, std::string_view body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Sends `block` again and again until the client hangs up, each time after
// a KeyUpdate when `keyUpdates`.
void repeat(Connection& connection, const std::string& block, bool keyUpdates = false) {
    while ((!keyUpdates || connection.requestKeyUpdate()) && connection.send(block)) {
    }
}

std::string chunk(size_t size) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    return line + std::string(size, ' ') + "\r\n";
}

// Deflated zeros in blocks that each stand alone: a stream of them inflates
// to 1 MiB of zeros per block and never ends.
std::string deflatedZeros() {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    const std::string zeros(1 << 20, '\0');
    std::string out(deflateBound(&stream, zeros.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = uInt(zeros.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FULL_FLUSH);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    std::string blocks;
    while (blocks.size() < (1 << 16)) blocks += out;
    return blocks;
}

const std::string okHead = "HTTP/1.1 200 OK\r\nConnection: close\r\n";

// What a GET of the good shape answers, when given (a signed update feed).
std::string goodBody;

// The good answer to `request`, with its content type.
std::pair<std::string, std::string> good(const Request& request) {
    if (request.get && !goodBody.empty()) return {"application/xml", goodBody};
    if (request.soap)
        return {"text/xml; charset=utf-8",
                R"(<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">)"
                R"(<soap:Body><GetApiVersionResponse><GetApiVersionResult>5.2</GetApiVersionResult>)"
                R"(</GetApiVersionResponse></soap:Body></soap:Envelope>)"};
    return {"application/json", R"({"access_token":"good-token","token_type":"Bearer","expires_in":300,"credentialIDs":[]})"};
}

constexpr size_t answerLimit = size_t(4) << 20;

// Answers `request`; true when the connection is kept for the next one.
bool serveKept(Connection& connection, const Request& request) {
    if (request.shape != "small" && request.shape != "mebibyte") return false;
    static const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    static const std::string small(16, 's');
    static const std::string mebibyte(1 << 20, 'm');
    return connection.send(answer(head, request.shape == "small" ? small : mebibyte));
}

void serve(Connection& connection, const Request& request) {
    const std::string& shape = request.shape;
    if (shape == "good") {
        const auto [type, body] = good(request);
        return void(connection.send(answer(okHead + "Content-Type: " + type + "\r\n", body)));
    }
    if (shape == "exact-limit" || shape == "past-limit") {
        auto [type, body] = good(request);
        // Spaces after the answer leave it as it reads.
        body.resize(answerLimit + (shape == "past-limit" ? 1 : 0), ' ');
        std::string framed = okHead + "Content-Type: " + type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < body.size(); at += 16) {
            const size_t size = std::min<size_t>(16, body.size() - at);
            char line[32];
            std::snprintf(line, sizeof line, "%zx\r\n", size);
            framed.append(line).append(body, at, size).append("\r\n");
        }
        return void(connection.send(framed + "0\r\n\r\n"));
    }
    if (shape == "key-update-head") {
        // 64 KiB of lines of 32 bytes.
        std::string lines;
        while (lines.size() < (1 << 16)) lines += "X-Again: 0123456789abcdefghijk\r\n";
        if (!connection.send(okHead)) return;
        return repeat(connection, lines, true);
    }
    if (shape == "key-update-body") {
        if (!connection.send(okHead + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "6\r\n{\"a\":\"\r\n"))
            return;
        return repeat(connection, chunk((64 << 10) - 8), true);
    }
    if (shape == "chunked-64k" || shape == "chunked-1m") {
        if (!connection.send(okHead + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "6\r\n{\"a\":\"\r\n"))
            return;
        return repeat(connection, chunk(shape == "chunked-64k" ? 64 << 10 : 1 << 20));
    }
    if (shape == "header-line") {
        if (!connection.send(okHead + "X-Endless: ")) return;
        return repeat(connection, std::string(1 << 20, 'a'));
    }
    if (shape == "header-lines") {
        std::string lines;
        while (lines.size() < (1 << 20)) lines += "X-Again: 0123456789abcdef\r\n";
        if (!connection.send(okHead)) return;
        return repeat(connection, lines);
    }
    if (shape == "broken-chunk-size") {
        if (!connection.send(okHead + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "5\r\n{\"a\":\r\nzz\r\n"))
            return;
        return repeat(connection, std::string(1 << 16, 'z'));
    }
    if (shape == "false-gzip")
        return void(connection.send(answer(okHead + "Content-Type: application/json\r\nContent-Encoding: gzip\r\n",
                                           R"({"access_token":"not-gzip","token_type":"Bearer","expires_in":300})")));
    if (shape == "gzip-bomb") {
        // The gzip header: deflate, no name, no time, any system.
        static const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
        static const std::string blocks = deflatedZeros();
        if (blocks.empty() || !connection.send(okHead + "Content-Type: application/json\r\nContent-Encoding: gzip\r\n\r\n" +
                                               header))
            return;
        return repeat(connection, blocks);
    }
    connection.send(answer("HTTP/1.1 404 Not Found\r\nConnection: close\r\n", "no such shape"));
}

SSL_CTX* tlsContext(const char* caFile) {
    const auto root = testcerts::TestAuthority::createRoot(QStringLiteral("Korvalith Hostile Test CA"),
                                                           testcerts::generateKey(testcerts::KeyType::ec));
    testcerts::CertificateProfile profile;
    profile.subject = {{QStringLiteral("CN"), QStringLiteral("Korvalith Hostile Test Server")}};
    // hostile.test: the name a proxy reaches it by (no proxy carries 127.0.0.1).
    profile.subjectAltName = QStringLiteral("IP:127.0.0.1, DNS:localhost, DNS:hostile.test");
    profile.keyUsage = QStringLiteral("critical,digitalSignature");
    profile.extendedKeyUsage = QStringLiteral("serverAuth");
    profile.keyType = testcerts::KeyType::ec;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    profile.notBefore = now.addDays(-1);
    profile.notAfter = now.addDays(30);
    const testcerts::TestCertificate leaf = root.issue(profile);

    std::ofstream(caFile, std::ios::binary) << root.certificate().pem().toStdString();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate(context, leaf.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, leaf.key.get()) != 1)
        return nullptr;
    return context;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* tls = nullptr;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) {
            std::fputs("usage: korvalith_hostile_http_server [--tls CA_FILE] [--good-body FILE]\n", stderr);
            return 2;
        }
        if (std::strcmp(argv[i], "--tls") == 0) {
            tls = tlsContext(argv[i + 1]);
            if (!tls) {
                ERR_print_errors_fp(stderr);
                return 2;
            }
        } else if (std::strcmp(argv[i], "--good-body") == 0) {
            std::ifstream file(argv[i + 1], std::ios::binary);
            goodBody.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    }

    const int listener = fakes::listenOnLoopbackAndTellPort();
    if (listener < 0) return 2;

    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd, tls] {
            SSL* ssl = nullptr;
            if (tls) {
                ssl = SSL_new(tls);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) != 1) {
                    Connection dropped(fd, ssl);
                    return;
                }
            }
            Connection connection(fd, ssl);
            for (Request request; readRequest(connection, request); request = Request()) {
                if (serveKept(connection, request)) continue;
                serve(connection, request);
                break;
            }
        }).detach();
    }
}
