#include "platform/network/HttpTransport.h"
#include "platform/network/DesktopProxy.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <QFile>
#include <curl/curl.h>
#include <dlfcn.h>
#include <memory>
#include <new>
#include <openssl/x509_vfy.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::network {
namespace {

using AnswerEnding = Answer::Ending;
using std::chrono::milliseconds;

QMutex authoritiesMutex;
QList<QByteArray> authoritiesTrusted;

// libcurl, loaded at the first exchange: with what it brings along (OpenSSL's
// TLS, GnuTLS through librtmp, LDAP, SSH) it takes a few MiB of resident
// memory, which an agent that has not talked to a server yet does not spend.
struct Libcurl {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_socket_action) multi_socket_action;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;

    // Once for the process, and kept: OpenSSL may serve others after it.
    // nullptr when it cannot be loaded.
    static const Libcurl* load() {
        static const std::optional<Libcurl> loaded = []() -> std::optional<Libcurl> {
            void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
            if (!library) return std::nullopt;
            Libcurl curl;
            bool found = true;
            const auto bind = [&](auto& function, const char* name) {
                function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
                found = found && function;
            };
            bind(curl.global_init, "curl_global_init");
            bind(curl.multi_init, "curl_multi_init");
            bind(curl.multi_setopt, "curl_multi_setopt");
            bind(curl.multi_add_handle, "curl_multi_add_handle");
            bind(curl.multi_remove_handle, "curl_multi_remove_handle");
            bind(curl.multi_socket_action, "curl_multi_socket_action");
            bind(curl.multi_info_read, "curl_multi_info_read");
            bind(curl.multi_cleanup, "curl_multi_cleanup");
            bind(curl.easy_init, "curl_easy_init");
            bind(curl.easy_setopt, "curl_easy_setopt");
            bind(curl.easy_getinfo, "curl_easy_getinfo");
            bind(curl.easy_cleanup, "curl_easy_cleanup");
            bind(curl.slist_append, "curl_slist_append");
            bind(curl.slist_free_all, "curl_slist_free_all");
            if (!found || curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
            return curl;
        }();
        return loaded ? &*loaded : nullptr;
    }
};

const Libcurl* libcurl = nullptr;

// What the transfers of one exchange report as they go: its deadlines read it.
struct Progress {
    Clock* clock = nullptr;
    std::chrono::steady_clock::time_point lastMove;
    bool headArrived = false;  // the current request's final head, whole

    void moved() { lastMove = clock->monotonic(); }
};

class Multi;

// One request and its answer on an easy handle of its own, in the multi
// handle while it runs. Its end resumes the exchange waiting on it.
class CurlTransfer {
public:
    CurlTransfer(Multi& multi, const QUrl& url, const Request& request, Progress& progress, const ProxyRoute& route);
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    bool done() const { return done_; }
    CURLcode result() const { return result_; }
    bool overLimit() const { return overLimit_; }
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
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static size_t onUpload(char* buffer, size_t size, size_t count, void* self);
    static int onSeek(void* self, curl_off_t offset, int origin);
    static int onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded);
    size_t header(QByteArrayView line);
    size_t body(const char* data, size_t size);

    Multi* multi_;
    Progress& progress_;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    quint64 id_;
    bool inMulti_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    std::coroutine_handle<> waiting_;

    QByteArray upload_;
    qint64 uploaded_ = 0;

    qint64 headBytes_ = 0;
    bool expectingStatus_ = true;
    bool headArrived_ = false;
    int status_ = 0;
    QByteArray location_;
    QByteArray body_;
    bool overLimit_ = false;
    curl_off_t downloaded_ = 0;
    curl_off_t uploadedSeen_ = 0;
};

// The sockets libcurl wants watched, each with a notifier per direction.
struct SocketWatch {
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
};

// libcurl's multi handle on this thread's event loop: a notifier for each
// socket it names and one timer, each handing its event back to it.
class Multi final : public QObject {
public:
    // nullptr when libcurl cannot be loaded.
    static Multi* instance();
    ~Multi() override;

