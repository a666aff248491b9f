#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <vector>

// A notification server on its own connection to the session bus, under a
// name of its own (never org.freedesktop.Notifications, which parallel test
// processes would fight over). It records what it is sent.
class FakeNotificationServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notification {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
    };

    FakeNotificationServer();
    ~FakeNotificationServer() override;

    // False when the bus is missing or the name is taken.
    bool registered() const { return registered_; }
    // The bus name to hand to the client.
    QString service() const { return service_; }

    // What the server advertises; the default reads markup in the body.
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("sound")};
    // When set, Notify answers with this D-Bus error message.
    QString failNotifyWith;

    std::vector<Notification> received;
    int serverInformationCalls = 0;

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);
    void CloseNotification(uint id);

private:
    QString connectionName_;
    QString service_;
    bool registered_ = false;
    uint nextId_ = 1;
};
