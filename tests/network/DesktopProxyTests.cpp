// The desktop's own proxy settings, as GNOME keeps them and libproxy reads
// them: a proxy named by hand or by a PAC file carries the exchange, the
// environment's variables win where set, a loopback host is never proxied,
// and a PAC file that never comes holds neither the deadline nor the main
// thread. Each exchange runs in a probe process of its own, with a session
// bus and settings of its own; proxies and servers run in their own too.
#include "platform/network/DesktopProxy.h"
#include "tests/fakes/PortServer.h"
#include "tests/fakes/legacy-soap/TlsFrontend.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

namespace {

using namespace std::chrono_literals;
using platform::network::ProxyRoute;
using Kind = ProxyRoute::Kind;
using testsupport::spinUntil;

TEST(DesktopProxyAnswer, TheFirstOneLibcurlTakesIsUsed) {
    const struct {
        QList<QByteArray> answers;
        ProxyRoute route;
    } cases[] = {
        {{"direct://"}, {Kind::direct, {}}},
        {{}, {Kind::direct, {}}},
        {{"http://proxy.example:3128"}, {Kind::through, "http://proxy.example:3128"}},
        {{"http://user:secret@proxy.example:3128"}, {Kind::through, "http://user:secret@proxy.example:3128"}},
        {{"https://proxy.example:443"}, {Kind::through, "https://proxy.example:443"}},
        {{"socks5://proxy.example:1080"}, {Kind::through, "socks5://proxy.example:1080"}},
        {{"socks4://proxy.example:1080"}, {Kind::through, "socks4://proxy.example:1080"}},
        // A SOCKS proxy of no named version is asked for the names too.
        {{"socks://proxy.example:1080"}, {Kind::through, "socks5h://proxy.example:1080"}},
        // A PAC file's fallbacks: the first one libcurl can use.
        {{"ftp://proxy.example:21", "http://second.example:8080", "direct://"}, {Kind::through, "http://second.example:8080"}},
        {{"http://", "direct://"}, {Kind::direct, {}}},
        {{"direct://", "http://proxy.example:3128"}, {Kind::direct, {}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::network::routeFromDesktop(c.answers), c.route) << c.answers.join(' ').constData();
}

TEST(NoProxyList, NamesHostsAsLibcurlReadsIt) {
    const struct {
        const char* host;
        const char* list;
        bool named;
    } cases[] = {
        {"service.example", "service.example", true},
        {"api.service.example", "service.example", true},
        {"api.service.example", ".service.example", true},
        {"SERVICE.example", "other.example, service.example", true},
        {"badservice.example", "service.example", false},
        {"service.example", "api.service.example", false},
        {"service.example", "*", true},
        {"service.example", "", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "1.2.3", false},
        {"2001:db8::1", "[2001:db8::1]", true},
        {"2001:db8::1", "2001:db8::/32", true},
        {"service.example", "a.example service.example", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::network::noProxyNames(QString::fromLatin1(c.host), c.list), c.named) << c.host << " in " << c.list;
}

TEST(GnomeSession, LibproxyIsToldOfOneItWouldMiss) {
    const struct {
        const char* currentDesktop;
        const char* desktopSession;
        bool sessionIdSet;
        bool told;
    } cases[] = {
        {"GNOME", "gnome-xorg", false, true},
        {"ubuntu:GNOME", "ubuntu", false, true},
        {"GNOME", "gnome", false, false},  // libproxy sees these itself
        {"GNOME", "gnome-wayland", false, false},
        {"GNOME", "gnome-xorg", true, false},
        {"KDE", "plasma", false, false},
        {"", "", false, false},
        {"X-GNOME-Flashback:GNOMEish", "x", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::network::libproxyMissesGnome(c.currentDesktop, c.desktopSession, c.sessionIdSet), c.told)
            << c.currentDesktop << ' ' << c.desktopSession;
}

constexpr char serviceName[] = "service.korvalith.test";

// A proxy in a process of its own that reaches the service's name at 127.0.0.1.
class NamingProxy : public fakes::PortServer {
public:
    NamingProxy()
        : fakes::PortServer(QStringLiteral(KORVALITH_CONNECT_PROXY), {QString::fromLatin1(serviceName) + "=127.0.0.1"}) {}
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }
    int relayed() { return int(said().count("relayed ")); }
};

struct Probed {
    bool ended = false;  // with all its lines
    QString said;
    QString ending;       // "answered 200 through", "timedOut"...
    qint64 tookMs = -1;   // the exchange, measured in the probe
    qint64 gapMs = -1;    // the probe's main thread's longest pause meanwhile
    bool loaded = false;  // libproxy
    qint64 exitMs = -1;   // from its last line to its end
    QString childFds;     // what a child it started after the exchange held past 0, 1 and 2
};

// A GNOME session of the test's own: its settings in dconf under a folder of
// its own, on a session bus of its own, read by libproxy in the probe.
class DesktopProxy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        environment_ = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "GSETTINGS_BACKEND", "GNOME_DESKTOP_SESSION_ID"})
            environment_.remove(QString::fromLatin1(name));
        ASSERT_TRUE(QDir(home_.path()).mkpath(QStringLiteral("config")));
        ASSERT_TRUE(QDir(home_.path()).mkpath(QStringLiteral("run")));
        QFile::setPermissions(home_.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral("config")));
        environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.filePath(QStringLiteral("run")));
        // libproxy follows GNOME's settings in a GNOME session.
        environment_.insert(QStringLiteral("DESKTOP_SESSION"), QStringLiteral("gnome"));
        const QString failure = bus_.start(testsupport::PrivateSessionBus::Activation::standard, environment_);
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        environment_ = bus_.on(environment_);

        QObject::connect(&backend_, &QTcpServer::newConnection, &backend_, [this] {
            while (QTcpSocket* socket = backend_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    if (!socket->readAll().contains("\r\n\r\n")) return;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nthrough");
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        ASSERT_TRUE(backend_.listen(QHostAddress::LocalHost));
        ASSERT_TRUE(tls_.listen(backend_.serverPort(), QStringLiteral("DNS:%1, IP:127.0.0.1").arg(serviceName)));
        authorityFile_ = home_.filePath(QStringLiteral("ca.pem"));
        testsupport::writeAll(authorityFile_, tls_.authorityCertificate().toPem());
    }

    QString service() const { return QStringLiteral("https://%1:%2/").arg(serviceName).arg(tls_.port()); }
    QString loopbackService() const { return QStringLiteral("https://127.0.0.1:%1/").arg(tls_.port()); }

    void set(const QString& schema, const QString& key, const QString& value) {
        const auto run = testsupport::runTool(QStringLiteral("gsettings"), {QStringLiteral("set"), schema, key, value}, environment_);
        ASSERT_EQ(run.exitCode, 0) << "gsettings set " << schema.toStdString() << ' ' << key.toStdString() << ": "
                                   << run.output.toStdString();
    }

    // A proxy named by hand for https, none kept out (GNOME keeps loopback hosts out by default).
    void manualHttps(int port) {
        set(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"), QStringLiteral("manual"));
        set(QStringLiteral("org.gnome.system.proxy.https"), QStringLiteral("host"), QStringLiteral("127.0.0.1"));
        set(QStringLiteral("org.gnome.system.proxy.https"), QStringLiteral("port"), QString::number(port));
        set(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("ignore-hosts"), QStringLiteral("@as []"));
    }

    // What libproxy's own tool answers for `url`, once it answers `expected`
    // (the settings reach dconf's readers a moment after gsettings ends).
    QString libproxySays(const QString& url, const QString& expected) {
        QString said;
        spinUntil([&] {
            said = testsupport::runTool(QStringLiteral("proxy"), {url}, environment_).output.trimmed();
            return said == expected;
        }, 20s);
        return said;
    }

    Probed probe(const QString& url, std::chrono::milliseconds head, std::chrono::milliseconds whole,
                 const QProcessEnvironment& extra = {}) {
        QProcessEnvironment environment = environment_;
        for (const QString& name : extra.keys()) environment.insert(name, extra.value(name));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(KORVALITH_PROXY_PROBE),
                      {url, authorityFile_, QString::number(head.count()), QString::number(whole.count())});
        Probed probed;
        QByteArray said;
        QElapsedTimer sinceLast;
        // The TLS front and the backend answer on this thread's event loop.
        spinUntil([&] {
            said += process.readAll();
            if (!sinceLast.isValid() && said.contains("\nchild-fds")) sinceLast.start();
            return process.state() == QProcess::NotRunning;
        }, 120s);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
        said += process.readAll();
        if (sinceLast.isValid()) probed.exitMs = sinceLast.elapsed();
        probed.said = QString::fromUtf8(said);
        const auto line = [&](const QString& pattern) {
            return QRegularExpression(QStringLiteral("^") + pattern + QStringLiteral("$"), QRegularExpression::MultilineOption)
                .match(probed.said);
        };
        const auto took = line(QStringLiteral("took (\\d+)"));
        const auto gap = line(QStringLiteral("longest-gap (\\d+)"));
        const auto loaded = line(QStringLiteral("libproxy (loaded|unloaded)"));
        const auto childFds = line(QStringLiteral("child-fds(.*)"));
        probed.ended = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 && took.hasMatch() &&
                       gap.hasMatch() && loaded.hasMatch() && childFds.hasMatch();
        probed.ending = probed.said.section(u'\n', 0, 0);
        probed.tookMs = took.captured(1).toLongLong();
        probed.gapMs = gap.captured(1).toLongLong();
        probed.loaded = loaded.captured(1) == QLatin1String("loaded");
        probed.childFds = childFds.captured(1);
        return probed;
    }

    QTemporaryDir home_;
    QProcessEnvironment environment_;
    testsupport::PrivateSessionBus bus_;
    QTcpServer backend_;
    fakes::TlsFrontend tls_;
    QString authorityFile_;
};

TEST_F(DesktopProxy, AProxyNamedByHandCarriesTheExchange) {
    NamingProxy proxy;
    ASSERT_TRUE(proxy.port());
    manualHttps(proxy.port());
    ASSERT_EQ(libproxySays(service(), proxy.url()), proxy.url());

    const Probed probed = probe(service(), 20s, 60s);

    ASSERT_TRUE(probed.ended) << probed.said.toStdString();
    EXPECT_EQ(probed.ending, QStringLiteral("answered 200 through"));
    EXPECT_TRUE(spinUntil([&] { return proxy.said().contains(QByteArray("relayed CONNECT ") + serviceName); }))
        << proxy.said().constData();
    EXPECT_TRUE(probed.loaded);
    // libproxy's pipes to its settings helper stay with the agent.
    EXPECT_FALSE(probed.childFds.contains(QLatin1String("pipe:"))) << probed.childFds.toStdString();
}

// GNOME on Xorg, whose session libproxy does not know by its name.
TEST_F(DesktopProxy, GnomeOnXorgIsFollowedToo) {
    NamingProxy proxy;
    ASSERT_TRUE(proxy.port());
    manualHttps(proxy.port());
    ASSERT_EQ(libproxySays(service(), proxy.url()), proxy.url());
    QProcessEnvironment xorg;
    xorg.insert(QStringLiteral("DESKTOP_SESSION"), QStringLiteral("gnome-xorg"));
    xorg.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));

    const Probed probed = probe(service(), 20s, 60s, xorg);

    ASSERT_TRUE(probed.ended) << probed.said.toStdString();
    EXPECT_EQ(probed.ending, QStringLiteral("answered 200 through"));
    EXPECT_TRUE(spinUntil([&] { return proxy.relayed() == 1; })) << proxy.said().constData();
}

