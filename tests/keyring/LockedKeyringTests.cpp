// The secret store against a login keyring that is locked, as a desktop's
// session bus leaves it: the bus starts the keyring again at the next call
// after it ended, or automatic log-in starts it without its password; one
// that stops answering; and one replaced while the store's process runs. Each
// case has a session bus of its own with the distribution's configuration
// (so the keyring can be started by a call) and a home of its own; the store
// runs in a process of its own on that bus. No display: nobody can answer an
// unlock prompt here.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "tests/keyring/NoPrompter.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::PrivateSessionBus;
using testsupport::spinUntil;
using testsupport::ToolRun;

namespace {

const QString service = QStringLiteral("ro.mirovance.korvalith.helper.remote-session");
const QString account = QStringLiteral("korvalith-session");
const QString value = QStringLiteral(R"({"credentialID":"cred-ana-1","email":"ana@example.test","staySignedIn":"1"})");

enum class Locked { killedAndStartedByTheBus, startedWithoutItsPassword };

void PrintTo(Locked how, std::ostream* os) {
    *os << (how == Locked::killedAndStartedByTheBus ? "KilledAndStartedByTheBus" : "StartedWithoutItsPassword");
}

class LockedKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon"})
            ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) << tool << " is missing";
        for (const char* folder : {"data", "runtime"}) ASSERT_TRUE(QDir().mkpath(home.file(QString::fromLatin1(folder))));
        QFile::setPermissions(home.file(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.file(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.file(QStringLiteral("runtime")));
        ASSERT_EQ(bus.start(PrivateSessionBus::Activation::standard, environment), QString());
        environment = bus.on(environment);
        ASSERT_EQ(bus.startKeyring(environment), QString());
    }

    // What the store says, and how long its call took, as the tool timed the
    // call alone: its process's start, Qt's and D-Bus's, is no part of it.
    struct Said {
        QString text;
        qint64 milliseconds;  // -1 when the tool said no time
    };
    Said tool(const QStringList& arguments, std::optional<int> budget = std::nullopt) const {
        QStringList all{QStringLiteral("--timed")};
        if (budget) all << QStringLiteral("--budget") << QString::number(*budget);
        const ToolRun run = testsupport::runTool(QStringLiteral(SECRET_STORE_TOOL), all + arguments, environment);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        // Only the answer: the keyring's and the prompter's complaints go to standard error too.
        const QStringList lines = run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        static const QRegularExpression tookLine(QStringLiteral("^took (\\d+) ms$"));
        qint64 took = -1;
        for (const QString& line : lines)
            if (const auto match = tookLine.match(line); match.hasMatch()) took = match.captured(1).toLongLong();
        EXPECT_GE(took, 0) << run.output.toStdString();
        return {lines.isEmpty() ? QString() : lines.last(), took};
    }
    QString lookup(std::optional<int> budget = std::nullopt) const {
        return tool({QStringLiteral("lookup"), service, account}, budget).text;
    }

    // The login keyring locked the way the case says; true once it serves locked.
    bool lock(Locked how) {
        if (how == Locked::killedAndStartedByTheBus) return bus.killKeyring();
        return bus.stopKeyring() && bus.startKeyring(environment, PrivateSessionBus::Unlocked::no).isEmpty();
    }

    testsupport::ScratchDir home;
    PrivateSessionBus bus;
    QProcessEnvironment environment;
};

class LockedKeyringHoldingTheItem : public LockedKeyring, public ::testing::WithParamInterface<Locked> {};

// The store in one process that answers command after command over the same
// connection to the secret service, as the agent's does for its whole run.
class ServingStore {
public:
    ServingStore(const QProcessEnvironment& environment, std::optional<int> budget) {
        process_.setProcessEnvironment(environment);
        QStringList arguments;
        if (budget) arguments << QStringLiteral("--budget") << QString::number(*budget);
        process_.start(QStringLiteral(SECRET_STORE_TOOL), arguments << QStringLiteral("serve"));
    }
    ~ServingStore() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }
    // The answer to one command; "no answer" when none came within the wait.
    QString ask(const QString& command) {
        process_.write(command.toUtf8() + '\n');
        if (!spinUntil([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }, 30s))
            return QStringLiteral("no answer");
        return QString::fromUtf8(process_.readLine()).trimmed();
    }

private:
    QProcess process_;
};

struct ReplacedCase {
    const char* name;
    std::optional<Locked> lockedAgain;  // the keyring that takes over is locked, the way it says; else unlocked
    std::optional<int> budget;
    QString command;
    QString answer;
    QString lookupAfter;  // what a lookup says then
};