    bool add(CurlTransfer& transfer);
    void remove(CurlTransfer& transfer);
    void forget(CurlTransfer& transfer) { registry_.remove(transfer.id()); }
    quint64 enrol(CurlTransfer& transfer) {
        registry_.insert(++lastId_, &transfer);
        return lastId_;
    }
    int transfers() const { return int(registry_.size()); }
    int sockets() const { return int(watches_.size()); }

private:
    Multi();
    static int onSocket(CURL*, curl_socket_t socket, int what, void* self, void*);
    static int onTimer(CURLM*, long timeout, void* self);
    void watch(curl_socket_t socket, int what);
    void act(curl_socket_t socket, int events);
    void collect();

    CURLM* handle_;
    QTimer timer_;
    std::unordered_map<curl_socket_t, SocketWatch> watches_;
    QHash<quint64, CurlTransfer*> registry_;
    quint64 lastId_ = 0;
};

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
        libcurl->easy_getinfo(easy, CURLINFO_CAINFO, &systemList);
        QFile file(QString::fromLocal8Bit(systemList));
        made = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        for (const QByteArray& authority : extra) made += '\n' + authority;
    }
    madeFor = extra;
    return made;
}

Multi* multiInstance = nullptr;

// Before the application's event dispatcher goes, every transfer ends with
// the handles and sockets it held.
void endTransfers() {
    delete std::exchange(multiInstance, nullptr);
}

Multi* Multi::instance() {
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
    if (!multiInstance) {
        libcurl = Libcurl::load();
        if (!libcurl) return nullptr;
        multiInstance = new Multi;
        qAddPostRoutine(endTransfers);
    }
    return multiInstance;
}

Multi::Multi() : handle_(libcurl->multi_init()) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    libcurl->multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
    libcurl->multi_setopt(handle_, CURLMOPT_SOCKETDATA, this);
    libcurl->multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
    libcurl->multi_setopt(handle_, CURLMOPT_TIMERDATA, this);
}

Multi::~Multi() {
    for (CurlTransfer* transfer : std::as_const(registry_)) transfer->orphan();
    registry_.clear();
    // Its connections close without asking for sockets or timers any more.
    libcurl->multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, nullptr);
    libcurl->multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, nullptr);
    libcurl->multi_cleanup(handle_);
}

bool Multi::add(CurlTransfer& transfer) { return handle_ && libcurl->multi_add_handle(handle_, transfer.easy()) == CURLM_OK; }

void Multi::remove(CurlTransfer& transfer) { libcurl->multi_remove_handle(handle_, transfer.easy()); }

int Multi::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    static_cast<Multi*>(self)->watch(socket, what);
    return 0;
}

int Multi::onTimer(CURLM*, long timeout, void* self) {
    auto* multi = static_cast<Multi*>(self);
    if (timeout < 0) multi->timer_.stop();
    else multi->timer_.start(int(std::min<long>(timeout, std::numeric_limits<int>::max())));
    return 0;
}

void Multi::watch(curl_socket_t socket, int what) {
    if (what == CURL_POLL_REMOVE) {
        const auto found = watches_.find(socket);
        if (found == watches_.end()) return;
        // libcurl may close the socket next, and a new one take its number:
        // the notifiers stop now and go once their own event is over.
        for (std::unique_ptr<QSocketNotifier>* notifier : {&found->second.read, &found->second.write}) {
            if (!*notifier) continue;
            (*notifier)->setEnabled(false);
            notifier->release()->deleteLater();
        }
        watches_.erase(found);
        return;
    }
    SocketWatch& watch = watches_[socket];
    const auto want = [&](std::unique_ptr<QSocketNotifier>& notifier, QSocketNotifier::Type type, int events, bool wanted) {
        if (!notifier && !wanted) return;
        if (!notifier) {
            notifier = std::make_unique<QSocketNotifier>(socket, type);
            connect(notifier.get(), &QSocketNotifier::activated, this, [this, socket, events] { act(socket, events); });
        }
        notifier->setEnabled(wanted);
    };
    want(watch.read, QSocketNotifier::Read, CURL_CSELECT_IN, what & CURL_POLL_IN);
    want(watch.write, QSocketNotifier::Write, CURL_CSELECT_OUT, what & CURL_POLL_OUT);
}

void Multi::act(curl_socket_t socket, int events) {
    int running = 0;
    libcurl->multi_socket_action(handle_, socket, events, &running);
    collect();
}

