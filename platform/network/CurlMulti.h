#pragma once

// libcurl's multi handle on the main thread's Qt event loop.
#include <QHash>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <curl/curl.h>
#include <memory>
#include <unordered_map>

namespace platform::network {

class CurlTransfer;

// What one transfer may take of the main thread in one call into libcurl:
// past it the transfer ends. libcurl returns within a few calls back from
// anything an answer sends, but for one loop: it drains a proxy's refusal of
// CONNECT a byte at a time, calling back for each, until the socket is
// empty, and a proxy that sends without end never lets it be. The count is
// what ends that loop (within milliseconds, however loaded the machine);
// the time, a loop that would call back seldom.
inline constexpr int callBacksPerCall = 10000;
inline constexpr std::chrono::seconds callBudget{2};

// A notifier for each socket libcurl names and one timer, each handing its
// event back to libcurl; the transfers' ends resume their exchanges once
// libcurl's call is over.
class CurlMulti final : public QObject {
public:
    // Made at the first exchange, ended with the application; nullptr when
    // libcurl lacks what the transport sets.
    static CurlMulti* instance();
    static CurlMulti* existing();
    ~CurlMulti() override;

    bool add(CurlTransfer& transfer);
    void remove(CurlTransfer& transfer);
    quint64 enrol(CurlTransfer& transfer) {
        registry_.insert(++lastId_, &transfer);
        return lastId_;
    }
    void forget(quint64 id) { registry_.remove(id); }
    int transfers() const { return int(registry_.size()); }
    int sockets() const { return int(watches_.size()); }
    // Counts the calls into libcurl that hand it an event; 0 outside them.
    quint64 call() const { return inCall_ ? call_ : 0; }

private:
    struct SocketWatch {
        std::unique_ptr<QSocketNotifier> read;
        std::unique_ptr<QSocketNotifier> write;
    };

    CurlMulti();
    static int onSocket(CURL*, curl_socket_t socket, int what, void* self, void*);
    static int onTimer(CURLM*, long timeout, void* self);
    void watch(curl_socket_t socket, int what);
    void act(curl_socket_t socket, int events);
    void collect();

    CURLM* handle_ = nullptr;
    QTimer timer_;
    std::unordered_map<curl_socket_t, SocketWatch> watches_;
    QHash<quint64, CurlTransfer*> registry_;
    quint64 lastId_ = 0;
    quint64 call_ = 0;
    bool inCall_ = false;
};

}  // namespace platform::network
