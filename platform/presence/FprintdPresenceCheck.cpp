/*
 * Checks the user's presence through the fprintd daemon over D-Bus. isAvailable() asks blocking
 * questions: the default device, then whether the calling user has any finger enrolled. verify()
 * finds the device asynchronously, shows a desktop notification, runs verifyOn() and then closes
 * the notification. verifyOn() claims the device and feeds its VerifyStatus signals, plus a local
 * time-out, into a VerifyWatcher queue. It loops until a match or a final status, then stops
 * verification, disconnects and releases the device.
 */
#include "platform/presence/FprintdPresenceCheck.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QTimer>
#include <deque>
#include <qcoro/qcorodbuspendingcall.h>
#include <qcoro/qcorosignal.h>

namespace platform::presence {
namespace {

const QString managerPath = QStringLiteral("/net/reactivated/Fprint/Manager");
const QString managerInterface = QStringLiteral("net.reactivated.Fprint.Manager");
const QString deviceInterface = QStringLiteral("net.reactivated.Fprint.Device");
// The watcher's own time-out reports itself under this name, so describe() and the loop in
// verifyOn() handle it like a reader result of that name.
const QString timedOut = QStringLiteral("verify-timeout");

Verdict failed(const QString& description) { return Verdict{Verdict::Outcome::failed, description}; }

// Turns a final result into a sentence for the user. An unknown result is placed inside the
// generic message, e.g. "x" gives "The fingerprint could not be verified (x)."
QString describe(const QString& result) {
    if (result == QLatin1String("verify-no-match")) return QStringLiteral("The fingerprint did not match.");
    if (result == QLatin1String("verify-disconnected")) return QStringLiteral("The fingerprint reader was disconnected.");
    if (result == timedOut) return QStringLiteral("No finger was placed on the reader in time.");
    return QStringLiteral("The fingerprint could not be verified (%1).").arg(result);
}

// Collects the reader's VerifyStatus signals (and the time-out) in order, so
// none is lost while the verification is between two waits.
class VerifyWatcher : public QObject {
    Q_OBJECT
public:
    // The timer starts when the watcher is built, just before Claim's successor VerifyStart, so
    // the time-out counts from there. When it fires, it queues a final timedOut status.
    explicit VerifyWatcher(std::chrono::milliseconds timeout) {
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { onVerifyStatus(timedOut, true); });
        timer_.start(timeout);
    }

    // Hands out queued statuses oldest first. nullopt tells the caller to wait for arrived().
    std::optional<std::pair<QString, bool>> take() {
        if (statuses_.empty()) return std::nullopt;
        auto next = statuses_.front();
        statuses_.pop_front();
        return next;
    }

public slots:
    void onVerifyStatus(const QString& result, bool done) {
        statuses_.emplace_back(result, done);
        // Once per batch: a waiter takes the whole queue, and QCoro's signal
        // awaiter must not see a second emission after it has resumed.
        if (statuses_.size() == 1) emit arrived();
    }

signals:
    void arrived();

private:
    // The timer is a member, so destroying the watcher when verifyOn() returns also ends the
    // time-out.
    QTimer timer_;
    std::deque<std::pair<QString, bool>> statuses_;
};

}  // namespace

FprintdPresenceCheck::FprintdPresenceCheck() : FprintdPresenceCheck(Options{}) {}

FprintdPresenceCheck::FprintdPresenceCheck(Options options) : options_(std::move(options)) {}

bool FprintdPresenceCheck::isAvailable() {
    // Each failing step answers false: no bus, an error reply, no device path, or an empty list of
    // enrolled fingers.
    if (!options_.fprintBus.isConnected()) return false;
    const int timeout = int(options_.callTimeout.count());
    const QDBusMessage device = options_.fprintBus.call(
        QDBusMessage::createMethodCall(options_.fprintService, managerPath, managerInterface,
                                       QStringLiteral("GetDefaultDevice")),
        QDBus::Block, timeout);
    if (device.type() != QDBusMessage::ReplyMessage || device.arguments().isEmpty()) return false;
    const QString path = device.arguments().first().value<QDBusObjectPath>().path();
    if (path.isEmpty()) return false;
    QDBusMessage list = QDBusMessage::createMethodCall(options_.fprintService, path, deviceInterface,
                                                       QStringLiteral("ListEnrolledFingers"));
    list << QString();  // the empty name stands for the calling user
    const QDBusMessage fingers = options_.fprintBus.call(list, QDBus::Block, timeout);
    return fingers.type() == QDBusMessage::ReplyMessage && !fingers.arguments().isEmpty() &&
           !fingers.arguments().first().toStringList().isEmpty();
}