void Multi::collect() {
    std::vector<quint64> finished;
    int left = 0;
    while (CURLMsg* message = libcurl->multi_info_read(handle_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        const CURLcode result = message->data.result;
        CurlTransfer* transfer = nullptr;
        libcurl->easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        if (!transfer) continue;
        transfer->finish(result);
        finished.push_back(transfer->id());
    }
    // Out of libcurl's calls: an exchange resumed may start or end others,
    // this one's ending included.
    for (const quint64 id : finished)
        if (CurlTransfer* transfer = registry_.value(id)) transfer->resume();
}

CurlTransfer::CurlTransfer(Multi& multi, const QUrl& url, const Request& request, Progress& progress,
                           const ProxyRoute& route)
    : multi_(&multi), progress_(progress), easy_(libcurl->easy_init()), id_(multi.enrol(*this)) {
    if (!easy_) {
        finish(CURLE_FAILED_INIT);
        return;
    }
    libcurl->easy_setopt(easy_, CURLOPT_PRIVATE, this);
    libcurl->easy_setopt(easy_, CURLOPT_URL, url.toEncoded().constData());
    // The desktop's proxy, or none ("" keeps libcurl from the environment's).
    if (route.kind != ProxyRoute::Kind::environment) libcurl->easy_setopt(easy_, CURLOPT_PROXY, route.proxy.constData());
    libcurl->easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    libcurl->easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Larger reads than libcurl's 16 KiB: a MiB over TLS then takes a few
    // turns of the event loop rather than dozens (a third of the time).
    libcurl->easy_setopt(easy_, CURLOPT_BUFFERSIZE, 256L * 1024);
    // A stop does not wait for a name lookup: its thread ends by itself.
    libcurl->easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
    // Whatever libcurl decodes; what it cannot, or a body that is not what
    // its encoding says, ends the transfer as damaged.
    libcurl->easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
    // A declared length past the limit is refused before any of the body is read.
    libcurl->easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(answerLimit));
    // A proxy's own answer to CONNECT is not the server's head.
    libcurl->easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    libcurl->easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
    libcurl->easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    libcurl->easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
    libcurl->easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    libcurl->easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    libcurl->easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
    libcurl->easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    for (const auto& [name, value] : request.headers) headers_ = libcurl->slist_append(headers_, (name + ": " + value).constData());
    if (request.body) {
        upload_ = *request.body;
        // Sent as it is, without waiting for a "100 Continue" first.
        headers_ = libcurl->slist_append(headers_, "Expect:");
        libcurl->easy_setopt(easy_, CURLOPT_POST, 1L);
        libcurl->easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(upload_.size()));
        // Read here and never rewound once read: libcurl sends a request
        // again when a kept connection closes before any answer, and so when
        // the service may well have acted on it.
        libcurl->easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlTransfer::onUpload);
        libcurl->easy_setopt(easy_, CURLOPT_READDATA, this);
        libcurl->easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &CurlTransfer::onSeek);
        libcurl->easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    }
    libcurl->easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    if (url.scheme() == QLatin1String("https")) {
        const QByteArray& trusted = trustedList(easy_);
        if (!trusted.isEmpty()) {
            curl_blob blob{const_cast<char*>(trusted.constData()), size_t(trusted.size()), CURL_BLOB_COPY};
            libcurl->easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
        }
    }
    inMulti_ = multi.add(*this);
    if (!inMulti_) finish(CURLE_FAILED_INIT);
}

