// What of the transport reaches past its own exchange: the main thread while
// a proxy sends without end, the descriptors a program started next holds,
// which requests a proxy is given, which redirects leave HTTP, and what a
// certificate for another host is called. Servers and proxies run in
// processes of their own.
#include "platform/network/Curl.h"
#include "platform/network/HttpTransport.h"
#include "tests/fakes/hostile-http/HostileExchange.h"
#include "tests/fakes/legacy-soap/TlsFrontend.h"
#include "tests/fakes/signing-service/FakeHttpServer.h"
#include "tests/support/TaskOutcome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <condition_variable>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::network::Answer;
using platform::network::Deadlines;
using platform::network::Request;
using Ending = Answer::Ending;
using testsupport::ScopedEnv;

// Kills a process after `after` unless disarmed first: the bound on a test
// whose main thread the code under test may hold.
class Watchdog {
public:
    Watchdog(qint64 pid, std::chrono::milliseconds after) : thread_([this, pid, after] {
        std::unique_lock lock(mutex_);
        if (!disarmed_.wait_for(lock, after, [this] { return done_; })) {
            fired = true;
            ::kill(pid_t(pid), SIGKILL);
        }
    }) {}
    ~Watchdog() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        disarmed_.notify_all();
        thread_.join();
    }

    std::atomic<bool> fired = false;

private:
    std::mutex mutex_;
    std::condition_variable disarmed_;
    bool done_ = false;
    std::thread thread_;
};

// The longest gap between the ticks of a 20 ms timer: how long the event
// loop stood still.
class TurnMeter {
public:
    TurnMeter() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            longest = std::max(longest, since_.restart());
        });
        since_.start();
        timer_.start();
    }

    qint64 longest = 0;  // ms

private:
    QTimer timer_;
    QElapsedTimer since_;
};

// The proxy answers CONNECT with 407 and a body it sends without end as fast
// as the socket takes it. libcurl drains a 407's body a byte at a time, in
// one call, until the socket is empty: it never is.
TEST(HostileProxy, AnEndless407BodyHoldsNeitherTheThreadNorTheDeadlines) {
    fakes::PortServer proxy(QStringLiteral(KORVALITH_CONNECT_PROXY), {QStringLiteral("--endless-407")});
    ASSERT_NE(proxy.port(), 0) << "the proxy did not start";
    const QByteArray address = "http://127.0.0.1:" + QByteArray::number(proxy.port());
    const ScopedEnv https("https_proxy", address);
    const ScopedEnv noProxy("no_proxy", QByteArray());
    const ScopedEnv noProxyUpper("NO_PROXY", QByteArray());
    // Past every deadline below: on a transport that holds the thread, the
    // proxy's end is what ends the exchange.
    const Watchdog watchdog(proxy.processId(), 20s);
    TurnMeter meter;
    QElapsedTimer elapsed;
    elapsed.start();

    const auto outcome = testsupport::finish(
        platform::network::exchange(Request{QUrl(QStringLiteral("https://service.test/api/v1/list")), {}, std::nullopt},
                                    Deadlines{3s, 6s, 3s}),
        30s);

    ASSERT_TRUE(outcome.done);
    EXPECT_FALSE(watchdog.fired) << "the exchange ended only with the proxy";
    EXPECT_LT(elapsed.elapsed(), 3000) << "past the head's deadline";
    EXPECT_LT(meter.longest, 1000) << "the event loop stood still";
    EXPECT_EQ(outcome.value->ending, Ending::failed);
    EXPECT_EQ(outcome.value->error, QNetworkReply::ProxyAuthenticationRequiredError) << outcome.value->errorText.toStdString();
    EXPECT_TRUE(proxy.said().contains("refused service.test:443")) << "the request did not reach the proxy";
}

// libcurl opens its sockets without close-on-exec, the multi handle's
// wake-up pair included: a program started after an exchange, with its
// connection kept, holds nothing of them.
TEST(Descriptors, AProgramStartedAfterAnExchangeHoldsNoneOfTheTransports) {
    fakes::PortServer server(QStringLiteral(KORVALITH_HOSTILE_SERVER), {});
    ASSERT_NE(server.port(), 0) << "the server did not start";
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/small").arg(server.port()));
    const auto outcome = testsupport::finish(platform::network::exchange(Request{url, {}, std::nullopt}, Deadlines{10s, 20s, 10s}), 30s);
    ASSERT_TRUE(outcome.done);
    ASSERT_EQ(outcome.value->ending, Ending::answered) << outcome.value->errorText.toStdString();

    QProcess child;
    child.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(child.waitForStarted(10000));
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(child.processId()));
    // Past its standard ones it holds only what this test's own parent
    // handed down (the session's descriptors): no socket at all.
    QStringList sockets;
    std::string told;
    for (const QString& fd : descriptors.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString target = QFileInfo(descriptors.filePath(fd)).symLinkTarget();
        told += fd.toStdString() + " -> " + target.toStdString() + "\n";
        if (target.contains(QLatin1String("socket:"))) sockets << fd;
    }
    child.kill();
    child.waitForFinished(10000);

    ASSERT_FALSE(told.empty()) << "its descriptors could not be listed";
    EXPECT_EQ(sockets, QStringList()) << told;
}