TEST_F(DesktopProxy, APacFileServedOverHttpNamesTheProxy) {
    NamingProxy proxy;
    ASSERT_TRUE(proxy.port());
    const QString pacFile = home_.filePath(QStringLiteral("proxy.pac"));
    testsupport::writeAll(pacFile, QStringLiteral("function FindProxyForURL(url, host) {\n"
                                                  "  if (dnsDomainIs(host, \".korvalith.test\")) return \"PROXY 127.0.0.1:%1; DIRECT\";\n"
                                                  "  return \"DIRECT\";\n"
                                                  "}\n")
                                       .arg(proxy.port())
                                       .toUtf8());
    // The hostile server answers a GET of "good" with the file, and nothing else of it is used here.
    fakes::PortServer pacServer(QStringLiteral(KORVALITH_HOSTILE_SERVER), {QStringLiteral("--good-body"), pacFile});
    ASSERT_TRUE(pacServer.port());
    set(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"), QStringLiteral("auto"));
    set(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("autoconfig-url"),
        QStringLiteral("http://127.0.0.1:%1/good").arg(pacServer.port()));
    ASSERT_EQ(libproxySays(service(), proxy.url() + " direct://"), proxy.url() + " direct://");

    const Probed probed = probe(service(), 20s, 60s);

    ASSERT_TRUE(probed.ended) << probed.said.toStdString();
    EXPECT_EQ(probed.ending, QStringLiteral("answered 200 through"));
    EXPECT_TRUE(spinUntil([&] { return proxy.said().contains(QByteArray("relayed CONNECT ") + serviceName); }))
        << proxy.said().constData();
}

// https_proxy names another proxy than the desktop does: the environment's wins.
TEST_F(DesktopProxy, TheEnvironmentsProxyWinsWhereSet) {
    NamingProxy desktops;
    NamingProxy environments;
    ASSERT_TRUE(desktops.port() && environments.port());
    manualHttps(desktops.port());
    ASSERT_EQ(libproxySays(service(), desktops.url()), desktops.url());
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("https_proxy"), environments.url());

    const Probed probed = probe(service(), 20s, 60s, extra);

    ASSERT_TRUE(probed.ended) << probed.said.toStdString();
    EXPECT_EQ(probed.ending, QStringLiteral("answered 200 through"));
    EXPECT_TRUE(spinUntil([&] { return environments.relayed() == 1; })) << environments.said().constData();
    EXPECT_EQ(desktops.relayed(), 0);
    // Nothing of the desktop was needed.
    EXPECT_FALSE(probed.loaded);
}

