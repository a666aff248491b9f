#include "platform/network/DesktopProxy.h"

#include "platform/network/Descriptors.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QObject>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <proxy.h>
#include <set>
#include <thread>

namespace platform::network {

namespace desktopproxy {

// One question to the worker, shared by the lookup that waits for it and the
// worker, either of which may go first.
struct Asked {
    QByteArray url;
    std::atomic<bool> dropped{false};  // nobody waits for the answer any more
    QList<QByteArray> answers;         // the worker's, before it is delivered
    // Main thread only.
    bool delivered = false;
    std::coroutine_handle<> waiting;
};

namespace {

class Worker {
public:
    // Never destroyed: its thread may still be inside libproxy when the
    // process ends, and is never waited for.
    static Worker& instance() {
        static Worker* worker = new Worker;
        return *worker;
    }

    void ask(const std::shared_ptr<Asked>& asked) {
        Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
        std::lock_guard lock(mutex_);
        // Questions given up while the worker was still busy with an earlier one.
        const auto kept = std::remove_if(queue_.begin(), queue_.end(), [](const auto& queued) { return bool(queued->dropped); });
        open_ -= int(queue_.end() - kept);
        queue_.erase(kept, queue_.end());
        if (!mailbox_) {
            // Where answers come back to the main thread; it goes with the application.
            mailbox_ = new QObject;
            qAddPostRoutine([] { Worker::instance().closeMailbox(); });
        }
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        queue_.push_back(asked);
        ++open_;
        wake_.notify_one();
    }

    int open() const { return open_; }
    bool loaded() const { return loaded_; }

private:
    void closeMailbox() {
        std::lock_guard lock(mutex_);
        delete std::exchange(mailbox_, nullptr);
    }

    void run() {
        pxProxyFactory* factory = nullptr;
        for (;;) {
            std::shared_ptr<Asked> asked;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                asked = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!asked->dropped) {
                const std::set<int> before = openDescriptors();
                // Made once and never freed: the helper it starts follows the settings as
                // they change, and JavaScriptCore crashes in its end once a PAC file ran.
                if (!factory) factory = px_proxy_factory_new();
                loaded_ = true;
                if (char** proxies = factory ? px_proxy_factory_get_proxies(factory, asked->url.constData()) : nullptr) {
                    for (char** proxy = proxies; *proxy; ++proxy) asked->answers.append(QByteArray(*proxy));
                    px_proxy_factory_free_proxies(proxies);
                }
                closeOnExecSince(before);
            }
            std::lock_guard lock(mutex_);
            --open_;
            if (mailbox_ && !asked->dropped) QMetaObject::invokeMethod(mailbox_, [asked] { deliver(asked); }, Qt::QueuedConnection);
        }
    }