// With a proxy named for plain HTTP, requests to this machine go straight
// to it: the proxy is given none of them, bearer token included.
class Loopback : public ::testing::TestWithParam<const char*> {};

TEST_P(Loopback, IsNeverSentToAProxy) {
    fakes::PortServer proxy(QStringLiteral(KORVALITH_CONNECT_PROXY), {});
    fakes::PortServer server(QStringLiteral(KORVALITH_HOSTILE_SERVER), {});
    ASSERT_NE(proxy.port(), 0);
    ASSERT_NE(server.port(), 0);
    const QByteArray address = "http://127.0.0.1:" + QByteArray::number(proxy.port());
    const ScopedEnv http("http_proxy", address);
    const ScopedEnv all("all_proxy", address);
    const ScopedEnv noProxy("no_proxy", QByteArray());
    const ScopedEnv noProxyUpper("NO_PROXY", QByteArray());
    const QUrl url(QStringLiteral("http://%1:%2/small").arg(QLatin1String(GetParam())).arg(server.port()));

    const auto outcome = testsupport::finish(
        platform::network::exchange(Request{url, {{"Authorization", "Bearer secret"}}, std::nullopt}, Deadlines{10s, 20s, 10s}),
        30s);

    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.value->ending, Ending::answered) << outcome.value->errorText.toStdString();
    EXPECT_EQ(outcome.value->body, QByteArray(16, 's'));
    // It told each request it carried before carrying its answer back.
    EXPECT_EQ(proxy.said().toStdString(), "");
}

INSTANTIATE_TEST_SUITE_P(Hosts, Loopback, ::testing::Values("127.0.0.1", "localhost"),
                         [](const auto& info) { return info.index == 0 ? std::string("Address") : std::string("Name"); });

// A redirect out of HTTP: nothing is fetched, and the text says why.
struct SchemeCase {
    const char* location;
    bool post;
};

void PrintTo(const SchemeCase& c, std::ostream* os) { *os << c.location; }

class RedirectScheme : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(RedirectScheme, IsRefusedAsOneTheAgentDoesNotFollow) {
    int reached = 0;
    fakes::FakeHttpServer backend([&](const fakes::HttpRequest&) {
        ++reached;
        return fakes::HttpResponse::redirect(GetParam().post ? 307 : 302, QByteArray(GetParam().location));
    });
    ASSERT_TRUE(backend.listen());
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/feed.xml").arg(backend.port()));

    const auto outcome = testsupport::finish(
        platform::network::exchange(Request{url, {}, GetParam().post ? std::optional<QByteArray>("{}") : std::nullopt},
                                    Deadlines{10s, 20s, 10s}),
        30s);

    ASSERT_TRUE(outcome.done);
    const QString scheme = QUrl(QString::fromLatin1(GetParam().location)).scheme();
    EXPECT_EQ(outcome.value->ending, Ending::failed);
    EXPECT_EQ(outcome.value->error, QNetworkReply::ProtocolUnknownError);
    EXPECT_EQ(outcome.value->errorText, QStringLiteral("Redirect to a scheme that is not followed: ") + scheme);
    ASSERT_TRUE(outcome.value->refused.has_value());
    EXPECT_EQ(outcome.value->refused->reason, platform::network::RefusedRedirect::Reason::otherScheme);
    EXPECT_EQ(reached, 1);
}

INSTANTIATE_TEST_SUITE_P(Locations, RedirectScheme,
                         ::testing::Values(SchemeCase{"file:///etc/passwd"}, SchemeCase{"ftp://127.0.0.1/feed.xml"},
                                           SchemeCase{"gopher://127.0.0.1/1"}, SchemeCase{"dict://127.0.0.1/d:word"},
                                           SchemeCase{"file:///etc/passwd", true}),
                         [](const auto& info) {
                             return QUrl(QString::fromLatin1(info.param.location)).scheme().toStdString() +
                                    (info.param.post ? "_post" : "");
                         });

// A certificate that verifies but names another host says so, as Qt said it.
TEST(Certificate, ForAnotherHostSaysTheHostNameDidNotMatch) {
    fakes::FakeHttpServer backend([](const fakes::HttpRequest&) { return fakes::HttpResponse::text(200, "ok"); });
    ASSERT_TRUE(backend.listen());
    fakes::TlsFrontend tls;
    ASSERT_TRUE(tls.listen(backend.port(), QStringLiteral("DNS:elsewhere.example")));
    const fakes::ScopedTrust trust(tls.authorityCertificate());

    const auto outcome = testsupport::finish(
        platform::network::exchange(Request{QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(tls.port())), {}, std::nullopt},
                                    Deadlines{10s, 20s, 10s}),
        30s);

    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.value->error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_EQ(outcome.value->errorText,
              QStringLiteral("SSL handshake failed: The host name did not match any of the valid hosts for this certificate"));
}