CurlTransfer::~CurlTransfer() {
    if (multi_) {
        if (inMulti_) multi_->remove(*this);
        multi_->forget(*this);
    }
    if (easy_) libcurl->easy_cleanup(easy_);
    libcurl->slist_free_all(headers_);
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

void CurlTransfer::stop() {
    if (done_) return;
    finish(CURLE_ABORTED_BY_CALLBACK);
    resume();  // last: the exchange may end this transfer
}

void CurlTransfer::orphan() {
    if (inMulti_) multi_->remove(*this);
    inMulti_ = false;
    multi_ = nullptr;
}

size_t CurlTransfer::onHeader(char* data, size_t size, size_t count, void* self) {
    return static_cast<CurlTransfer*>(self)->header(QByteArrayView(data, qsizetype(size * count)));
}

size_t CurlTransfer::header(QByteArrayView line) {
    headBytes_ += line.size();
    if (line.size() > headLineLimit || headBytes_ > headLimit) {
        overLimit_ = true;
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
        overLimit_ = true;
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
            libcurl->easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
            const qint64 room = std::max({needed, qint64(declared), 2 * qint64(body_.capacity())});
            body_.reserve(qsizetype(std::min(room, answerLimit)));
        }
        body_.append(data, qsizetype(size));
    } catch (const std::bad_alloc&) {
        overLimit_ = true;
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

int CurlTransfer::onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<CurlTransfer*>(self);
    if (downloaded != transfer->downloaded_ || uploaded != transfer->uploadedSeen_) {
        transfer->downloaded_ = downloaded;
        transfer->uploadedSeen_ = uploaded;
        transfer->progress_.moved();
    }
    return 0;
}

// --- Outcomes -----------------------------------------------------------------

Answer failure(QNetworkReply::NetworkError error, const QString& text) {
    Answer answer;
    answer.ending = AnswerEnding::failed;
    answer.error = error;
    answer.errorText = text;
    return answer;
}

Answer ending(AnswerEnding why) {
    Answer answer;
    answer.ending = why;
    return answer;
}

// What the verification of the server's certificate said, as Qt says it.
QString certificateText(long verifyResult) {
    struct Text {
        long code;
        const char* text;
    };
    static constexpr Text texts[] = {
        {X509_V_ERR_CERT_HAS_EXPIRED, QT_TRANSLATE_NOOP("QSslSocket", "The certificate has expired")},
        {X509_V_ERR_CERT_NOT_YET_VALID, QT_TRANSLATE_NOOP("QSslSocket", "The certificate is not yet valid")},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         QT_TRANSLATE_NOOP("QSslSocket", "The certificate is self-signed, and untrusted")},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
         QT_TRANSLATE_NOOP("QSslSocket", "The root certificate of the certificate chain is self-signed, and untrusted")},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, QT_TRANSLATE_NOOP("QSslSocket", "The issuer certificate could not be found")},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         QT_TRANSLATE_NOOP("QSslSocket",
                           "The issuer certificate of a locally looked up certificate could not be found")},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, QT_TRANSLATE_NOOP("QSslSocket", "No certificates could be verified")},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, QT_TRANSLATE_NOOP("QSslSocket", "The signature of the certificate is invalid")},
        {X509_V_ERR_INVALID_CA, QT_TRANSLATE_NOOP("QSslSocket", "One of the CA certificates is invalid")},
        {X509_V_ERR_PATH_LENGTH_EXCEEDED,
         QT_TRANSLATE_NOOP("QSslSocket", "The basicConstraints path length parameter has been exceeded")},
        {X509_V_ERR_INVALID_PURPOSE, QT_TRANSLATE_NOOP("QSslSocket", "The supplied certificate is unsuitable for this purpose")},
        {X509_V_ERR_CERT_UNTRUSTED, QT_TRANSLATE_NOOP("QSslSocket", "The root CA certificate is not trusted for this purpose")},
        {X509_V_ERR_CERT_REJECTED,
         QT_TRANSLATE_NOOP("QSslSocket", "The root CA certificate is marked to reject the specified purpose")},
        // The chain verified; libcurl's own check of the name did not.
        {X509_V_OK,
         QT_TRANSLATE_NOOP("QSslSocket", "The host name did not match any of the valid hosts for this certificate")},
    };
    const auto found = std::find_if(std::begin(texts), std::end(texts), [&](const Text& text) { return text.code == verifyResult; });
    return QCoreApplication::translate("QSslSocket", found == std::end(texts) ? "Unknown error" : found->text);
}

