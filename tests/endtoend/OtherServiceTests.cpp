// The real agent after the sign-in address in Info.json changed: the session
// the keyring holds was issued by the service configured before. A listener
// stands in for the service configured now: it must receive nothing, neither
// the refresh token nor a connection. The agent ends the session and says so.
#include "tests/endtoend/World.h"

#include <QTcpServer>
#include <QTcpSocket>

using namespace endtoend;

TEST_F(EndToEnd, ASessionOfTheServiceConfiguredBeforeGoesNowhere) {
    ASSERT_EQ(world.start(false), QString());
    world.signInBeforehand(false);
    ASSERT_EQ(world.storedSessionItem(), QStringLiteral("present"));

    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    QByteArray received;
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = listener.nextPendingConnection()) {
            ++connections;
            QObject::connect(socket, &QTcpSocket::readyRead, [&received, socket] { received += socket->readAll(); });
        }
    });
    const QString infoPath = world.home.file(QStringLiteral("Info.json"));
    QJsonObject info = QJsonDocument::fromJson(testsupport::readAll(infoPath)).object();
    const QString before = info.value(QStringLiteral("KorvalithAuthURL")).toString();
    const QString now = QStringLiteral("http://127.0.0.1:%1").arg(listener.serverPort());
    info.insert(QStringLiteral("KorvalithAuthURL"), now);
    testsupport::writeAll(infoPath, QJsonDocument(info).toJson());

    world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    QProcess& application = world.startSigning();
    const QString panel = world.awaitPanel();
    ASSERT_FALSE(panel.isEmpty()) << world.log().toStdString();
    world.desktop.typeInto(panel, pin);
    world.desktop.keys({QStringLiteral("Return")});

    const QString ended = QStringLiteral("[ERROR] Sesiunea memorată a fost emisă de alt serviciu (%1) decât cel configurat (%2) — "
                                         "nu o folosesc și o închei; utilizatorul trebuie să se conecteze din nou")
                              .arg(before, now);
    EXPECT_TRUE(world.awaitLog(ended)) << world.log().toStdString();
    EXPECT_TRUE(spinUntil([&] { return world.storedSessionItem() == QStringLiteral("absent"); }, 30s))
        << world.storedSessionItem().toStdString();
    // pkcs11-tool asks once more, in several parts, when the one-part
    // signature fails: the person cancels both.
    for (int request = 1; request <= 2; ++request) {
        const QString shown = request == 1 ? panel : world.awaitPanel();
        ASSERT_FALSE(shown.isEmpty()) << "request " << request;
        world.desktop.activate(shown);
        world.desktop.keys({QStringLiteral("Escape")});
        ASSERT_TRUE(spinUntil([&] {
            return world.logLines().count(QStringLiteral("[INFO] Semnare anulată de utilizator")) == request;
        })) << "request " << request;
    }
    ASSERT_TRUE(application.waitForFinished(60000)) << world.log().toStdString();
    EXPECT_NE(application.exitCode(), 0);

    EXPECT_EQ(connections, 0) << "the service configured now was reached: " << received.toStdString();
    EXPECT_EQ(world.logLines().count(ended), 1) << world.log().toStdString();
}
