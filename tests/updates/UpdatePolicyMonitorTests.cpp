/*
 * Drives the monitor against a local fake server and a manual clock: the monitor fetches the
 * signed update feed over HTTP or HTTPS, verifies it and passes the verdict to an UpdateGate. The
 * fixture writes an Info.json that names the server's URL and the public key. Each test starts the
 * monitor, lets the event loop run until no check is in flight, and then moves the clock to fire
 * the hourly timer or a request deadline. The server records every request and answers with
 * whatever response holds at that moment, so a test can change the answer between checks. A failed
 * check keeps the stored requirement and logs one line, and a stopped or destroyed monitor leaves
 * no timer, request or connection behind.
 */
#include "agent/core/UpdateFeed.h"
#include "agent/core/UpdateGate.h"
#include "agent/core/UpdatePolicyMonitor.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/settings/Preferences.h"
#include "tests/fakes/ManualClock.h"
#include "tests/fakes/TestFeedSigner.h"
#include "tests/fakes/legacy-soap/TlsFrontend.h"
#include "tests/fakes/signing-service/FakeHttpServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using fakes::HttpRequest;
using fakes::HttpResponse;
using Requirement = UpdatePolicy::Requirement;

// One signer serves the whole file. Its public key goes into Info.json, and both feeds below are
// signed with it.
const TestFeedSigner signer;
// Two items. The second is build 105, shown as 1.0.5; it needs system version 12 and carries a
// critical mark with no build named. With the fixture's system 12.0.0, the verdict is the
// requirement 105 / 1.0.5.
const QByteArray criticalFeed = signer.sign(TestFeedSigner::document(
    {{QStringLiteral("104"), QStringLiteral("1.0.4")},
     {QStringLiteral("105"), QStringLiteral("1.0.5"), QStringLiteral("12"), QString()}}));
// A single item with no critical mark. Once verified, its verdict is "no requirement", which lifts
// any stored block.
const QByteArray quietFeed =
    signer.sign(TestFeedSigner::document({{QStringLiteral("106"), QStringLiteral("1.0.6")}}));

// A feed server on a free port, an Info.json naming it, a gate for build 100
// and a monitor on a clock that moves only when told.
class MonitorTest : public testing::Test {
protected:
    // Clears any stored requirement, listens on a free port and names that port in Info.json, in
    // that order.
    void SetUp() override {
        clearRequirement();
        ASSERT_TRUE(server.listen());
        writeInfo(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(server.port()), signer.publicKey());
    }
    void TearDown() override {
        // The monitor is destroyed first, so its timer and any open request have ended before the
        // test waits on the connection count.
        monitor.reset();
        // Every transfer has ended on the wire before the test ends: a
        // transfer that was cut off and that Qt's network thread has not yet
        // dropped would be left behind, unfreed, when the application goes.
        EXPECT_TRUE(testsupport::spinUntil([&] { return server.openConnections() == 0; }));
        // Drops the override so that other tests do not read this scratch file.
        platform::bundle::setInfoPathOverride(QString());
        clearRequirement();
    }

    static void clearRequirement() {
        const auto preferences = platform::preferences();
        preferences->remove(UpdateGate::requiredBuildKey);
        preferences->remove(UpdateGate::requiredVersionKey);
    }
    // A null url or key leaves its key out of Info.json, while an empty string is written as an
    // empty value. The MissingSettings rows use both forms.
    void writeInfo(const QString& url, const QString& key) {
        QJsonObject info{{QStringLiteral("CFBundleVersion"), QStringLiteral("100")}};
        if (!url.isNull()) info.insert(updatefeed::feedURLKey, url);
        if (!key.isNull()) info.insert(updatefeed::publicKeyKey, key);
        testsupport::writeAll(dir.file("Info.json"), QJsonDocument(info).toJson());
        platform::bundle::setInfoPathOverride(dir.file("Info.json"));
    }
    // Replaces any earlier monitor. The system version is read through the lambda each time a
    // check runs, so the monitor sees a later change to systemVersion.
    UpdatePolicyMonitor& makeMonitor(platform::network::Deadlines deadlines = updatefeed::deadlines) {
        monitor = std::make_unique<UpdatePolicyMonitor>(UpdatePolicyMonitor::Environment{
            &clock, &gate, deadlines, [this] { return systemVersion; }});
        return *monitor;
    }
    // Runs the event loop until the check has ended. A monitor that never went in flight counts as
    // settled at once.
    bool settled() {
        return testsupport::spinUntil([&] { return monitor && !monitor->isInFlight(); });
    }
    // Once the request has reached the server, `wait` passes on the clock.
    bool settledAfter(std::chrono::milliseconds wait) {
        // Counts the requests first, so the wait below can tell when this check's request arrives.
        const qsizetype sent = requests.size();
        // A check that ends before its request reaches the server also ends this wait. In that
        // case the clock is moved anyway, and settled() returns at once.
        if (!testsupport::spinUntil([&] { return requests.size() > sent || !monitor->isInFlight(); })) return false;
        clock.advance(wait);
        return settled();
    }

