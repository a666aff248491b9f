#pragma once

// One request and its answer on an easy handle of its own: its options, the
// callbacks that count what arrives against the limits, and what libcurl
// said at its end.
#include "platform/network/HttpTransport.h"

#include <QByteArray>
#include <QUrl>
#include <chrono>
#include <coroutine>
#include <curl/curl.h>
#include <optional>
#include <utility>

namespace platform::network {

class CurlMulti;

// What the transfers of one exchange report as they go: its deadlines read it.
struct Progress {
    Clock* clock = nullptr;
    std::chrono::steady_clock::time_point lastMove;
    bool headArrived = false;  // the current request's final head, whole

    void moved() { lastMove = clock->monotonic(); }
};

// In the multi handle while it runs; its end resumes the exchange waiting on it.
class CurlTransfer {
public:
    // `proxy`: the proxy chosen for this transfer before it starts ("" for
    // none); nullopt leaves it to libcurl's reading of the environment.
    CurlTransfer(CurlMulti& multi, const QUrl& url, const Request& request, Progress& progress,
                 std::optional<QByteArray> proxy = std::nullopt);
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    bool done() const { return done_; }
    CURLcode result() const { return result_; }
    // Why it could not start: an option that matters was not taken.
    const QString& setupFailure() const { return setupFailure_; }
    Answer::Limit limitPassed() const { return limitPassed_; }
    // It held the main thread in libcurl past callBacksPerCall or callBudget and was ended.
    bool heldTheThread() const { return heldTheThread_; }
    bool headArrived() const { return headArrived_; }
    const QByteArray& location() const { return location_; }
    QByteArray takeBody() { return std::exchange(body_, QByteArray()); }
    CURL* easy() const { return easy_; }
    quint64 id() const { return id_; }

    void await(std::coroutine_handle<> waiting) { waiting_ = waiting; }
    // libcurl ended it: out of the multi handle, not resumed yet.
    void finish(CURLcode result);
    // Resumes the exchange waiting on it, if any: nothing of this is used after.
    void resume();
    // Ends it now, closing its connection, and resumes the exchange.
    void stop();
    // The multi handle went first.
    void orphan();

private:
    bool setUp(const QUrl& url, const Request& request, const std::optional<QByteArray>& proxy);
    void giveUp();
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static size_t onUpload(char* buffer, size_t size, size_t count, void* self);
    static int onSeek(void* self, curl_off_t offset, int origin);
    static int onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded);
    static curl_socket_t onOpenSocket(void*, curlsocktype, curl_sockaddr* address);
    size_t header(QByteArrayView line);
    size_t body(const char* data, size_t size);

    CurlMulti* multi_;
    Progress& progress_;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    quint64 id_;
    bool inMulti_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    QString setupFailure_;
    std::coroutine_handle<> waiting_;

    QByteArray upload_;
    qint64 uploaded_ = 0;

    qint64 headBytes_ = 0;
    bool expectingStatus_ = true;
    bool headArrived_ = false;
    int status_ = 0;
    QByteArray location_;
    QByteArray body_;
    Answer::Limit limitPassed_ = Answer::Limit::none;
    bool heldTheThread_ = false;
    quint64 call_ = 0;  // the multi handle's call it was last called back in, and when that began for it
    std::chrono::steady_clock::time_point callEntered_;
    int callBacks_ = 0;
    curl_off_t downloaded_ = 0;
    curl_off_t uploadedSeen_ = 0;
};

}  // namespace platform::network