// A transfer given up while its name lookup hangs leaves libcurl's lookup
// thread to end by itself (the main thread does not wait for it): once the
// lookups end, no thread is left of any of the calls.
TEST(HangingLookup, GivenUpCallsLeaveNoThreadBehind) {
    if (testsupport::sanitizedBuild) GTEST_SKIP() << "the sanitizer's runtime must come before any preloaded library";
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KORVALITH_HANGING_LOOKUP));
    // The environment decides the route (no proxy): the desktop's proxy
    // settings are asked on a worker that lives as long as the process.
    environment.insert(QStringLiteral("all_proxy"), QString());
    probe.setProcessEnvironment(environment);
    constexpr int calls = 12;

    probe.start(QStringLiteral(KORVALITH_LOOKUP_PROBE), {QString::number(calls)});
    ASSERT_TRUE(probe.waitForFinished(60000)) << "the probe did not end";

    const QString said = QString::fromUtf8(probe.readAll());
    ASSERT_EQ(probe.exitCode(), 0) << said.toStdString();
    const auto number = [&](const QString& pattern, int group = 1) {
        return QRegularExpression(pattern, QRegularExpression::MultilineOption).match(said).captured(group).toInt();
    };
    EXPECT_EQ(number(QStringLiteral("^lookups (\\d+)$")), calls) << said.toStdString();
    // Each ended at its deadline: none waited for its lookup.
    EXPECT_LT(number(QStringLiteral("^longest (\\d+)$")), 1500) << said.toStdString();
    const QString threads = QStringLiteral("^threads (\\d+) (\\d+) (\\d+)$");
    EXPECT_LE(number(threads, 3), number(threads, 1)) << said.toStdString();
}

// What the transport asks of libcurl, checked against what a library says
// it offers: an older one, or one on another TLS library, is named.
TEST(Library, TheInstalledOneOffersWhatTheTransportSets) {
    EXPECT_EQ(platform::network::curl::lacks(curl_version_info(CURLVERSION_NOW)), std::nullopt);
}

TEST(Library, AnOlderOneOnAnotherTlsLibraryIsNamedWithWhatItLacks) {
    const char* const protocols[] = {"http", "https", nullptr};
    curl_version_info_data old{};
    old.version = "7.74.0";
    old.version_num = 0x074a00;
    old.features = CURL_VERSION_SSL;
    old.ssl_version = "GnuTLS/3.7.1";
    old.protocols = protocols;

    EXPECT_EQ(platform::network::curl::lacks(&old),
              QStringLiteral("libcurl 7.74.0 lacks version 7.87 or later, TLS through OpenSSL (it has GnuTLS/3.7.1)"));

    const char* const plainOnly[] = {"http", nullptr};
    old.version = "8.5.0";
    old.version_num = 0x080500;
    old.ssl_version = nullptr;
    old.features = 0;
    old.protocols = plainOnly;
    EXPECT_EQ(platform::network::curl::lacks(&old),
              QStringLiteral("libcurl 8.5.0 lacks HTTPS, TLS through OpenSSL (it has none)"));
}

// An option libcurl does not take ends the exchange before anything is
// sent, naming the option: libcurl refuses a string past 8 MiB, as an
// older one refuses an option it does not know.
TEST(Library, AnOptionNotTakenIsNamed) {
    const QUrl url(QStringLiteral("http://127.0.0.1:1/") + QString(9 << 20, u'a'));

    const auto outcome = testsupport::finish(platform::network::exchange(Request{url, {}, std::nullopt}, Deadlines{10s, 20s, 10s}), 30s);

    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.value->ending, Ending::failed);
    EXPECT_EQ(outcome.value->error, QNetworkReply::UnknownNetworkError);
    EXPECT_TRUE(outcome.value->errorText.contains(QLatin1String(" did not take CURLOPT_URL: ")))
        << outcome.value->errorText.toStdString();
}

// The types setopt takes are checked when this compiles.
static_assert(platform::network::curl::fits<CURLOPT_NOSIGNAL, long>());
static_assert(!platform::network::curl::fits<CURLOPT_NOSIGNAL, int>(), "an int where libcurl reads a long");
static_assert(!platform::network::curl::fits<CURLOPT_MAXFILESIZE_LARGE, int>(), "an int where libcurl reads curl_off_t");
static_assert(!platform::network::curl::fits<CURLOPT_URL, long>(), "a number where libcurl reads a pointer");
static_assert(!platform::network::curl::fits<CURLOPT_WRITEFUNCTION, curl_xferinfo_callback>(), "another callback's type");
static_assert(platform::network::curl::fits<CURLOPT_WRITEFUNCTION, curl_write_callback>());

}  // namespace
