#include "platform/network/CurlTransfer.h"

#include "platform/network/Curl.h"
#include "platform/network/CurlMulti.h"
#include "platform/network/DesktopProxy.h"

#include <QFile>
#include <algorithm>
#include <new>
#include <sys/socket.h>

namespace platform::network {
namespace {

// The system's list of authorities with the extra ones, as one list that
// a transfer's connections verify against (libcurl keeps no store read from
// a list for other transfers); empty without extra ones. Made again only
// when they change.
const QByteArray& trustedList(CURL* easy) {
    static QList<QByteArray> madeFor;
    static QByteArray made;
    const QList<QByteArray> extra = extraAuthorities();
    if (extra.isEmpty()) made.clear();
    else if (extra != madeFor || made.isEmpty()) {
        char* systemList = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CAINFO, &systemList);
        QFile file(QString::fromLocal8Bit(systemList));
        made = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        for (const QByteArray& authority : extra) made += '\n' + authority;
    }
    madeFor = extra;
    return made;
}

}  // namespace

CurlTransfer::CurlTransfer(CurlMulti& multi, const QUrl& url, const Request& request, Progress& progress,
                           std::optional<QByteArray> proxy)
    : multi_(&multi), progress_(progress), easy_(curl_easy_init()), id_(multi.enrol(*this)) {
    if (!easy_ || !setUp(url, request, proxy)) {
        finish(CURLE_FAILED_INIT);
        return;
    }
    inMulti_ = multi.add(*this);
    if (!inMulti_) finish(CURLE_FAILED_INIT);
}