    testsupport::ScratchDir dir;
    // The default answer is the critical feed. Tests replace it before the check it is meant for.
    HttpResponse response = HttpResponse::text(200, criticalFeed, "application/rss+xml");
    QList<HttpRequest> requests;
    // Records every request and answers with a copy of response as it stands at that moment.
    fakes::FakeHttpServer server{[this](const HttpRequest& request) {
        requests.append(request);
        return response;
    }};
    // 12.0.0 equals the critical item's minimum of 12, which counts as compatible.
    std::optional<UpdatePolicy::SystemVersion> systemVersion = UpdatePolicy::SystemVersion{12, 0, 0};
    ManualClock clock;
    // Installed build 100, which is below the critical feed's 105.
    UpdateGate gate{QStringLiteral("100")};
    std::unique_ptr<UpdatePolicyMonitor> monitor;
};

TEST_F(MonitorTest, StartChecksAtOnceAndAppliesTheVerifiedVerdict) {
    int changes = 0;
    gate.onChange = [&] { ++changes; };
    LogCapture log;
    // start() sends the first check at once instead of waiting for the first tick, so the monitor
    // is already in flight before the loop runs.
    makeMonitor().start();
    EXPECT_TRUE(monitor->isInFlight());
    ASSERT_TRUE(settled());

    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, QByteArray("GET"));
    EXPECT_EQ(requests[0].path, QStringLiteral("/appcast.xml"));
    EXPECT_EQ(requests[0].header("cache-control"), QByteArray("no-cache"));
    EXPECT_EQ(gate.requirement(), (Requirement{"105", "1.0.5"}));
    EXPECT_TRUE(gate.isUpdateRequired());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO Update obligatoriu: build 100 < 105 (1.0.5) — semnarea e blocată")});
}

TEST_F(MonitorTest, TicksHourlyWithOneTimerHoweverOftenStarted) {
    int changes = 0;
    gate.onChange = [&] { ++changes; };
    // A second start() sends no second request and arms no second timer, so the clock holds one
    // pending sleep.
    makeMonitor().start();
    monitor->start();
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests.size(), 1);
    EXPECT_EQ(clock.pendingSleeps(), 1);

    // One second short of the interval sends nothing. The remaining second fires the tick, and
    // each further interval fires one more.
    clock.advance(UpdatePolicyMonitor::checkInterval - 1s);
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests.size(), 1);
    clock.advance(1s);
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests.size(), 2);
    clock.advance(UpdatePolicyMonitor::checkInterval);
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests.size(), 3);
    // After each tick the timer arms itself again, so there is still exactly one pending sleep.
    EXPECT_EQ(clock.pendingSleeps(), 1);
    EXPECT_EQ(changes, 1);  // the same requirement every hour is reported once
}