QCoro::Task<Verdict> FprintdPresenceCheck::verify(QString reason) {
    // Both failures before a device is known give the same description.
    if (!options_.fprintBus.isConnected()) co_return failed(QStringLiteral("No fingerprint reader is available."));
    const QDBusMessage device = co_await options_.fprintBus.asyncCall(
        QDBusMessage::createMethodCall(options_.fprintService, managerPath, managerInterface,
                                       QStringLiteral("GetDefaultDevice")),
        int(options_.callTimeout.count()));
    if (device.type() != QDBusMessage::ReplyMessage || device.arguments().isEmpty())
        co_return failed(QStringLiteral("No fingerprint reader is available."));
    const QString path = device.arguments().first().value<QDBusObjectPath>().path();

    // The notification is shown before verification starts and closed whatever the verdict. Id 0
    // means none was shown, and closing is then skipped.
    const quint32 notification = co_await notify(reason);
    const Verdict verdict = co_await verifyOn(path);
    closeNotification(notification);
    co_return verdict;
}

// Release follows any successful Claim, and VerifyStop is sent only when VerifyStart succeeded.
// The replies to these clean-up calls are awaited but not checked.
QCoro::Task<Verdict> FprintdPresenceCheck::verifyOn(QString device) {
    QDBusConnection& bus = options_.fprintBus;
    const int timeout = int(options_.callTimeout.count());
    // Arguments go in as one QVariant: GCC 12 cannot keep an initializer list alive across co_await.
    const auto method = [&](const QString& name, const QVariant& argument = {}) {
        // device and bus are captured by reference. They live in the coroutine frame and in
        // options_ for the whole call.
        QDBusMessage message = QDBusMessage::createMethodCall(options_.fprintService, device, deviceInterface, name);
        if (argument.isValid()) message << argument;
        return bus.asyncCall(message, timeout);
    };

    const QDBusMessage claimed = co_await method(QStringLiteral("Claim"), QString());
    // A failed claim returns before any signal is connected, so there is nothing to undo.
    if (claimed.type() != QDBusMessage::ReplyMessage) co_return failed(claimed.errorMessage());

    VerifyWatcher watcher(options_.verifyTimeout);
    // Connected before VerifyStart, so a status sent right after the start is queued rather than
    // lost.
    bus.connect(options_.fprintService, device, deviceInterface, QStringLiteral("VerifyStatus"), &watcher,
                SLOT(onVerifyStatus(QString, bool)));
    Verdict verdict;
    const QDBusMessage started = co_await method(QStringLiteral("VerifyStart"), QStringLiteral("any"));
    if (started.type() != QDBusMessage::ReplyMessage) {
        verdict = failed(started.errorMessage());
    } else {
        // Each pass takes one queued status or waits for the next batch. For example,
        // (verify-no-match, true) ends with "The fingerprint did not match.", while any status
        // with done false, other than the time-out, is passed over.
        for (;;) {
            auto status = watcher.take();
            if (!status) {
                // Waits only on an empty queue. arrived() fires for the first status of a batch,
                // so the loop drains the rest before waiting again.
                co_await qCoro(&watcher, &VerifyWatcher::arrived);
                continue;
            }
            const QString result = status->first;
            const bool done = status->second;
            // A match ends the loop even when done is false.
            if (result == QLatin1String("verify-match")) {
                verdict = Verdict{Verdict::Outcome::confirmed, {}};
                break;
            }
            // Retry hints (swipe too short, finger not centred) keep the reader waiting.
            if (!done && result != timedOut) continue;
            verdict = failed(describe(result));
            break;
        }
        // Sent on every exit from the loop, including the time-out, while the signal is still
        // connected.
        co_await method(QStringLiteral("VerifyStop"));
    }
    // Disconnected before Release, so no later status reaches the watcher, which is destroyed when
    // the coroutine returns.
    bus.disconnect(options_.fprintService, device, deviceInterface, QStringLiteral("VerifyStatus"), &watcher,
                   SLOT(onVerifyStatus(QString, bool)));
    co_await method(QStringLiteral("Release"));
    co_return verdict;
}

// The reader has no screen: a notification tells the user what the touch is for.
QCoro::Task<quint32> FprintdPresenceCheck::notify(const QString& reason) {
    // 0 stands for "no notification", which closeNotification() checks for.
    if (!options_.notificationBus.isConnected()) co_return quint32(0);
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // Notify's arguments in order: application name, replaces-id 0 (a new notification), icon,
    // summary, body, no actions, no hints, and -1 for the server's default expiry.
    message << QStringLiteral("Korvalith") << quint32(0) << QStringLiteral("fingerprint-gui")
            << QStringLiteral("Korvalith") << reason << QStringList() << QVariantMap() << qint32(-1);
    const QDBusMessage reply = co_await options_.notificationBus.asyncCall(message, int(options_.callTimeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) co_return quint32(0);
    co_return reply.arguments().first().toUInt();
}

void FprintdPresenceCheck::closeNotification(quint32 id) {
    if (id == 0 || !options_.notificationBus.isConnected()) return;
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("CloseNotification"));
    message << id;
    // Sent without waiting for a reply, so closing never delays the verdict.
    options_.notificationBus.send(message);
}

}  // namespace platform::presence

#include "FprintdPresenceCheck.moc"