bool CurlTransfer::setUp(const QUrl& url, const Request& request, const std::optional<QByteArray>& proxy) {
    // Every option is one the transfer's bounds or safety rest on: one not
    // taken ends it before it starts, naming the option.
    const auto taken = [this](CURLcode result, const char* option) {
        if (result == CURLE_OK) return true;
        setupFailure_ = QStringLiteral("libcurl %1 did not take %2: %3")
                            .arg(QString::fromLatin1(curl_version_info(CURLVERSION_NOW)->version),
                                 QString::fromLatin1(option), QString::fromLatin1(curl_easy_strerror(result)));
        qWarning("HTTP transport: %s", qUtf8Printable(setupFailure_));
        return false;
    };
#define KORVALITH_SET(option, value) taken(curl::set<option>(easy_, value), #option)
    const QByteArray encoded = url.toEncoded();
    if (!KORVALITH_SET(CURLOPT_PRIVATE, static_cast<void*>(this)) || !KORVALITH_SET(CURLOPT_URL, encoded.constData()) ||
        // HTTP and HTTPS only, and libcurl follows no redirect itself: the
        // exchange judges each one.
        !KORVALITH_SET(CURLOPT_PROTOCOLS_STR, "http,https") || !KORVALITH_SET(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") ||
        !KORVALITH_SET(CURLOPT_FOLLOWLOCATION, 0L) ||
        // Said here rather than left to the defaults of whatever libcurl is installed.
        !KORVALITH_SET(CURLOPT_SSL_VERIFYPEER, 1L) || !KORVALITH_SET(CURLOPT_SSL_VERIFYHOST, 2L) ||
        !KORVALITH_SET(CURLOPT_PROXY_SSL_VERIFYPEER, 1L) || !KORVALITH_SET(CURLOPT_PROXY_SSL_VERIFYHOST, 2L) ||
        !KORVALITH_SET(CURLOPT_NOSIGNAL, 1L) ||
        // Its sockets close-on-exec: no program the agent starts holds a connection.
        !KORVALITH_SET(CURLOPT_OPENSOCKETFUNCTION, &CurlTransfer::onOpenSocket) ||
        // Larger reads than libcurl's 16 KiB: a MiB over TLS then takes a few
        // turns of the event loop rather than dozens (a third of the time).
        !KORVALITH_SET(CURLOPT_BUFFERSIZE, 256L * 1024) ||
        // Whatever libcurl decodes; what it cannot, or a body that is not what
        // its encoding says, ends the transfer as damaged.
        !KORVALITH_SET(CURLOPT_ACCEPT_ENCODING, "") ||
        // A declared length past the limit is refused before any of the body is read.
        !KORVALITH_SET(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(answerLimit)) ||
        // A proxy's own answer to CONNECT is not the server's head.
        !KORVALITH_SET(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) ||
        !KORVALITH_SET(CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader) ||
        !KORVALITH_SET(CURLOPT_HEADERDATA, static_cast<void*>(this)) ||
        !KORVALITH_SET(CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody) ||
        !KORVALITH_SET(CURLOPT_WRITEDATA, static_cast<void*>(this)) || !KORVALITH_SET(CURLOPT_NOPROGRESS, 0L) ||
        !KORVALITH_SET(CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress) ||
        !KORVALITH_SET(CURLOPT_XFERINFODATA, static_cast<void*>(this)))
        return false;
    // The proxy: none for this machine's own addresses, else the one chosen
    // for this transfer before it starts, else libcurl's reading of
    // http_proxy, https_proxy, all_proxy and no_proxy.
    const std::optional<QByteArray> through = isLoopbackHost(url.host()) ? std::optional<QByteArray>(QByteArray("")) : proxy;
    if (through && !KORVALITH_SET(CURLOPT_PROXY, through->constData())) return false;
    for (const auto& [name, value] : request.headers) headers_ = curl_slist_append(headers_, (name + ": " + value).constData());
    if (request.body) {
        upload_ = *request.body;
        // Sent as it is, without waiting for a "100 Continue" first.
        headers_ = curl_slist_append(headers_, "Expect:");
        // Read here and never rewound once read: libcurl sends a request
        // again when a kept connection closes before any answer, and so when
        // the service may well have acted on it.
        if (!KORVALITH_SET(CURLOPT_POST, 1L) || !KORVALITH_SET(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(upload_.size())) ||
            !KORVALITH_SET(CURLOPT_READFUNCTION, &CurlTransfer::onUpload) ||
            !KORVALITH_SET(CURLOPT_READDATA, static_cast<void*>(this)) ||
            !KORVALITH_SET(CURLOPT_SEEKFUNCTION, &CurlTransfer::onSeek) ||
            !KORVALITH_SET(CURLOPT_SEEKDATA, static_cast<void*>(this)))
            return false;
    }
    if (!KORVALITH_SET(CURLOPT_HTTPHEADER, headers_)) return false;
    if (url.scheme() == QLatin1String("https")) {
        const QByteArray& trusted = trustedList(easy_);
        if (!trusted.isEmpty()) {
            curl_blob blob{const_cast<char*>(trusted.constData()), size_t(trusted.size()), CURL_BLOB_COPY};
            if (!KORVALITH_SET(CURLOPT_CAINFO_BLOB, &blob)) return false;
        }
    }
#undef KORVALITH_SET
    return true;
}

CurlTransfer::~CurlTransfer() {
    giveUp();
    if (multi_) {
        if (inMulti_) multi_->remove(*this);
        multi_->forget(id_);
    }
    if (easy_) curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
}

void CurlTransfer::finish(CURLcode result) {
    if (inMulti_) multi_->remove(*this);
    inMulti_ = false;
    done_ = true;
    result_ = result;
}

void CurlTransfer::resume() {
    if (const auto waiting = std::exchange(waiting_, {})) waiting.resume();
}

// A transfer given up leaves a name lookup that hangs to its own thread,
// which ends with the lookup (a few seconds at most, by the resolver's own
// time-outs), rather than have the main thread wait for it. Not set on a
// transfer that runs: libcurl would then never wait for its lookup.
void CurlTransfer::giveUp() {
    if (inMulti_ && curl::set<CURLOPT_QUICK_EXIT>(easy_, 1L) != CURLE_OK)
        qWarning("HTTP transport: libcurl did not take CURLOPT_QUICK_EXIT: a hanging name lookup holds this thread");
}

void CurlTransfer::stop() {
    if (done_) return;
    giveUp();
    finish(CURLE_ABORTED_BY_CALLBACK);
    resume();  // last: the exchange may end this transfer
}

void CurlTransfer::orphan() {
    giveUp();
    if (inMulti_) multi_->remove(*this);
    inMulti_ = false;
    multi_ = nullptr;
}

curl_socket_t CurlTransfer::onOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t CurlTransfer::onHeader(char* data, size_t size, size_t count, void* self) {
    return static_cast<CurlTransfer*>(self)->header(QByteArrayView(data, qsizetype(size * count)));
}

size_t CurlTransfer::header(QByteArrayView line) {
    headBytes_ += line.size();
    if (line.size() > headLineLimit || headBytes_ > headLimit) {
        limitPassed_ = line.size() > headLineLimit ? Answer::Limit::headLine : Answer::Limit::head;
        return 0;
    }
    progress_.moved();
    if (expectingStatus_) {
        // "HTTP/1.1 200 OK" or "HTTP/2 200"
        if (line.startsWith("HTTP/")) {
            const qsizetype space = line.indexOf(' ');
            status_ = space < 0 || line.size() < space + 4 ? 0 : line.sliced(space + 1, 3).toByteArray().toInt();
            expectingStatus_ = false;
            location_.clear();
        }
        return line.size();
    }
    if (headArrived_) return line.size();  // a trailer
    if (line.trimmed().isEmpty()) {
        // An interim answer (100 Continue) is followed by another head.
        if (status_ >= 100 && status_ < 200) {
            expectingStatus_ = true;
        } else {
            headArrived_ = true;
            progress_.headArrived = true;
        }
        return line.size();
    }
    static constexpr QByteArrayView locationName("location:");
    if (line.size() > locationName.size() &&
        line.first(locationName.size()).toByteArray().toLower() == locationName.toByteArray())
        location_ = line.sliced(locationName.size()).toByteArray().trimmed();
    return line.size();
}

size_t CurlTransfer::onBody(char* data, size_t size, size_t count, void* self) {
    return static_cast<CurlTransfer*>(self)->body(data, size * count);
}

size_t CurlTransfer::body(const char* data, size_t size) {
    if (body_.size() + qint64(size) > answerLimit) {
        limitPassed_ = Answer::Limit::body;
        return 0;
    }
    progress_.moved();
    // No exception crosses libcurl: an allocation that fails ends the transfer.
    try {
        // Room for a declared length at once, else for twice as much each
        // time, never for more than the limit.
        const qint64 needed = body_.size() + qint64(size);
        if (needed > body_.capacity()) {
            curl_off_t declared = -1;
            curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
            const qint64 room = std::max({needed, qint64(declared), 2 * qint64(body_.capacity())});
            body_.reserve(qsizetype(std::min(room, answerLimit)));
        }
        body_.append(data, qsizetype(size));
    } catch (const std::bad_alloc&) {
        limitPassed_ = Answer::Limit::memory;
        body_ = QByteArray();
        return 0;
    }
    return size;
}

size_t CurlTransfer::onUpload(char* buffer, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<CurlTransfer*>(self);
    const qint64 room = qint64(size * count);
    const qint64 length = std::min(room, transfer->upload_.size() - transfer->uploaded_);
    std::copy_n(transfer->upload_.constData() + transfer->uploaded_, length, buffer);
    transfer->uploaded_ += length;
    return size_t(length);
}

int CurlTransfer::onSeek(void* self, curl_off_t offset, int origin) {
    const auto* transfer = static_cast<const CurlTransfer*>(self);
    // Only a body no byte of which has gone may start over.
    if (origin == SEEK_SET && offset == 0 && transfer->uploaded_ == 0) return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_FAIL;
}

// libcurl calls this often, also from loops of its own that end only when
// the socket is empty: it is where a call that holds the thread ends.
int CurlTransfer::onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<CurlTransfer*>(self);
    // Timed from its first call back in this call into libcurl: another
    // transfer's work before it does not count against it.
    if (transfer->multi_ && transfer->multi_->call()) {
        const auto now = std::chrono::steady_clock::now();
        if (transfer->call_ != transfer->multi_->call()) {
            transfer->call_ = transfer->multi_->call();
            transfer->callEntered_ = now;
            transfer->callBacks_ = 0;
        } else if (++transfer->callBacks_ > callBacksPerCall || now - transfer->callEntered_ > callBudget) {
            transfer->heldTheThread_ = true;
            return 1;
        }
    }
    if (downloaded != transfer->downloaded_ || uploaded != transfer->uploadedSeen_) {
        transfer->downloaded_ = downloaded;
        transfer->uploadedSeen_ = uploaded;
        transfer->progress_.moved();
    }
    return 0;
}

}  // namespace platform::network