TEST_F(MonitorTest, ACheckWhileOneIsOutIsSkippedSilently) {
    // The server accepts the connection and never answers, which keeps the first check in flight.
    response = HttpResponse::stall();
    // Deadlines past the hour, so that a tick comes while the request is out.
    makeMonitor({90min, 90min, {}}).start();
    ASSERT_TRUE(testsupport::spinUntil([&] { return requests.size() == 1; }));
    LogCapture log;
    // A manual check while one is already out is dropped, with no log and no second request.
    monitor->check();
    clock.advance(UpdatePolicyMonitor::checkInterval);  // a tick while the request is still out
    EXPECT_TRUE(monitor->isInFlight());
    EXPECT_TRUE(log.lines().isEmpty());

    // 60 plus 30 minutes reaches the 90-minute deadline, which ends the first check with a timeout
    // line. Only one request ever reached the server.
    clock.advance(30min);
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests.size(), 1);
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral(
                               "INFO Politică update: feed ignorat (The request timed out.) — starea rămâne neschimbată")});
    // After the failure the monitor takes a new check, and this one gets the critical feed.
    response = HttpResponse::text(200, criticalFeed);
    monitor->check();
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests.size(), 2);
    EXPECT_TRUE(gate.isUpdateRequired());
}

struct FailureCase {
    const char* name;
    std::function<HttpResponse()> response;
    const char* logged;  // inside "feed ignorat (…)"
    // Zero for failures that end on their own. The timeout case moves the clock by the head
    // deadline once the request is out.
    std::chrono::milliseconds wait{0};  // passes on the clock once the request is out
};

// Makes gtest print the case name instead of the struct's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class MonitorFailure : public MonitorTest, public testing::WithParamInterface<FailureCase> {};

// Whatever goes wrong, a stored requirement stays exactly as it was.
TEST_P(MonitorFailure, LogsAndKeepsTheStoredRequirement) {
    // Build 103 is above installed 100, so this requirement is in force while the check fails.
    gate.saveRequirement(Requirement{"103", "1.0.3"});
    int changes = 0;
    gate.onChange = [&] { ++changes; };
    response = GetParam().response();
    LogCapture log;
    makeMonitor().check();
    ASSERT_TRUE(settledAfter(GetParam().wait));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO Politică update: feed ignorat (%1) — starea rămâne neschimbată")
                                           .arg(QString::fromUtf8(GetParam().logged))});
    EXPECT_EQ(gate.requirement(), (Requirement{"103", "1.0.3"}));
    // onChange is never called, because the failed check leaves the stored requirement untouched.
    EXPECT_EQ(changes, 0);
}

// Each status other than 200 is logged as a bad server response with its code, 304 included. An
// empty 200 body has no signature block and is logged as unsigned. A body that is signed but never
// closes its XML passes the signature check and then fails as malformedFeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorFailure,
    testing::Values(
        FailureCase{"serverError", [] { return HttpResponse::text(500, quietFeed); }, "bad server response (HTTP 500)"},
        FailureCase{"notModified", [] { return HttpResponse::text(304, QByteArray()); }, "bad server response (HTTP 304)"},
        FailureCase{"notFound", [] { return HttpResponse::text(404, "missing"); }, "bad server response (HTTP 404)"},
        FailureCase{"unsigned", [] { return HttpResponse::text(200, TestFeedSigner::document({})); }, "unsigned"},
        FailureCase{"emptyBody", [] { return HttpResponse::text(200, QByteArray()); }, "unsigned"},
        FailureCase{"alteredAfterSigning",
                    [] {
                        // Editing the text after signing leaves the block intact but breaks the
                        // signature over the document.
                        QByteArray feed = quietFeed;
                        feed.replace("1.0.6", "9.9.9");
                        return HttpResponse::text(200, feed);
                    },
                    "badSignature"},
        FailureCase{"malformedButSigned", [] { return HttpResponse::text(200, signer.sign("<rss><channel>")); },
                    "malformedFeed"},
        FailureCase{"timeout", [] { return HttpResponse::stall(); }, "The request timed out.", updatefeed::deadlines.head}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, ADroppedConnectionIsIgnoredToo) {
    gate.saveRequirement(Requirement{"103", "1.0.3"});
    response = HttpResponse::drop();
    LogCapture log;
    makeMonitor().check();
    ASSERT_TRUE(settled());
    ASSERT_EQ(log.lines().size(), 1);
    // Only the fixed start of the line is checked, not the reason inside the brackets.
    EXPECT_TRUE(log.lines()[0].startsWith(QStringLiteral("INFO Politică update: feed ignorat (")));
    EXPECT_EQ(gate.requirement(), (Requirement{"103", "1.0.3"}));
}

