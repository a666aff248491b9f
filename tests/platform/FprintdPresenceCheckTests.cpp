/*
 * FprintdPresenceCheck is tested against an in-process D-Bus peer that plays the fingerprint
 * daemon's manager and device objects and the desktop notification service. FakeDaemon runs a
 * QDBusServer on a thread of its own and registers the three fakes on each incoming connection;
 * options() opens one peer connection and uses it for both the fingerprint and the notification
 * side. DaemonScript is state shared between the test and the fakes, guarded by its mutex. Tests
 * set the answers before building the check and read back the calls and notifications the fakes
 * recorded. verify() drives the check's coroutine by spinning the event loop until a verdict
 * arrives.
 */
#include "platform/presence/FprintdPresenceCheck.h"
#include "tests/support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QDBusServer>
#include <QMutex>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

using platform::presence::FprintdPresenceCheck;
using platform::presence::Verdict;
using namespace std::chrono_literals;

namespace {

// What the fake daemon does and what it saw. Shared across threads.
struct DaemonScript {
    // Guards calls and notifications, which the daemon thread appends to while the test thread
    // reads them.
    QMutex mutex;
    bool hasDevice = true;
    QStringList enrolled{QStringLiteral("right-index-finger")};
    QString claimError;  // set: Claim fails with this message
    // Each pair is (result, done), sent in order as VerifyStatus signals after VerifyStart. An
    // empty list sends nothing, so the check has to time out.
    QList<QPair<QString, bool>> statuses{{QStringLiteral("verify-match"), true}};
    // Each entry is the method name with its string argument in parentheses, e.g. Claim() when the
    // user argument is empty.
    QStringList calls;
    // The show entries are actually written as show:<summary>:<body>.
    QStringList notifications;  // "show:<body>" / "close:<id>"

    void record(const QString& call) {
        QMutexLocker lock(&mutex);
        calls.append(call);
    }
};

class FakeManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Manager")
public:
    explicit FakeManager(DaemonScript& script) : script_(script) {}

public slots:
    QDBusObjectPath GetDefaultDevice() {
        // After sendErrorReply the caller receives the error, and QtDBus ignores the returned
        // path.
        if (!script_.hasDevice)
            sendErrorReply(QStringLiteral("net.reactivated.Fprint.Error.NoSuchDevice"), QStringLiteral("No devices available"));
        return QDBusObjectPath(QStringLiteral("/net/reactivated/Fprint/Device/0"));
    }

private:
    DaemonScript& script_;
};

class FakeDevice : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Device")
public:
    explicit FakeDevice(DaemonScript& script) : script_(script) {}

public slots:
    // The user argument is recorded so tests can see that an empty string, meaning the calling
    // user, was sent.
    QStringList ListEnrolledFingers(const QString& user) {
        script_.record(QStringLiteral("ListEnrolledFingers(%1)").arg(user));
        if (script_.enrolled.isEmpty())
            sendErrorReply(QStringLiteral("net.reactivated.Fprint.Error.NoEnrolledPrints"), QStringLiteral("No prints"));
        return script_.enrolled;
    }
    void Claim(const QString& user) {
        script_.record(QStringLiteral("Claim(%1)").arg(user));
        if (!script_.claimError.isEmpty())
            sendErrorReply(QStringLiteral("net.reactivated.Fprint.Error.AlreadyInUse"), script_.claimError);
    }
    void VerifyStart(const QString& finger) {
        script_.record(QStringLiteral("VerifyStart(%1)").arg(finger));
        // The statuses follow the method's answer, as the daemon's do.
        QTimer::singleShot(0, this, [this] {
            for (const auto& [result, done] : script_.statuses) emit VerifyStatus(result, done);
        });
    }
    void VerifyStop() { script_.record(QStringLiteral("VerifyStop")); }
    void Release() { script_.record(QStringLiteral("Release")); }

signals:
    void VerifyStatus(const QString& result, bool done);

private:
    DaemonScript& script_;
};

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit FakeNotifications(DaemonScript& script) : script_(script) {}

public slots:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body, const QStringList&,
                const QVariantMap&, int) {
        QMutexLocker lock(&script_.mutex);
        script_.notifications.append(QStringLiteral("show:%1:%2").arg(summary, body));
        // The fixed id lets tests expect close:7 for the notification this call opened.
        return 7;
    }
    void CloseNotification(uint id) {
        QMutexLocker lock(&script_.mutex);
        script_.notifications.append(QStringLiteral("close:%1").arg(id));
    }