void PrintTo(const ReplacedCase& c, std::ostream* os) { *os << c.name; }

class ReplacedKeyring : public LockedKeyring, public ::testing::WithParamInterface<ReplacedCase> {};

}  // namespace

// The item is there, but locked: no read, with or without a budget, says it
// is not, nothing deletes it, and once the keyring is unlocked it reads whole.
TEST_P(LockedKeyringHoldingTheItem, IsUnansweredUntilUnlockedAndNeverDeleted) {
    ASSERT_EQ(tool({QStringLiteral("store"), service, account, value}).text, QStringLiteral("0"));
    ASSERT_EQ(lookup(), QStringLiteral("found ") + value);
    ASSERT_TRUE(lock(GetParam()));

    EXPECT_EQ(lookup(), QStringLiteral("unanswered the item is locked and was not unlocked"));
    EXPECT_EQ(lookup(3000), QStringLiteral("unanswered the item is locked"));
    EXPECT_EQ(tool({QStringLiteral("contains"), service, account}).text, QStringLiteral("yes"));
    EXPECT_EQ(tool({QStringLiteral("remove"), service, account}, 3000).text, QStringLiteral("kept"));
    EXPECT_EQ(tool({QStringLiteral("remove"), service, account}).text, QStringLiteral("kept"));
    EXPECT_NE(tool({QStringLiteral("store"), service, account, QStringLiteral("other")}, 3000).text, QStringLiteral("0"));

    ASSERT_EQ(bus.unlockLoginKeyring(), QString());
    EXPECT_EQ(lookup(3000), QStringLiteral("found ") + value);
    EXPECT_EQ(lookup(), QStringLiteral("found ") + value);
}