TEST_F(MonitorTest, AFeedSignedByAnotherKeyIsIgnored) {
    // Info.json now names a key the feed was not signed with, so the signature check fails and the
    // fetch does not.
    writeInfo(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(server.port()), TestFeedSigner::otherPublicKey());
    LogCapture log;
    makeMonitor().check();
    ASSERT_TRUE(settled());
    EXPECT_EQ(log.count(QStringLiteral("INFO Politică update: feed ignorat (badSignature) — starea rămâne neschimbată")), 1);
    // Nothing was stored before, and nothing is stored after.
    EXPECT_FALSE(gate.requirement().has_value());
}

TEST_F(MonitorTest, AVerifiedFeedWithoutCriticalItemLiftsTheBlock) {
    // A block in force, which a verified feed with no critical item lifts with one change and the
    // lifted line.
    gate.saveRequirement(Requirement{"105", "1.0.5"});
    int changes = 0;
    gate.onChange = [&] { ++changes; };
    response = HttpResponse::text(200, quietFeed);
    LogCapture log;
    makeMonitor().check();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(gate.isUpdateRequired());
    EXPECT_FALSE(gate.requirement().has_value());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO Update obligatoriu ridicat de feed — semnarea e permisă")});
}

TEST_F(MonitorTest, AReleaseThisSystemCannotRunNeverBlocks) {
    // With 11.0.0 the critical 105 item is incompatible, and the only compatible item, 104, is
    // below the minimum. So no requirement is stored, and the ignored line is logged once.
    systemVersion = UpdatePolicy::SystemVersion{11, 0, 0};  // the critical release needs 12
    LogCapture log;
    makeMonitor().check();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(gate.requirement().has_value());
    EXPECT_EQ(log.count(QStringLiteral(
                  "INFO Politică update: minim build 105 cerut, dar niciun update compatibil nu îl atinge — ignorat")),
              1);
    // With no system version, the critical item counts as compatible and the block is stored.
    systemVersion.reset();  // no os-release version: every release counts as compatible
    makeMonitor().check();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(gate.isUpdateRequired());
}

TEST_F(MonitorTest, MissingSettingsSendNothing) {
    struct Row {
        const char* name;
        QString url;
        QString key;
    } const rows[] = {
        {"noURL", QString(), signer.publicKey()},
        {"emptyURL", QStringLiteral(""), signer.publicKey()},
        {"invalidURL", QStringLiteral("http://[::1"), signer.publicKey()},
        {"noKey", QStringLiteral("http://127.0.0.1:%1/").arg(server.port()), QString()},
        {"emptyKey", QStringLiteral("http://127.0.0.1:%1/").arg(server.port()), QStringLiteral("")},
    };
    // Each row makes the URL or the key unusable: missing, empty, or, for the URL, unparseable.
    // start() then logs the missing-settings line and sends nothing, and the hourly timer is still
    // armed.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeInfo(row.url, row.key);
        LogCapture log;
        const int sleeps = clock.pendingSleeps();
        makeMonitor().start();
        EXPECT_FALSE(monitor->isInFlight());
        EXPECT_EQ(log.lines(), QStringList{QStringLiteral(
                                   "INFO Politică update: KorvalithUpdateFeedURL / KorvalithUpdatePublicEDKey lipsă — nicio verificare")});
        EXPECT_EQ(clock.pendingSleeps(), sleeps + 1);  // the timer runs: the next tick tries again
        monitor.reset();
    }
    // A short wait gives any stray request time to arrive before the test asserts that none did.
    testsupport::spinUntil([] { return false; }, 50ms);
    EXPECT_TRUE(requests.isEmpty());
}

