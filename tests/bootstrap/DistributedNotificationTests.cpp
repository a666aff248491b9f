#include "platform/distributed/DistributedNotificationCenter.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <gtest/gtest.h>
#include <memory>

using platform::DistributedNotificationCenter;

namespace {

QString prefix();

// A second connection to the session bus that records every notification
// signal, whoever sent it.
class Listener : public QObject {
    Q_OBJECT
public:
    explicit Listener(const QString& name)
        : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)), name_(name) {}
    ~Listener() override { QDBusConnection::disconnectFromBus(name_); }

    bool listen() {
        return connection_.isConnected() &&
               connection_.connect(QString(), DistributedNotificationCenter::path, DistributedNotificationCenter::interface,
                                   DistributedNotificationCenter::member, this, SLOT(received(QDBusMessage)));
    }

    QStringList names;

public Q_SLOTS:
    // Other test processes share the bus and post too; only this process's names count.
    void received(const QDBusMessage& message) {
        const QString name = message.arguments().value(0).toString();
        if (name.startsWith(prefix())) names << name;
    }

private:
    QDBusConnection connection_;
    QString name_;
};

// Unique to this process, so that parallel tests on the same bus never hear each other.
QString prefix() { return QStringLiteral("test.%1.").arg(QCoreApplication::applicationPid()); }
QString unique(const char* name) { return prefix() + QLatin1String(name); }

}  // namespace

TEST(DistributedNotifications, APostArrivesOnceOnTheSessionBus) {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (scripts/test provides one)";
    Listener listener(QStringLiteral("listener-once"));
    ASSERT_TRUE(listener.listen());
    DistributedNotificationCenter& center = DistributedNotificationCenter::system();

    ASSERT_TRUE(center.post(unique("resync")));
    // Signals of one sender arrive in order: once this one is here, any second
    // copy of the first would have been too.
    ASSERT_TRUE(center.post(unique("sentinel")));
    ASSERT_TRUE(testsupport::spinUntil([&] { return listener.names.contains(unique("sentinel")); }));

    EXPECT_EQ(listener.names, (QStringList{unique("resync"), unique("sentinel")}));
}

TEST(DistributedNotifications, ObserversHearTheirNameUntilTheirContextGoes) {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (scripts/test provides one)";
    DistributedNotificationCenter& center = DistributedNotificationCenter::system();
    Listener listener(QStringLiteral("listener-observe"));
    ASSERT_TRUE(listener.listen());
    int heard = 0;
    auto context = std::make_unique<QObject>();
    ASSERT_TRUE(center.observe(unique("resync"), context.get(), [&] { ++heard; }));

    center.post(unique("something.else"));
    center.post(unique("resync"));
    center.post(unique("sentinel-1"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return listener.names.contains(unique("sentinel-1")); }));
    ASSERT_TRUE(testsupport::spinUntil([&] { return heard == 1; }));

    context.reset();
    center.post(unique("resync"));
    center.post(unique("sentinel-2"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return listener.names.contains(unique("sentinel-2")); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(heard, 1);
}

#include "DistributedNotificationTests.moc"
