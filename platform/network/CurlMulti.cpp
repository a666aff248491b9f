#include "platform/network/CurlMulti.h"

#include "platform/network/Curl.h"
#include "platform/network/CurlTransfer.h"
#include "platform/network/Descriptors.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace platform::network {
namespace {

CurlMulti* multiInstance = nullptr;

// Before the application's event dispatcher goes, every transfer ends with
// the handles and sockets it held.
void endCurlTransfers() {
    delete std::exchange(multiInstance, nullptr);
}

}  // namespace

CurlMulti* CurlMulti::instance() {
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
    if (!multiInstance) {
        if (curl::lacking()) return nullptr;
        multiInstance = new CurlMulti;
        qAddPostRoutine(endCurlTransfers);
    }
    return multiInstance;
}

CurlMulti* CurlMulti::existing() { return multiInstance; }

CurlMulti::CurlMulti() {
    // libcurl makes a socket pair to wake its own polls with, without
    // close-on-exec and with no option to ask for it: what the multi handle
    // opened is given the flag here.
    const std::set<int> before = openDescriptors();
    handle_ = curl_multi_init();
    closeOnExecSince(before);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    curl::set<CURLMOPT_SOCKETFUNCTION>(handle_, &CurlMulti::onSocket);
    curl::set<CURLMOPT_SOCKETDATA>(handle_, static_cast<void*>(this));
    curl::set<CURLMOPT_TIMERFUNCTION>(handle_, &CurlMulti::onTimer);
    curl::set<CURLMOPT_TIMERDATA>(handle_, static_cast<void*>(this));
}

CurlMulti::~CurlMulti() {
    for (CurlTransfer* transfer : std::as_const(registry_)) transfer->orphan();
    registry_.clear();
    // Its connections close without asking for sockets or timers any more.
    curl::set<CURLMOPT_SOCKETFUNCTION>(handle_, nullptr);
    curl::set<CURLMOPT_TIMERFUNCTION>(handle_, nullptr);
    curl_multi_cleanup(handle_);
}

bool CurlMulti::add(CurlTransfer& transfer) { return handle_ && curl_multi_add_handle(handle_, transfer.easy()) == CURLM_OK; }

void CurlMulti::remove(CurlTransfer& transfer) { curl_multi_remove_handle(handle_, transfer.easy()); }

int CurlMulti::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    static_cast<CurlMulti*>(self)->watch(socket, what);
    return 0;
}

int CurlMulti::onTimer(CURLM*, long timeout, void* self) {
    auto* multi = static_cast<CurlMulti*>(self);
    if (timeout < 0) multi->timer_.stop();
    else multi->timer_.start(int(std::min<long>(timeout, std::numeric_limits<int>::max())));
    return 0;
}

void CurlMulti::watch(curl_socket_t socket, int what) {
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
    // Also libcurl's own, such as its name lookup's wake-up pair, opened
    // without close-on-exec: the end it watches gets it here.
    if (!watches_.contains(socket)) ::fcntl(socket, F_SETFD, ::fcntl(socket, F_GETFD) | FD_CLOEXEC);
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

void CurlMulti::act(curl_socket_t socket, int events) {
    int running = 0;
    ++call_;
    inCall_ = true;
    curl_multi_socket_action(handle_, socket, events, &running);
    inCall_ = false;
    collect();
}

void CurlMulti::collect() {
    std::vector<quint64> finished;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(handle_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        const CURLcode result = message->data.result;
        CurlTransfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        if (!transfer) continue;
        transfer->finish(result);
        finished.push_back(transfer->id());
    }
    // Out of libcurl's calls: an exchange resumed may start or end others,
    // this one's ending included.
    for (const quint64 id : finished)
        if (CurlTransfer* transfer = registry_.value(id)) transfer->resume();
}

}  // namespace platform::network