// The agent stops reading a feed that never ends at a fixed size however the
// body comes, over HTTP and HTTPS, hangs up, logs one failure, and the hourly
// check goes on as before.
TEST_F(MonitorTest, AnEndlessFeedIsCutOffAndTheNextCheckStillRuns) {
    // A TLS front end listens on its own port in front of the fake server's port, and its
    // authority certificate is trusted while trust is in scope.
    fakes::TlsFrontend tls;
    ASSERT_TRUE(tls.listen(server.port()));
    const fakes::ScopedTrust trust(tls.authorityCertificate());
    // Tries every body framing the fake offers, once over plain HTTP and once over TLS.
    for (const bool https : {false, true}) {
        for (const HttpResponse::Framing framing : HttpResponse::framings) {
            SCOPED_TRACE(std::string(https ? "https " : "http ") + HttpResponse::name(framing));
            writeInfo(QStringLiteral("%1://127.0.0.1:%2/appcast.xml")
                          .arg(https ? QStringLiteral("https") : QStringLiteral("http"))
                          .arg(https ? tls.port() : server.port()),
                      signer.publicKey());
            requests.clear();
            // The tally belongs to this response alone. It records how many times the response was
            // served, how many bytes were sent, and whether the client hung up.
            const auto tally = std::make_shared<fakes::EndlessTally>();
            response = HttpResponse::oversized(framing, "application/rss+xml", "<rss>", tally);
            // Stored again each round, so the failing check has a requirement in force to keep.
            gate.saveRequirement(Requirement{"103", "1.0.3"});
            LogCapture log;

            // start() is used instead of check(), so the hourly timer runs and its next tick can
            // be shown to work.
            makeMonitor().start();
            ASSERT_TRUE(settled());

            EXPECT_EQ(requests.size(), 1);
            EXPECT_EQ(tally->answers, 1);
            ASSERT_TRUE(testsupport::spinUntil([&] { return tally->done; }));
            EXPECT_TRUE(tally->clientHungUp);
            // The limit plus what the sockets buffer on the way: nowhere near the supply.
            EXPECT_LT(tally->sent, updatefeed::maximumFeedSize + (qint64(32) << 20)) << tally->sent;
            EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO Politică update: feed ignorat (response larger than "
                                                              "4194304 bytes) — starea rămâne neschimbată")});
            EXPECT_EQ(gate.requirement(), (Requirement{"103", "1.0.3"}));

            response = HttpResponse::text(200, criticalFeed, "application/rss+xml");
            // The failed check took no clock time, so a full interval from start fires the next
            // tick. answers stays 1 because the new response is not the one being tallied.
            clock.advance(UpdatePolicyMonitor::checkInterval);
            ASSERT_TRUE(settled());
            EXPECT_EQ(requests.size(), 2);
            EXPECT_EQ(tally->answers, 1);
            EXPECT_EQ(gate.requirement(), (Requirement{"105", "1.0.5"}));
            // Ends this round's monitor and its timer before the next round makes a new one.
            monitor.reset();
        }
    }
}

// A server that never answers is given up once the answer's head is late, one
// that trickles once the whole download is: the check fails with one line, the
// connection is dropped, and the next hourly check runs on time.
TEST_F(MonitorTest, AFeedThatNeverArrivesIsGivenUpAndTheNextCheckRunsOnTime) {
    // Far more than the test lasts at a byte every 10 ms.
    const QByteArray longFeed = signer.sign(TestFeedSigner::document({{QStringLiteral("105"), QStringLiteral("1.0.5"), {}, QString()}}) +
                                            QByteArray(100 * 1024, '\n'));
    // At one byte every 10 ms, the 102400 bytes of padding would take about 1024 seconds to send.
    // The stall ends at the head deadline; the trickle's head arrives early, so the trickle ends
    // only at the whole-download deadline.
    const struct {
        const char* name;
        std::function<HttpResponse(std::shared_ptr<fakes::EndlessTally>)> response;
        std::chrono::milliseconds endsAt;
    } rows[] = {
        {"acceptsAndNeverAnswers", [](auto) { return HttpResponse::stall(); }, updatefeed::deadlines.head},
        {"trickles", [&](auto tally) { return HttpResponse::trickle(HttpResponse::text(200, longFeed), 10ms, tally); },
         updatefeed::deadlines.whole},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        requests.clear();
        gate.saveRequirement(Requirement{"103", "1.0.3"});
        const auto tally = std::make_shared<fakes::EndlessTally>();
        response = row.response(tally);
        LogCapture log;
        makeMonitor().start();
        // Waits until the request is out, so the deadlines are running before the clock moves.
        ASSERT_TRUE(testsupport::spinUntil([&] { return requests.size() == 1; }));
        // A trickle's head has long reached the client once 100 bytes of its body are out.
        if (tally->answers > 0) {
            ASSERT_TRUE(testsupport::spinUntil([&] { return tally->sent > 200; }));
        }

        // One millisecond short of the deadline the check is still out, and the last millisecond
        // ends it.
        clock.advance(row.endsAt - 1ms);
        EXPECT_TRUE(monitor->isInFlight());
        clock.advance(1ms);
        ASSERT_TRUE(settled());
        EXPECT_EQ(log.lines(), QStringList{QStringLiteral(
                                   "INFO Politică update: feed ignorat (The request timed out.) — starea rămâne neschimbată")});
        EXPECT_EQ(gate.requirement(), (Requirement{"103", "1.0.3"}));
        // The server sees its stalled connection closed, not merely abandoned by the client.
        EXPECT_TRUE(testsupport::spinUntil([&] { return server.stalledConnections() == 0; }));
        if (tally->answers > 0) {
            ASSERT_TRUE(testsupport::spinUntil([&] { return tally->done; }));
            EXPECT_TRUE(tally->clientHungUp);
        }

        response = HttpResponse::text(200, criticalFeed, "application/rss+xml");
        // The clock has moved endsAt so far, so this step brings it to one second before the
        // interval since start, and no second request goes out. The last second then fires the
        // tick on its first schedule, not one interval after the failure.
        clock.advance(UpdatePolicyMonitor::checkInterval - row.endsAt - 1s);
        EXPECT_EQ(requests.size(), 1);
        clock.advance(1s);
        ASSERT_TRUE(settled());
        EXPECT_EQ(requests.size(), 2);
        EXPECT_EQ(gate.requirement(), (Requirement{"105", "1.0.5"}));
        monitor.reset();
    }
}