// Even where the desktop would send it to its proxy; and libproxy is not
// even loaded for it.
TEST_F(DesktopProxy, ALoopbackHostIsNeverProxiedNorAsked) {
    NamingProxy proxy;
    ASSERT_TRUE(proxy.port());
    manualHttps(proxy.port());
    ASSERT_EQ(libproxySays(loopbackService(), proxy.url()), proxy.url());

    const Probed probed = probe(loopbackService(), 20s, 60s);

    ASSERT_TRUE(probed.ended) << probed.said.toStdString();
    EXPECT_EQ(probed.ending, QStringLiteral("answered 200 through"));
    EXPECT_EQ(proxy.relayed(), 0);
    EXPECT_FALSE(probed.loaded);
}

// libproxy waits some 30 s for a PAC file whose server never answers: the
// exchange ends at its head deadline all the same, the probe's main thread
// turns meanwhile, and the probe ends at once after, its worker still waiting.
TEST_F(DesktopProxy, APacFileThatNeverComesHoldsNeitherTheDeadlineNorTheMainThread) {
    QTcpServer silent;  // takes connections, reads nothing, answers nothing
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    set(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"), QStringLiteral("auto"));
    set(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("autoconfig-url"),
        QStringLiteral("http://127.0.0.1:%1/proxy.pac").arg(silent.serverPort()));
    constexpr auto head = 3s;

    const Probed probed = probe(service(), head, 60s);

    ASSERT_TRUE(probed.ended) << probed.said.toStdString();
    EXPECT_EQ(probed.ending, QStringLiteral("timedOut"));
    // Qt's coarse timers may fire 5 % early.
    EXPECT_GE(probed.tookMs, 2800);
    EXPECT_LT(probed.tookMs, 3000 + 2000);
    EXPECT_LT(probed.gapMs, 1000);
    EXPECT_TRUE(probed.loaded);
    // Well before libproxy gives up on the PAC file.
    EXPECT_LT(probed.exitMs, 10000);
}

// The answer's limits hold behind a proxy the desktop names (here for plain http).
TEST_F(DesktopProxy, TheBoundsHoldBehindTheDesktopsProxy) {
    NamingProxy proxy;
    fakes::PortServer hostile(QStringLiteral(KORVALITH_HOSTILE_SERVER), {});
    ASSERT_TRUE(proxy.port() && hostile.port());
    set(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"), QStringLiteral("manual"));
    set(QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    set(QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("port"), QString::number(proxy.port()));
    const QString url = QStringLiteral("http://%1:%2/chunked-1m").arg(serviceName).arg(hostile.port());
    ASSERT_EQ(libproxySays(url, proxy.url()), proxy.url());

    const Probed probed = probe(url, 20s, 60s);

    ASSERT_TRUE(probed.ended) << probed.said.toStdString();
    EXPECT_EQ(probed.ending, QStringLiteral("tooLarge"));
    EXPECT_TRUE(spinUntil([&] { return proxy.relayed() == 1; })) << proxy.said().constData();
}

}  // namespace
