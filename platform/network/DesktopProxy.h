#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <coroutine>
#include <memory>
#include <optional>

namespace platform::network {

// How a transfer reaches its server.
struct ProxyRoute {
    enum class Kind {
        environment,  // as libcurl reads http_proxy, https_proxy, all_proxy and no_proxy
        direct,       // no proxy, whatever the environment says
        through,      // the proxy in `proxy`
    };
    Kind kind = Kind::environment;
    QByteArray proxy;  // "http://host:port", "socks5h://host:port"... as libcurl takes it

    friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

// What is decided without the desktop's settings: the environment's proxy
// variables where any is set, no proxy for a loopback host or one no_proxy
// names. nullopt: the desktop is asked.
std::optional<ProxyRoute> routeWithoutDesktop(const QUrl& url);

// The first of libproxy's answers ("direct://", "http://host:port",
// "socks://host:port"...) that libcurl can use; none: direct.
ProxyRoute routeFromDesktop(const QList<QByteArray>& answers);

// 127.0.0.0/8, ::1, localhost and names under it: this machine, which no
// proxy reaches the way the agent means (a bearer token would cross it in clear).
bool isLoopbackHost(const QString& host);

// Whether `host` is in a no_proxy list as libcurl reads one: names by their
// domain, addresses and address ranges ("10.0.0.0/8"), "*" for all.
bool noProxyNames(const QString& host, const QByteArray& list);

namespace desktopproxy {
struct Asked;
}

// The route of a transfer to `url`, awaited on the main thread. Unless the
// environment or the host decides, the desktop's settings are asked through
// libproxy on a worker thread of its own, which may block for as long as a
// PAC file takes to fetch and run: stop() ends the wait at once, and the
// worker's late answer is dropped. libproxy is loaded at the first question.
class DesktopProxyLookup {
public:
    explicit DesktopProxyLookup(QUrl url) : url_(std::move(url)) {}
    ~DesktopProxyLookup();
    DesktopProxyLookup(const DesktopProxyLookup&) = delete;
    DesktopProxyLookup& operator=(const DesktopProxyLookup&) = delete;

    // co_await lookup.route(). After a stop: direct (the exchange that
    // stopped it uses none).
    struct Awaiter {
        DesktopProxyLookup& lookup;
        bool await_ready() { return lookup.decide(); }
        void await_suspend(std::coroutine_handle<> waiting) { lookup.wait(waiting); }
        ProxyRoute await_resume() { return lookup.result(); }
    };
    Awaiter route() { return Awaiter{*this}; }

    // Ends the wait now and resumes the waiting exchange: nothing of this
    // lookup is used after.
    void stop();

private:
    bool decide();
    void wait(std::coroutine_handle<> waiting);
    ProxyRoute result();

    QUrl url_;
    std::optional<ProxyRoute> decided_;
    std::shared_ptr<desktopproxy::Asked> asked_;
};

// libproxy follows GNOME's settings only where DESKTOP_SESSION is "gnome" or
// "gnome-wayland", or GNOME_DESKTOP_SESSION_ID is set: not in GNOME on Xorg
// ("gnome-xorg") nor in a distribution's own GNOME session ("ubuntu"). Where
// XDG_CURRENT_DESKTOP names GNOME, this sets GNOME_DESKTOP_SESSION_ID as GNOME
// itself once did. At the start, before any thread: it changes the environment.
void tellLibproxyOfGnome();
// Whether it would, for these values of the three variables.
bool libproxyMissesGnome(const QByteArray& currentDesktop, const QByteArray& desktopSession, bool sessionIdSet);

// Questions the worker has not answered yet, and whether libproxy was loaded.
int desktopProxyQuestionsOpen();
bool desktopProxyLoaded();

}  // namespace platform::network
