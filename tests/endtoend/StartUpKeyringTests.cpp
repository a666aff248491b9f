// The keyring at the agent's start: the predecessor's items it clears away at
// every start, in a login keyring that is locked or that never answers, and
// the keyring's own prompt for its password when a stop comes while it shows.
#include "tests/endtoend/World.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>

using namespace endtoend;

namespace {

// Some of the predecessor's items, as it left them in the login keyring.
const QList<QPair<QString, QString>> predecessorItems{
    {QStringLiteral("ro.mirovance.helper.credentials"), QStringLiteral("tesmerin-user")},
    {QStringLiteral("ro.mirovance.helper.remote-session"), QStringLiteral("tesmerin-session")},
    {QStringLiteral("ro.mirovance.helper.history-device-key"), QStringLiteral("tesmerin-history")},
};

const QString deletedLine = QStringLiteral("[INFO] Tesmerin (vechi): element keychain șters — %1/%2");
const QString lockedLine =
    QStringLiteral("[INFO] Tesmerin (vechi): keychain blocat — elementele rămân până la o pornire cu keychain-ul deschis");
const QString silentLine = QStringLiteral("[ERROR] Tesmerin (vechi): keychain-ul nu răspunde (");
const QString failedLine = QStringLiteral("[ERROR] Tesmerin (vechi): ștergere keychain eșuată");

// Long enough for a start on a loaded machine, far below one D-Bus time-out (25 s).
constexpr auto startBound = 15s;

class StartUpKeyring : public EndToEnd {
protected:
    // The predecessor's items stored by another program (secret-tool), each
    // under its service and account.
    void storePredecessorItems() {
        for (const auto& [service, account] : predecessorItems) {
            QProcess tool;
            tool.setProcessEnvironment(world.bus().on(QProcessEnvironment::systemEnvironment()));
            tool.setProcessChannelMode(QProcess::MergedChannels);
            tool.start(QStringLiteral("secret-tool"), {QStringLiteral("store"), QStringLiteral("--label=Tesmerin"),
                                                       QStringLiteral("service"), service, QStringLiteral("account"), account});
            tool.write("old secret");
            tool.closeWriteChannel();
            ASSERT_TRUE(tool.waitForFinished(20000));
            ASSERT_EQ(tool.exitCode(), 0) << tool.readAll().toStdString();
        }
    }

    // The predecessor's items the keyring holds, locked or not, asked without
    // unlocking anything.
    int predecessorItemsLeft() {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        const QDBusConnection bus = QDBusConnection::connectToBus(world.bus().address(), QStringLiteral("predecessor-items"));
        int left = 0;
        for (const auto& [service, account] : predecessorItems) {
            QDBusMessage search = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
            search << QVariant::fromValue(QMap<QString, QString>{{QStringLiteral("service"), service},
                                                                 {QStringLiteral("account"), account}});
            const QDBusMessage found = bus.call(search, QDBus::Block, 10000);
            if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 2) {
                ADD_FAILURE() << "SearchItems: " << found.errorMessage().toStdString();
                return -1;
            }
            for (const QVariant& paths : found.arguments())
                left += int(qdbus_cast<QList<QDBusObjectPath>>(paths).size());
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("predecessor-items"));
        return left;
    }

    // Whether the keyring's prompt showed at any moment until `done` held.
    bool promptShowedUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        bool showed = false;
        spinUntil([&] {
            showed = showed || !world.desktop.windowsTitled(World::unlockPromptTitle).isEmpty();
            return done();
        }, timeout);
        return showed || !world.desktop.windowsTitled(World::unlockPromptTitle).isEmpty();
    }
};

}  // namespace

// Automatic log-in leaves the login keyring locked. The predecessor's items in
// it wait, without a prompt, for a start where the keyring is open, which
// removes them; the start and the stop wait on nobody.
TEST_F(StartUpKeyring, ThePredecessorsItemsInALockedKeyringWaitWithoutAPrompt) {
    ASSERT_EQ(world.start(false), QString());
    storePredecessorItems();
    ASSERT_EQ(predecessorItemsLeft(), int(predecessorItems.size()));
    ASSERT_TRUE(world.lockKeyring(false));

    QProcess& agent = world.startAgent();

    // The cleanup runs beside the start-up: either line may come first.
    const bool prompted = promptShowedUntil([&] {
        const QStringList lines = world.logLines();
        return lines.contains(lockedLine) && lines.contains(readyLine);
    }, startBound);
    EXPECT_FALSE(prompted) << "the keyring asked for its password";
    ASSERT_TRUE(world.logLines().contains(readyLine)) << world.log().toStdString();
    ASSERT_TRUE(world.logLines().contains(lockedLine)) << world.log().toStdString();
    const QStringList lines = world.logLines();
    EXPECT_EQ(lines.count(lockedLine), 1) << world.log().toStdString();
    EXPECT_TRUE(lines.filter(failedLine).isEmpty()) << world.log().toStdString();
    EXPECT_TRUE(stopsWithinTheBudget(world, agent)) << world.log().toStdString();
    EXPECT_EQ(predecessorItemsLeft(), int(predecessorItems.size()));

    ASSERT_EQ(world.bus().unlockLoginKeyring(), QString());
    const qsizetype linesBefore = world.logLines().size();
    QProcess& again = world.startAgent();
    for (const auto& [service, account] : predecessorItems)
        EXPECT_TRUE(world.awaitLog(deletedLine.arg(service, account), linesBefore, startBound)) << world.log().toStdString();
    EXPECT_EQ(predecessorItemsLeft(), 0);
    EXPECT_FALSE(world.logLines().mid(linesBefore).contains(lockedLine));
    EXPECT_TRUE(stopsWithinTheBudget(world, again)) << world.log().toStdString();
}

