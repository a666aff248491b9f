// A secret-store call that another thread stops, against a real keyring on a
// session bus of the test's own with the distribution's configuration, and
// the keyring's own password prompt on a private X display: a call waiting
// on a keyring that does not answer, and one waiting on a person at that
// prompt, which goes off the screen. The store runs in a process of
// its own, which a line on its standard input stops.
#include "tests/support/Desktop.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <gtest/gtest.h>

using testsupport::Desktop;
using testsupport::PrivateSessionBus;
using testsupport::spinUntil;

namespace {

using namespace std::chrono_literals;

const QString service = QStringLiteral("ro.mirovance.korvalith.helper.remote-session");
const QString account = QStringLiteral("korvalith-session");
const QString promptTitle = QStringLiteral("Unlock Login Keyring");

// Far below the 25 s of one D-Bus time-out, which a call that is not stopped waits.
constexpr qint64 promptly = 3000;

class StoppedCall : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon"})
            ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) << tool << " is missing";
        const QString missing = Desktop::missingTools();
        ASSERT_TRUE(missing.isEmpty()) << missing.toStdString() << " missing: run scripts/install-deps";
        ASSERT_EQ(desktop.start(), QString());
        for (const char* folder : {"data", "runtime"}) ASSERT_TRUE(QDir().mkpath(home.file(QString::fromLatin1(folder))));
        QFile::setPermissions(home.file(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.file(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.file(QStringLiteral("runtime")));
        // The bus starts the keyring's prompter on this display.
        environment.insert(QStringLiteral("DISPLAY"), desktop.display());
        ASSERT_EQ(bus.start(PrivateSessionBus::Activation::standard, environment), QString());
        environment = bus.on(environment);
        ASSERT_EQ(bus.startKeyring(environment), QString());
        const testsupport::ToolRun stored =
            testsupport::runTool(QStringLiteral(SECRET_STORE_TOOL), {QStringLiteral("store"), service, account, QStringLiteral("{}")},
                                 environment);
        ASSERT_EQ(stored.output.trimmed(), QStringLiteral("0")) << stored.output.toStdString();
    }

    // A lookup that may prompt, in a process of its own, running; `options`
    // go before the command.
    QProcess& startLookup(const QStringList& options = {}) {
        call.setProcessEnvironment(environment);
        call.start(QStringLiteral(SECRET_STORE_TOOL),
                   options + QStringList{QStringLiteral("--stop-on-input"), QStringLiteral("lookup"), service, account});
        EXPECT_TRUE(call.waitForStarted());
        return call;
    }
    // True once the lookup has said `line`; false when it ended or said nothing by then.
    bool awaitSaid(const QByteArray& line) {
        return spinUntil([&] {
            heard += call.readAllStandardOutput();
            return heard.contains(line + '\n') || call.state() == QProcess::NotRunning;
        }, 30s) && heard.contains(line + '\n');
    }
    // The keyring's prompt, once it shows; empty when it does not come.
    QString awaitPrompt() const {
        QString prompt;
        spinUntil([&] {
            prompt = desktop.windowsTitled(promptTitle).value(0);
            return !prompt.isEmpty();
        }, 30s);
        return prompt;
    }

    // True once the lookup's first call is out to the secret service and
    // waits for its answer, as the tool says; false when the tool ended or
    // said nothing by then.
    bool awaitAsking() { return awaitSaid("asking"); }

    // What the stopped lookup answered, and how long after the stop it ended.
    struct Said {
        QString text;
        qint64 milliseconds;
    };
    Said stop() {
        QElapsedTimer took;
        took.start();
        call.write("stop\n");
        if (!call.waitForFinished(30000)) return {QStringLiteral("still running"), took.elapsed()};
        heard += call.readAllStandardOutput();
        const QStringList lines = QString::fromUtf8(heard).split(u'\n', Qt::SkipEmptyParts);
        return {lines.value(lines.size() - 1), took.elapsed()};
    }

    Desktop desktop;
    testsupport::ScratchDir home;
    PrivateSessionBus bus;
    QProcessEnvironment environment;
    QProcess call;
    QByteArray heard;  // what the lookup said so far
};

}  // namespace

TEST_F(StoppedCall, ACallWaitingOnAKeyringThatDoesNotAnswerEndsAtTheStop) {
    ASSERT_TRUE(bus.pauseKeyring());
    startLookup();
    // The stop comes to a call in flight: one stopped before it began ends at once anyway.
    ASSERT_TRUE(awaitAsking()) << heard.toStdString() << call.readAllStandardError().toStdString();

    const Said said = stop();

    EXPECT_TRUE(said.text.startsWith(QStringLiteral("unanswered stopped: "))) << said.text.toStdString();
    EXPECT_LT(said.milliseconds, promptly);
}

// The prompt goes off the screen. How: libsecret dismisses it, and
// gnome-keyring 42 aborts on the dismissal of an unlock prompt that shows (its
// queue of unlock prompts starts the dismissed one again); the bus starts it
// anew, still locked, at the next call. libsecret 0.20 then at times never
// returns from the call, which the agent does not wait for.
TEST_F(StoppedCall, ACallWaitingAtTheKeyringsPromptTakesThePromptAwayAtTheStop) {
    ASSERT_TRUE(bus.stopKeyring());
    ASSERT_EQ(bus.startKeyring(environment, PrivateSessionBus::Unlocked::no), QString());
    startLookup();
    QStringList prompts;
    ASSERT_TRUE(spinUntil([&] {
        prompts = desktop.windowsTitled(promptTitle);
        return !prompts.isEmpty();
    }, 30s)) << "the keyring did not ask for its password: " << call.readAll().toStdString();

    call.write("stop\n");

    EXPECT_TRUE(desktop.awaitHidden(prompts.first())) << "the prompt stays after the stop";
    EXPECT_TRUE(desktop.windowsTitled(promptTitle).isEmpty());
}

// Under a budget that lets the keyring's prompt show, the lookup waits for
// the person past the budget's deadline, and reads the item once they have
// typed the keyring's password: the deadline bounds a keyring that does not
// answer, never the person at its prompt.
TEST_F(StoppedCall, UnderABudgetThatMayPromptTheCallWaitsForThePersonPastItsDeadline) {
    ASSERT_TRUE(bus.stopKeyring());
    ASSERT_EQ(bus.startKeyring(environment, PrivateSessionBus::Unlocked::no), QString());
    startLookup({QStringLiteral("--budget"), QStringLiteral("1000"), QStringLiteral("--prompt-once")});
    const QString prompt = awaitPrompt();
    ASSERT_FALSE(prompt.isEmpty()) << "the keyring did not ask for its password: " << call.readAll().toStdString();

    ASSERT_TRUE(awaitSaid("past the deadline")) << heard.toStdString();
    EXPECT_EQ(call.state(), QProcess::Running) << heard.toStdString();
    desktop.typeInto(prompt, QString::fromLatin1(PrivateSessionBus::password));
    desktop.keys({QStringLiteral("Return")});

    ASSERT_TRUE(call.waitForFinished(30000)) << heard.toStdString();
    heard += call.readAllStandardOutput();
    EXPECT_TRUE(heard.endsWith("found {}\n")) << heard.toStdString();
}