    static void deliver(const std::shared_ptr<Asked>& asked) {
        asked->delivered = true;
        if (const auto waiting = std::exchange(asked->waiting, {})) waiting.resume();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Asked>> queue_;
    QObject* mailbox_ = nullptr;
    bool started_ = false;
    std::atomic<int> open_{0};
    std::atomic<bool> loaded_{false};
};

}  // namespace
}  // namespace desktopproxy

bool isLoopbackHost(const QString& host) {
    QString name = host;
    if (name.endsWith(u'.')) name.chop(1);
    if (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
        name.endsWith(QLatin1String(".localhost"), Qt::CaseInsensitive))
        return true;
    const QHostAddress address(name);
    return !address.isNull() && address.isLoopback();
}

bool noProxyNames(const QString& host, const QByteArray& list) {
    const QString name = host.toLower();
    const QHostAddress address(name);
    const QStringList entries = QString::fromLatin1(list).split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (QString entry : entries) {
        if (entry == QLatin1String("*")) return true;
        entry = entry.toLower();
        if (entry.startsWith(u'[') && entry.endsWith(u']')) entry = entry.mid(1, entry.size() - 2);
        if (!address.isNull()) {
            const auto range = QHostAddress::parseSubnet(entry);
            if (entry.contains(u'/') && !range.first.isNull() && address.isInSubnet(range)) return true;
            if (QHostAddress(entry) == address) return true;
            continue;
        }
        if (entry.startsWith(u'.')) entry.remove(0, 1);
        if (entry.isEmpty()) continue;
        if (name == entry || name.endsWith(u'.' + entry)) return true;
    }
    return false;
}

std::optional<ProxyRoute> routeWithoutDesktop(const QUrl& url) {
    // Variables libcurl reads a proxy from (never HTTP_PROXY): where any is
    // set, even empty, the environment is the configuration.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (qEnvironmentVariableIsSet(name)) return ProxyRoute{ProxyRoute::Kind::environment, {}};
    const QString host = url.host();
    if (isLoopbackHost(host)) return ProxyRoute{ProxyRoute::Kind::direct, {}};
    const QByteArray noProxy = qEnvironmentVariableIsSet("no_proxy") ? qgetenv("no_proxy") : qgetenv("NO_PROXY");
    if (noProxyNames(host, noProxy)) return ProxyRoute{ProxyRoute::Kind::direct, {}};
    return std::nullopt;
}

ProxyRoute routeFromDesktop(const QList<QByteArray>& answers) {
    for (const QByteArray& answer : answers) {
        const qsizetype schemeEnd = answer.indexOf("://");
        if (schemeEnd <= 0) continue;
        const QByteArray scheme = answer.first(schemeEnd).toLower();
        if (scheme == "direct") return ProxyRoute{ProxyRoute::Kind::direct, {}};
        if (answer.size() == schemeEnd + 3) continue;
        // A SOCKS proxy of unnamed version: version 5, which also asks it
        // for the names a network without a way out may not resolve here.
        if (scheme == "socks") return ProxyRoute{ProxyRoute::Kind::through, "socks5h" + answer.sliced(schemeEnd)};
        for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
            if (scheme == known) return ProxyRoute{ProxyRoute::Kind::through, answer};
    }
    return ProxyRoute{ProxyRoute::Kind::direct, {}};
}

DesktopProxyLookup::~DesktopProxyLookup() {
    if (asked_) {
        asked_->dropped = true;
        asked_->waiting = {};
    }
}

bool DesktopProxyLookup::decide() {
    decided_ = routeWithoutDesktop(url_);
    if (decided_) return true;
    asked_ = std::make_shared<desktopproxy::Asked>();
    asked_->url = url_.toEncoded();
    desktopproxy::Worker::instance().ask(asked_);
    return false;
}

void DesktopProxyLookup::wait(std::coroutine_handle<> waiting) { asked_->waiting = waiting; }

ProxyRoute DesktopProxyLookup::result() {
    if (decided_) return *decided_;
    if (!asked_ || !asked_->delivered) return ProxyRoute{ProxyRoute::Kind::direct, {}};
    return routeFromDesktop(asked_->answers);
}

void DesktopProxyLookup::stop() {
    if (!asked_ || !asked_->waiting) return;
    asked_->dropped = true;
    std::exchange(asked_->waiting, {}).resume();
}

bool libproxyMissesGnome(const QByteArray& currentDesktop, const QByteArray& desktopSession, bool sessionIdSet) {
    if (sessionIdSet || desktopSession == "gnome" || desktopSession == "gnome-wayland") return false;
    const QList<QByteArray> desktops = currentDesktop.toLower().split(':');
    return desktops.contains("gnome");
}

void tellLibproxyOfGnome() {
    if (libproxyMissesGnome(qgetenv("XDG_CURRENT_DESKTOP"), qgetenv("DESKTOP_SESSION"),
                            qEnvironmentVariableIsSet("GNOME_DESKTOP_SESSION_ID")))
        qputenv("GNOME_DESKTOP_SESSION_ID", "this-is-deprecated");
}

int desktopProxyQuestionsOpen() { return desktopproxy::Worker::instance().open(); }

bool desktopProxyLoaded() { return desktopproxy::Worker::instance().loaded(); }

}  // namespace platform::network