private:
    DaemonScript& script_;
};

// The daemon runs in a thread of its own: the check's availability question
// blocks the calling thread, as it does against the real system bus.
class FakeDaemon {
public:
    // anchor_ lives on the daemon thread, so the lambda runs there. The blocking connection waits
    // until the server exists and address_ is set, so connect() can be used right after
    // construction. Keeping the fakes on their own thread lets them answer while the test thread
    // blocks on a D-Bus call.
    FakeDaemon() {
        anchor_.moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(
            &anchor_,
            [this] {
                // unix:tmpdir= makes the server listen on a socket in that folder.
                server_ = new QDBusServer(QStringLiteral("unix:tmpdir=") + testsupport::processHome());
                QObject::connect(server_, &QDBusServer::newConnection, server_, [this](const QDBusConnection& peer) {
                    QDBusConnection connection(peer);
                    auto* manager = new FakeManager(script);
                    auto* device = new FakeDevice(script);
                    auto* notifications = new FakeNotifications(script);
                    // With the server as parent, deleting it in the destructor also deletes every
                    // fake.
                    for (QObject* object : {static_cast<QObject*>(manager), static_cast<QObject*>(device),
                                            static_cast<QObject*>(notifications)})
                        object->setParent(server_);
                    connection.registerObject(QStringLiteral("/net/reactivated/Fprint/Manager"), manager,
                                              QDBusConnection::ExportAllSlots);
                    connection.registerObject(QStringLiteral("/net/reactivated/Fprint/Device/0"), device,
                                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
                    connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), notifications,
                                              QDBusConnection::ExportAllSlots);
                });
                address_ = server_->address();
            },
            Qt::BlockingQueuedConnection);
    }

    ~FakeDaemon() {
        // Order matters: drop the client connection, delete the server on the thread that owns it,
        // then stop that thread.
        QDBusConnection::disconnectFromPeer(name_);
        QMetaObject::invokeMethod(server_, [this] { delete server_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }

    QDBusConnection connect() {
        // Each call gets a fresh name because connectToPeer hands back the existing connection
        // when a name is already in use. name_ keeps only the latest, and that is the one the
        // destructor disconnects.
        name_ = QStringLiteral("fprint-test-%1").arg(++connections_);
        return QDBusConnection::connectToPeer(address_, name_);
    }

    FprintdPresenceCheck::Options options(std::chrono::milliseconds verifyTimeout = 10s) {
        FprintdPresenceCheck::Options options;
        options.fprintBus = connect();
        options.fprintService = QString();  // a peer connection has no bus names
        // The notification fake is registered on the same peer connection, so notifications travel
        // over it too.
        options.notificationBus = options.fprintBus;
        options.verifyTimeout = verifyTimeout;
        return options;
    }

    QStringList calls() {
        QMutexLocker lock(&script.mutex);
        return script.calls;
    }
    QStringList notifications() {
        QMutexLocker lock(&script.mutex);
        return script.notifications;
    }

    DaemonScript script;

private:
    QThread thread_;
    QObject anchor_;
    QDBusServer* server_ = nullptr;
    QString address_;
    QString name_;
    int connections_ = 0;
};

// running holds the started task while the loop spins. After 20 s without a verdict the process
// aborts instead of dereferencing an empty optional.
Verdict verify(FprintdPresenceCheck& check, const QString& reason) {
    std::optional<Verdict> verdict;
    auto task = [&]() -> QCoro::Task<> { verdict = co_await check.verify(reason); };
    auto running = task();
    if (!testsupport::spinUntil([&] { return verdict.has_value(); }, 20s)) std::abort();
    return *verdict;
}

}  // namespace

// The check is available only when the daemon has a default device and that device lists at least
// one enrolled finger. A bus that was never connected is never available.
TEST(FprintdPresence, AvailableOnlyWithAReaderAndAnEnrolledFinger) {
    struct Case {
        const char* name;
        bool hasDevice;
        QStringList enrolled;
        bool available;
    };
    for (const Case& c : {Case{"Enrolled", true, {"right-index-finger"}, true},
                          Case{"NothingEnrolled", true, {}, false},
                          Case{"NoReader", false, {"right-index-finger"}, false}}) {
        FakeDaemon daemon;
        daemon.script.hasDevice = c.hasDevice;
        daemon.script.enrolled = c.enrolled;
        FprintdPresenceCheck check(daemon.options());
        EXPECT_EQ(check.isAvailable(), c.available) << c.name;
        if (c.hasDevice) {
            // An empty argument shows the check asks about the calling user instead of naming one.
            EXPECT_EQ(daemon.calls(), QStringList{"ListEnrolledFingers()"}) << c.name << ": not the calling user";
        }
    }
    FprintdPresenceCheck::Options offline;
    offline.fprintBus = QDBusConnection(QStringLiteral("never-connected"));
    EXPECT_FALSE(FprintdPresenceCheck(offline).isAvailable());
}