// Up to the limit a feed is read whole; one byte more and it is refused.
TEST_F(MonitorTest, AFeedUpToTheLimitIsReadAndOneByteMoreIsNot) {
    const QByteArray document = TestFeedSigner::document({{QStringLiteral("105"), QStringLiteral("1.0.5"), {}, QString()}});
    // White space after the document is part of the signed bytes and changes
    // nothing else; the block's "length:" grows with it, hence the second try.
    const auto feedOfSize = [&](qint64 size) {
        QByteArray padded = document;
        QByteArray feed = signer.sign(padded);
        // The first try pads by the shortfall. The padding can lengthen the block's length line
        // and overshoot: a three-digit length that grows to seven digits leaves the result four
        // bytes over. The second try chops that excess off while the digit count stays the same.
        // The loop stops as soon as the size matches.
        for (int attempt = 0; attempt < 2 && feed.size() != size; ++attempt) {
            padded += QByteArray(size - feed.size(), '\n');
            if (feed.size() > size) padded.chop(feed.size() - size);
            feed = signer.sign(padded);
        }
        EXPECT_EQ(feed.size(), size);
        return feed;
    };
    const struct {
        qint64 size;
        bool read;
    } rows[] = {{updatefeed::maximumFeedSize, true}, {updatefeed::maximumFeedSize + 1, false}};
    // At exactly maximumFeedSize the feed is read and its requirement stored. One byte more is
    // refused, and the size line is logged.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        // Cleared each row, so a missing requirement in the second row comes from the refusal and
        // not from leftover state.
        clearRequirement();
        response = HttpResponse::text(200, feedOfSize(row.size));
        LogCapture log;
        makeMonitor().check();
        ASSERT_TRUE(settled());
        EXPECT_EQ(gate.requirement().has_value(), row.read);
        EXPECT_EQ(log.count(QStringLiteral("INFO Politică update: feed ignorat (response larger than 4194304 bytes) — "
                                           "starea rămâne neschimbată")),
                  row.read ? 0 : 1);
    }
}

TEST_F(MonitorTest, TheTimerEndsWithTheMonitor) {
    makeMonitor().start();
    ASSERT_TRUE(settled());
    // Destroying the monitor cancels its pending sleep, so moving the clock past the interval
    // afterwards sends nothing.
    monitor.reset();
    clock.advance(UpdatePolicyMonitor::checkInterval);
    testsupport::spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(requests.size(), 1);
    EXPECT_EQ(clock.pendingSleeps(), 0);
}