INSTANTIATE_TEST_SUITE_P(Ways, LockedKeyringHoldingTheItem,
                         ::testing::Values(Locked::killedAndStartedByTheBus, Locked::startedWithoutItsPassword),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// Only an unlocked keyring can say that it holds no such item.
TEST_F(LockedKeyring, OnlyAnUnlockedKeyringSaysThereIsNoItem) {
    // Another item makes the login keyring exist on disk.
    ASSERT_EQ(tool({QStringLiteral("store"), service, QStringLiteral("another"), value}).text, QStringLiteral("0"));
    EXPECT_EQ(lookup(), QStringLiteral("absent"));
    EXPECT_EQ(lookup(3000), QStringLiteral("absent"));
    ASSERT_TRUE(lock(Locked::startedWithoutItsPassword));

    EXPECT_EQ(lookup(3000), QStringLiteral("unanswered the keyring is locked"));
    EXPECT_EQ(lookup(), QStringLiteral("unanswered the keyring is locked"));
    EXPECT_EQ(tool({QStringLiteral("remove"), service, account}, 3000).text, QStringLiteral("kept"));

    ASSERT_EQ(bus.unlockLoginKeyring(), QString());
    EXPECT_EQ(lookup(3000), QStringLiteral("absent"));
    EXPECT_EQ(tool({QStringLiteral("remove"), service, account}, 3000).text, QStringLiteral("removed"));
}

// A keyring that has stopped answering (SIGSTOP): under a budget every call
// ends by its deadline and reads as no answer, and nothing is written; also
// where the budget lets a prompt show, as no prompt comes.
TEST_F(LockedKeyring, AKeyringThatDoesNotAnswerHoldsNoCallPastTheBudget) {
    ASSERT_EQ(tool({QStringLiteral("store"), service, account, value}).text, QStringLiteral("0"));
    constexpr int budget = 1000;
    // An unbounded call waits for D-Bus's 25 s time-out. Past the deadline a
    // bounded one only waits for its watchdog and GDBus's threads to be
    // scheduled, which a machine busy on every core delays by far less.
    constexpr qint64 generous = budget + 2000;

    for (const QStringList& prompt : {QStringList(), QStringList{QStringLiteral("--prompt-once")}}) {
        SCOPED_TRACE(prompt.join(u' ').toStdString());
        ASSERT_TRUE(bus.pauseKeyring());
        const Said looked = tool(prompt + QStringList{QStringLiteral("lookup"), service, account}, budget);
        EXPECT_TRUE(looked.text.startsWith(QStringLiteral("unanswered no answer in time: "))) << looked.text.toStdString();
        EXPECT_LT(looked.milliseconds, generous);
        const Said removed = tool(prompt + QStringList{QStringLiteral("remove"), service, account}, budget);
        EXPECT_EQ(removed.text, QStringLiteral("kept"));
        EXPECT_LT(removed.milliseconds, generous);
        const Said contained = tool(prompt + QStringList{QStringLiteral("contains"), service, account}, budget);
        EXPECT_EQ(contained.text, QStringLiteral("no")) << "no answer reads as no item here";
        EXPECT_LT(contained.milliseconds, generous);
        const Said stored = tool(prompt + QStringList{QStringLiteral("store"), service, account, QStringLiteral("other")}, budget);
        EXPECT_NE(stored.text, QStringLiteral("0"));
        EXPECT_LT(stored.milliseconds, generous);

        ASSERT_TRUE(bus.resumeKeyring());
        EXPECT_EQ(lookup(3000), QStringLiteral("found ") + value);
    }
}

// A keyring service that has no login keyring yet, as on a first log-in
// without a password: a store under a budget is refused at once as locked,
// never by asking for a password for a new keyring, and makes none.
TEST_F(LockedKeyring, WithoutAnyKeyringAStoreUnderABudgetAsksNobody) {
    const QDir keyrings(home.file(QStringLiteral("data/keyrings")));
    ASSERT_TRUE(bus.stopKeyring());
    ASSERT_TRUE(QDir(keyrings).removeRecursively());
    ASSERT_EQ(bus.startKeyring(environment, PrivateSessionBus::Unlocked::no), QString());
    const NoPrompter prompter(bus.address().toUtf8());
    ASSERT_TRUE(prompter.registered());
    constexpr int budget = 3000;

    const Said stored = tool({QStringLiteral("store"), service, account, value}, budget);

    EXPECT_EQ(stored.text, QString::number(SECRET_ERROR_IS_LOCKED));
    EXPECT_LT(stored.milliseconds, budget) << "it waited for the budget to end";
    EXPECT_EQ(prompter.asked(), 0) << "a password was asked for";
    EXPECT_EQ(keyrings.entryList({QStringLiteral("*.keyring")}, QDir::Files), QStringList());
    EXPECT_EQ(lookup(budget), QStringLiteral("absent")) << "no keyring holds nothing";
}

// The keyring daemon ends and another takes its name on the bus while the
// store's process runs: the next call reaches the new one, within the same
// budget, and says what that one holds. Never "no answer" for a connection
// to the daemon that went.
TEST_P(ReplacedKeyring, TheNextCallReachesTheDaemonThatTookOver) {
    const ReplacedCase& c = GetParam();
    ASSERT_EQ(tool({QStringLiteral("store"), service, account, value}).text, QStringLiteral("0"));
    ServingStore store(environment, c.budget);
    const QString lookup = QStringLiteral("lookup %1 %2").arg(service, account);
    ASSERT_EQ(store.ask(lookup), QStringLiteral("found ") + value) << "the connection the replacement outlives";

    if (c.lockedAgain) {
        ASSERT_TRUE(lock(*c.lockedAgain));
    } else {
        ASSERT_TRUE(bus.stopKeyring());
        ASSERT_EQ(bus.startKeyring(environment), QString());
    }

    EXPECT_EQ(store.ask(c.command), c.answer);
    EXPECT_EQ(store.ask(lookup), c.lookupAfter);
}

namespace {

const QString lookupCommand = QStringLiteral("lookup %1 %2").arg(service, account);
const QString found = QStringLiteral("found ") + value;

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Calls, ReplacedKeyring,
    ::testing::Values(
        ReplacedCase{"LookupWithoutABudget", std::nullopt, std::nullopt, lookupCommand, found, found},
        ReplacedCase{"LookupUnderABudget", std::nullopt, 3000, lookupCommand, found, found},
        ReplacedCase{"Contains", std::nullopt, 3000, QStringLiteral("contains %1 %2").arg(service, account),
                     QStringLiteral("yes"), found},
        ReplacedCase{"Store", std::nullopt, 3000, QStringLiteral("store %1 %2 other").arg(service, account),
                     QStringLiteral("0"), QStringLiteral("found other")},
        ReplacedCase{"Remove", std::nullopt, 3000, QStringLiteral("remove %1 %2").arg(service, account),
                     QStringLiteral("removed"), QStringLiteral("absent")},
        ReplacedCase{"LookupLockedByTheBus", Locked::killedAndStartedByTheBus, 3000, lookupCommand,
                     QStringLiteral("unanswered the item is locked"), QStringLiteral("unanswered the item is locked")},
        ReplacedCase{"RemoveLockedWithoutItsPassword", Locked::startedWithoutItsPassword, 3000,
                     QStringLiteral("remove %1 %2").arg(service, account), QStringLiteral("kept"),
                     QStringLiteral("unanswered the item is locked")}),
    [](const auto& info) { return std::string(info.param.name); });