// No connection could be made: told as Qt tells the socket's error.
Answer unreachable(const CurlTransfer& transfer) {
    long error = 0;
    libcurl->easy_getinfo(transfer.easy(), CURLINFO_OS_ERRNO, &error);
    switch (error) {
    case ENETUNREACH:
        return failure(QNetworkReply::UnknownNetworkError, QCoreApplication::translate("QAbstractSocket", "Network unreachable"));
    case EHOSTUNREACH:
        return failure(QNetworkReply::UnknownNetworkError, QCoreApplication::translate("QNativeSocketEngine", "Host unreachable"));
    case ETIMEDOUT:
        return failure(QNetworkReply::TimeoutError, QCoreApplication::translate("QAbstractSocket", "Socket operation timed out"));
    default: break;
    }
    return failure(QNetworkReply::ConnectionRefusedError, QCoreApplication::translate("QHttp", "Connection refused"));
}

// How a transfer of `url` that libcurl ended came out.
Answer outcomeOf(CurlTransfer& transfer, const QUrl& url) {
    if (transfer.overLimit()) return ending(AnswerEnding::tooLarge);
    const CURLcode result = transfer.result();
    switch (result) {
    case CURLE_OK: {
        Answer answer;
        answer.ending = AnswerEnding::answered;
        long status = 0;
        libcurl->easy_getinfo(transfer.easy(), CURLINFO_RESPONSE_CODE, &status);
        answer.status = int(status);
        answer.body = transfer.takeBody();
        return answer;
    }
    // A declared length past the limit, or a head line past libcurl's own.
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_OUT_OF_MEMORY: return ending(AnswerEnding::tooLarge);
    case CURLE_BAD_CONTENT_ENCODING: return ending(AnswerEnding::broken);
    case CURLE_SEND_FAIL_REWIND:
        return failure(QNetworkReply::ContentReSendError, QCoreApplication::translate("QHttp", "Connection closed"));
    case CURLE_COULDNT_RESOLVE_HOST:
        return failure(QNetworkReply::HostNotFoundError, QCoreApplication::translate("QHttp", "Host %1 not found").arg(url.host()));
    case CURLE_COULDNT_RESOLVE_PROXY:
        return failure(QNetworkReply::ProxyNotFoundError, QCoreApplication::translate("QAbstractSocket", "Host not found"));
    case CURLE_COULDNT_CONNECT: return unreachable(transfer);
    case CURLE_OPERATION_TIMEDOUT:
        return failure(QNetworkReply::TimeoutError, QCoreApplication::translate("QAbstractSocket", "Socket operation timed out"));
    case CURLE_PEER_FAILED_VERIFICATION: {
        long verifyResult = X509_V_OK;
        libcurl->easy_getinfo(transfer.easy(), CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        return failure(QNetworkReply::SslHandshakeFailedError,
                       QCoreApplication::translate("QHttp", "SSL handshake failed") + QStringLiteral(": ") +
                           certificateText(verifyResult));
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return failure(QNetworkReply::SslHandshakeFailedError, QCoreApplication::translate("QHttp", "SSL handshake failed"));
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    // What came was not HTTP (the scheme was checked before).
    case CURLE_UNSUPPORTED_PROTOCOL: {
        // The answer began and did not end as its framing said.
        if (transfer.headArrived()) return ending(AnswerEnding::broken);
        long proxyStatus = 0;
        libcurl->easy_getinfo(transfer.easy(), CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
        if (proxyStatus == 407)
            return failure(QNetworkReply::ProxyAuthenticationRequiredError,
                           QCoreApplication::translate("QHttp", "Proxy requires authentication"));
        if (proxyStatus != 0 && proxyStatus / 100 != 2)
            return failure(QNetworkReply::ProxyConnectionRefusedError, QCoreApplication::translate("QHttp", "Connection refused"));
        return failure(QNetworkReply::RemoteHostClosedError, QCoreApplication::translate("QHttp", "Connection closed"));
    }
    default: break;
    }
    return failure(QNetworkReply::UnknownNetworkError, QCoreApplication::translate("QNativeSocketEngine", "Network error"));
}

struct Finished {
    CurlTransfer& transfer;
    bool await_ready() const noexcept { return transfer.done(); }
    void await_suspend(std::coroutine_handle<> exchange) noexcept { transfer.await(exchange); }
    void await_resume() const noexcept {}
};

// Shared by an exchange and its deadlines and owner, which may end it.
struct Run {
    Progress progress;
    CurlTransfer* current = nullptr;
    DesktopProxyLookup* lookup = nullptr;
    std::optional<Answer> stopped;

    void stop(Answer why) {
        if (stopped) return;
        stopped = std::move(why);
        // Last: either resumes the exchange.
        if (current) current->stop();
        else if (lookup) lookup->stop();
    }
};

// Waits out the idle deadline, again for what is left of it whenever bytes moved meanwhile.
void watchIdle(const std::shared_ptr<Run>& run, const QObject* scope, milliseconds idle, milliseconds wait) {
    run->progress.clock->singleShot(wait, scope, [run, scope, idle] {
        const auto quiet = std::chrono::duration_cast<milliseconds>(run->progress.clock->monotonic() - run->progress.lastMove);
        if (quiet >= idle) return run->stop(ending(AnswerEnding::timedOut));
        watchIdle(run, scope, idle, idle - quiet);
    });
}

}  // namespace

QCoro::Task<Answer> exchange(Request request, Deadlines deadlines, Clock& clock, const QObject* owner) {
    const QString scheme = request.url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        co_return failure(QNetworkReply::ProtocolUnknownError,
                          QCoreApplication::translate("QNetworkReply", "Protocol \"%1\" is unknown").arg(scheme));
    Multi* multi = Multi::instance();
    if (!multi) co_return failure(QNetworkReply::UnknownNetworkError, QCoreApplication::translate("QNativeSocketEngine", "Network error"));
    const auto run = std::make_shared<Run>();
    run->progress.clock = &clock;
    run->progress.lastMove = clock.monotonic();
    // The context of every deadline and of the owner's watch, which go with it.
    const QObject scope;
    if (owner) {
        QObject::connect(owner, &QObject::destroyed, &scope, [run] {
            run->stop(failure(QNetworkReply::OperationCanceledError,
                              QCoreApplication::translate("QNetworkReplyHttpImpl", "Operation canceled")));
        });
    }
    if (deadlines.head > milliseconds(0)) {
        clock.singleShot(deadlines.head, &scope, [run] {
            if (!run->progress.headArrived) run->stop(ending(AnswerEnding::timedOut));
        });
    }
    if (deadlines.whole > milliseconds(0))
        clock.singleShot(deadlines.whole, &scope, [run] { run->stop(ending(AnswerEnding::timedOut)); });
    if (deadlines.idle > milliseconds(0)) watchIdle(run, &scope, deadlines.idle, deadlines.idle);

    RedirectRule rule(request.body ? RedirectRule::Kind::onceOnly : RedirectRule::Kind::noLessSafe, request.url);
    QUrl url = request.url;
    for (;;) {
        run->progress.headArrived = false;
        // The desktop's proxy for this URL, asked off this thread within the deadlines.
        DesktopProxyLookup lookup(url);
        run->lookup = &lookup;
        const ProxyRoute route = co_await lookup.route();
        run->lookup = nullptr;
        if (run->stopped) co_return *run->stopped;
        CurlTransfer transfer(*multi, url, request, run->progress, route);
        run->current = &transfer;
        co_await Finished{transfer};
        run->current = nullptr;
        if (run->stopped) co_return *run->stopped;
        Answer answer = outcomeOf(transfer, url);
        if (answer.ending != AnswerEnding::answered || !RedirectRule::isRedirect(answer.status) || transfer.location().isEmpty())
            co_return answer;
        const QUrl target = url.resolved(QUrl::fromEncoded(transfer.location()));
        if (const auto refused = rule.judge(answer.status, target)) {
            if (refused->reason == RefusedRedirect::Reason::methodChange) {
                answer.refused = refused;
                co_return answer;
            }
            Answer ended = failure(refused->networkError(), refused->text());
            ended.refused = refused;
            co_return ended;
        }
        url = target;
    }
}

void setExtraAuthorities(const QList<QByteArray>& pem) {
    const QMutexLocker lock(&authoritiesMutex);
    authoritiesTrusted = pem;
}

QList<QByteArray> extraAuthorities() {
    const QMutexLocker lock(&authoritiesMutex);
    return authoritiesTrusted;
}

int transfersUnderWay() { return multiInstance ? multiInstance->transfers() : 0; }

int socketsWatched() { return multiInstance ? multiInstance->sockets() : 0; }

}  // namespace platform::network