// The hourly timer and a check still out end at once when the monitor goes or
// is stopped (the agent's quit), not at the next tick or the check's
// deadline: nothing of them is left waiting, and the connection is dropped.
// A stop is silent and for good.
TEST_F(MonitorTest, TheTimerAndACheckInFlightEndAtOnceWithTheMonitorOrItsStop) {
    // Each row ends the monitor one of two ways: destroying it or calling stop(), either idle or
    // with a stalled check still out.
    enum class End { destroyed, stopped };
    const struct {
        const char* name;
        bool checkOut;
        End end;
    } rows[] = {
        {"destroyedIdle", false, End::destroyed},
        {"destroyedWithACheckOut", true, End::destroyed},
        {"stoppedIdle", false, End::stopped},
        {"stoppedWithACheckOut", true, End::stopped},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        requests.clear();
        response = row.checkOut ? HttpResponse::stall() : HttpResponse::text(200, quietFeed, "application/rss+xml");
        makeMonitor().start();
        if (row.checkOut) {
            // The stall keeps one connection open on the server and the monitor in flight.
            ASSERT_TRUE(testsupport::spinUntil([&] { return server.stalledConnections() == 1; }));
            EXPECT_TRUE(monitor->isInFlight());
        } else {
            ASSERT_TRUE(settled());
        }
        // At least one sleep is pending before the end, so the zero below shows that the end
        // cancelled every sleep.
        ASSERT_GE(clock.pendingSleeps(), 1);
        LogCapture log;

        if (row.end == End::destroyed) monitor.reset();
        else monitor->stop();

        // Both ways of ending cancel every sleep at once, with no clock movement.
        EXPECT_EQ(clock.pendingSleeps(), 0);
        if (monitor) {
            EXPECT_FALSE(monitor->isInFlight());
            // A stopped monitor ignores start() and check(), so the request count below stays at
            // the first request.
            monitor->start();
            monitor->check();
        }
        // The stalled connection is dropped by the end itself and not by a deadline, since the
        // clock has not moved.
        EXPECT_TRUE(testsupport::spinUntil([&] { return server.stalledConnections() == 0; }));
        // Even a full interval later, no tick fires.
        clock.advance(UpdatePolicyMonitor::checkInterval);
        testsupport::spinUntil([] { return false; }, 50ms);
        EXPECT_EQ(requests.size(), 1);
        // Neither way of ending logs anything, not even for the check it cut off.
        EXPECT_TRUE(log.lines().isEmpty()) << log.text().toStdString();
        monitor.reset();
    }
}

// --- The running system's version -------------------------------------------------

TEST(RunningSystemVersion, ReadsVersionIdOfOsRelease) {
    testsupport::ScratchDir dir;
    // Single or double quotes are stripped and the parts are read as numbers. A commented line is
    // skipped, and the last VERSION_ID wins. A key with spaces around it is a different key. A
    // missing, empty or non-numeric value gives nullopt.
    const std::pair<const char*, std::optional<UpdatePolicy::SystemVersion>> rows[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", UpdatePolicy::SystemVersion{12, 0, 0}},
        {"VERSION_ID=22.04\n", UpdatePolicy::SystemVersion{22, 4, 0}},
        {"VERSION_ID='3.18.4'\n", UpdatePolicy::SystemVersion{3, 18, 4}},
        {"# VERSION_ID=9\nVERSION_ID=\"1\"\nVERSION_ID=\"2\"\n", UpdatePolicy::SystemVersion{2, 0, 0}},
        {"  VERSION_ID = \"7\"  \n", std::nullopt},  // "VERSION_ID " is another key
        {"ID=arch\nBUILD_ID=rolling\n", std::nullopt},
        {"VERSION_ID=\"rolling\"\n", std::nullopt},
        {"VERSION_ID=\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [content, expected] : rows) {
        SCOPED_TRACE(content);
        testsupport::writeAll(dir.file("os-release"), content);
        EXPECT_EQ(updatefeed::runningSystemVersion(dir.file("os-release")), expected);
    }
    // A file that does not exist also gives nullopt.
    EXPECT_EQ(updatefeed::runningSystemVersion(dir.file("missing")), std::nullopt);
}

}  // namespace