// A keyring that has stopped answering (SIGSTOP): the start is ready at once,
// the cleanup says so in one line once its budget is spent, and a stop ends
// the agent within the service manager's patience.
TEST_F(StartUpKeyring, AKeyringThatNeverAnswersHoldsNeitherTheStartNorTheStop) {
    ASSERT_EQ(world.start(false), QString());
    storePredecessorItems();
    ASSERT_TRUE(world.bus().pauseKeyring());

    QProcess& agent = world.startAgent();

    ASSERT_TRUE(world.awaitLog(readyLine, 0, startBound)) << world.log().toStdString();
    const auto silent = [&] { return world.logLines().filter(silentLine); };
    ASSERT_TRUE(spinUntil([&] { return !silent().isEmpty(); }, startBound)) << world.log().toStdString();
    EXPECT_EQ(silent().size(), 1) << world.log().toStdString();
    EXPECT_TRUE(silent().value(0).startsWith(silentLine + QStringLiteral("no answer in time"))) << world.log().toStdString();
    EXPECT_TRUE(world.logLines().filter(failedLine).isEmpty()) << world.log().toStdString();
    EXPECT_TRUE(stopsWithinTheBudget(world, agent)) << world.log().toStdString();
    ASSERT_TRUE(world.bus().resumeKeyring());
    EXPECT_EQ(predecessorItemsLeft(), int(predecessorItems.size()));
}

// After a crash the start asks the keyring for the stored session; one that
// has stopped answering (SIGSTOP) holds the start for a short budget, not for
// D-Bus's time-outs: the session is left undecided, the certificates stay, and
// the agent is ready and stops within the service manager's patience.
TEST_F(StartUpKeyring, AKeyringThatNeverAnswersAfterACrashHoldsTheStartOnlyForItsBudget) {
    ASSERT_EQ(world.start(false), QString());
    ASSERT_NO_FATAL_FAILURE(crashAfterSigningIn(false));
    const World::Kept before = world.kept();
    ASSERT_TRUE(world.bus().pauseKeyring());
    const qsizetype linesBefore = world.logLines().size();

    QProcess& agent = world.startAgent();

    ASSERT_TRUE(world.awaitLog(readyLine, linesBefore, startBound)) << world.log().toStdString();
    const QStringList lines = world.logLines().mid(linesBefore);
    EXPECT_EQ(lines.filter(undecidedLine(Moment::startAfterACrash) + QStringLiteral("no answer in time")).size(), 1)
        << world.log().toStdString();
    EXPECT_FALSE(lines.contains(uncleanLine));
    EXPECT_TRUE(world.kept() == before) << "the certificates or the token changed";
    EXPECT_TRUE(stopsWithinTheBudget(world, agent)) << world.log().toStdString();
    EXPECT_TRUE(world.markerExists());
    ASSERT_TRUE(world.bus().resumeKeyring());
}

// After a crash the start asks the locked keyring for the stored session,
// and the keyring asks the person for its password. A stop meanwhile ends
// the agent at once, and the prompt it caused leaves the screen: the agent
// dismisses it (gnome-keyring 42 aborts on that; the bus starts it again,
// locked, at the next call).
TEST_F(StartUpKeyring, AStopWhileTheStartUpsUnlockPromptShowsWithdrawsIt) {
    ASSERT_EQ(world.start(false), QString());
    ASSERT_NO_FATAL_FAILURE(crashAfterSigningIn(false));
    ASSERT_TRUE(world.lockKeyring(true));
    const World::Kept before = world.kept();

    QProcess& agent = world.startAgent();
    const QString prompt = world.awaitUnlockPrompt();
    ASSERT_FALSE(prompt.isEmpty()) << "the keyring did not ask for its password";

    // The killed agent's socket is still there: this one never got to its own.
    ::kill(pid_t(agent.processId()), SIGTERM);
    ASSERT_TRUE(agent.waitForFinished(int(std::chrono::milliseconds(stopBudget).count()))) << world.log().toStdString();
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    EXPECT_TRUE(spinUntil([&] { return world.desktop.windowsTitled(World::unlockPromptTitle).isEmpty(); }, 5s))
        << "the prompt stays after the agent has gone";
    // Nothing was decided: the next start with the keyring open does it.
    EXPECT_TRUE(world.markerExists());
    EXPECT_TRUE(world.kept() == before) << "the certificates or the token changed";
}