// One row per outcome: the statuses the device sends, an optional Claim error, the expected
// verdict and description, and the device calls expected in order.
struct VerifyCase {
    const char* name;
    QList<QPair<QString, bool>> statuses;
    QString claimError;
    Verdict::Outcome outcome;
    QString description;
    QStringList calls;
};

// gtest prints only the row name when a parameter appears in a message.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class FprintdVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(FprintdVerify, ClaimsVerifiesAndAlwaysReleases) {
    const VerifyCase& c = GetParam();
    FakeDaemon daemon;
    daemon.script.statuses = c.statuses;
    daemon.script.claimError = c.claimError;
    // A 300 ms verify timeout keeps NoFingerInTime short.
    FprintdPresenceCheck check(daemon.options(300ms));

    const Verdict verdict = verify(check, QStringLiteral("unlock your Korvalith session"));

    EXPECT_EQ(verdict.outcome, c.outcome);
    EXPECT_EQ(verdict.description, c.description);
    // Calls can still arrive after the verdict is returned, hence the wait instead of a single
    // comparison.
    ASSERT_TRUE(testsupport::spinUntil([&] { return daemon.calls() == c.calls; }, 5s)) << daemon.calls().join(", ").toStdString();
    // Every row, ReaderBusy included, expects the notification to be shown with the reason and
    // then closed.
    ASSERT_TRUE(testsupport::spinUntil([&] { return daemon.notifications().size() == 2; }, 5s));
    EXPECT_EQ(daemon.notifications(),
              (QStringList{"show:Korvalith:unlock your Korvalith session", "close:7"}));
}

// Statuses with done=false do not end verification, so RetryThenMatch still confirms. In
// ReaderBusy the Claim error message becomes the description, and Claim is the only device call.
// The finger passed to VerifyStart is any.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FprintdVerify,
    ::testing::Values(
        VerifyCase{"Match", {{"verify-match", true}}, {}, Verdict::Outcome::confirmed, {},
                   {"Claim()", "VerifyStart(any)", "VerifyStop", "Release"}},
        VerifyCase{"RetryThenMatch", {{"verify-retry-scan", false}, {"verify-swipe-too-short", false}, {"verify-match", true}},
                   {}, Verdict::Outcome::confirmed, {}, {"Claim()", "VerifyStart(any)", "VerifyStop", "Release"}},
        VerifyCase{"NoMatch", {{"verify-no-match", true}}, {}, Verdict::Outcome::failed, "The fingerprint did not match.",
                   {"Claim()", "VerifyStart(any)", "VerifyStop", "Release"}},
        VerifyCase{"Disconnected", {{"verify-disconnected", true}}, {}, Verdict::Outcome::failed,
                   "The fingerprint reader was disconnected.", {"Claim()", "VerifyStart(any)", "VerifyStop", "Release"}},
        VerifyCase{"NoFingerInTime", {}, {}, Verdict::Outcome::failed, "No finger was placed on the reader in time.",
                   {"Claim()", "VerifyStart(any)", "VerifyStop", "Release"}},
        VerifyCase{"ReaderBusy", {{"verify-match", true}}, "Device was already claimed", Verdict::Outcome::failed,
                   "Device was already claimed", {"Claim()"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no default device the verdict fails at once, with no device calls and no notification
// shown.
TEST(FprintdPresence, WithoutAReaderTheCheckFailsAtOnce) {
    FakeDaemon daemon;
    daemon.script.hasDevice = false;
    FprintdPresenceCheck check(daemon.options());

    const Verdict verdict = verify(check, QStringLiteral("r"));

    EXPECT_EQ(verdict.outcome, Verdict::Outcome::failed);
    EXPECT_EQ(verdict.description, "No fingerprint reader is available.");
    EXPECT_TRUE(daemon.calls().isEmpty());
    EXPECT_TRUE(daemon.notifications().isEmpty());
}

#include "FprintdPresenceCheckTests.moc"
