/*
 * Tests CommandRunner::system() against real programs: arguments passed without a shell, output,
 * error output and exit code kept apart, a program that cannot start, and a time-out that kills.
 * It also covers detached starts and runUnlessStopped, which ends a run once its stop token is
 * triggered from another thread. Each test starts actual processes (printf, sh, sleep, touch) and
 * checks the resulting CommandResult.
 */
#include "platform/process/CommandRunner.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <atomic>
#include <stop_token>
#include <thread>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using platform::CommandResult;
using platform::CommandRunner;

TEST(CommandRunner, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    // Each argument carries characters a shell would expand, split or run; printf "%s\n" prints
    // each one on its own line, so the output matches only if none was changed.
    const QStringList arguments{QStringLiteral("a b"), QStringLiteral("$HOME"), QStringLiteral("x;rm -rf y"),
                                QStringLiteral("*"), QStringLiteral("\"q'"), QStringLiteral("`id`")};
    const CommandResult result =
        CommandRunner::system().run(QStringLiteral("printf"), QStringList{QStringLiteral("%s\\n")} + arguments, 10s);
    ASSERT_TRUE(result.finished()) << result.errorString.toStdString();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(QString::fromUtf8(result.standardOutput), arguments.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

TEST(CommandRunner, KeepsOutputErrorAndStatusApart) {
    const CommandResult result = CommandRunner::system().run(
        QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exit 7")}, 10s);
    ASSERT_TRUE(result.finished());
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_EQ(result.standardOutput, QByteArray("out\n"));
    EXPECT_EQ(result.standardError, QByteArray("err\n"));
}

TEST(CommandRunner, MissingProgramDoesNotStart) {
    const CommandResult result = CommandRunner::system().run(QStringLiteral("korvalith-no-such-program"), {}, 10s);
    EXPECT_EQ(result.state, CommandResult::State::failedToStart);
    // The error text starts with the program name and a colon, both for run and for startDetached.
    EXPECT_TRUE(result.errorString.startsWith(QStringLiteral("korvalith-no-such-program: ")));

    QString error;
    EXPECT_FALSE(CommandRunner::system().startDetached(QStringLiteral("korvalith-no-such-program"), {}, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("korvalith-no-such-program: ")));
}

TEST(CommandRunner, ProgramPastItsTimeOutIsKilled) {
    // 100 ms against a 30 s sleep: the state is timedOut and an error text is set.
    const CommandResult result = CommandRunner::system().run(QStringLiteral("sleep"), {QStringLiteral("30")}, 100ms);
    EXPECT_EQ(result.state, CommandResult::State::timedOut);
    EXPECT_FALSE(result.errorString.isEmpty());
}

TEST(CommandRunner, DetachedProgramRunsOnItsOwn) {
    testsupport::ScratchDir dir;
    const QString marker = dir.file(QStringLiteral("started"));
    ASSERT_TRUE(CommandRunner::system().startDetached(QStringLiteral("touch"), {marker}, nullptr));
    // startDetached returns without waiting for touch, so the test polls for the marker.
    EXPECT_TRUE(testsupport::spinUntil([&] { return QFile::exists(marker); }));
}

// A run that only looks can be broken off from another thread: the program is
// killed at once, long before its time-out; asked before, it never starts.
TEST(CommandRunner, ARunAskedToStopEndsAtOnce) {
    testsupport::ScratchDir dir;
    const QString marker = dir.file(QStringLiteral("started"));
    // sh -c receives the marker as $0; the script touches it to show the program has started, then
    // exec replaces sh with sleep.
    const QStringList sleeper{QStringLiteral("-c"), QStringLiteral("touch \"$0\"; exec sleep 30"), marker};
    std::stop_source stop;
    std::atomic<bool> running{false};
    std::thread stopper([&] {
        // The stop is requested once the marker appears. If it never appears, running stays false
        // and the stop is still sent, so the run does not last its full minute.
        running = testsupport::spinUntil([&] { return QFile::exists(marker); });
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const CommandResult result = CommandRunner::system().runUnlessStopped(QStringLiteral("sh"), sleeper, 60s, stop.get_token());
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_TRUE(running) << "the program did not start";
    EXPECT_EQ(result.state, CommandResult::State::stopped);
    // Far below the 60 s time-out, so the run ended because of the stop.
    EXPECT_LT(took, 20s);

    QFile::remove(marker);
    // The same token is already stopped: the state is stopped and the marker removed above does
    // not come back, so the program never started.
    const CommandResult never = CommandRunner::system().runUnlessStopped(QStringLiteral("sh"), sleeper, 60s, stop.get_token());
    EXPECT_EQ(never.state, CommandResult::State::stopped);
    EXPECT_FALSE(QFile::exists(marker));
    // Without a stop it runs to the end.
    const CommandResult whole = CommandRunner::system().runUnlessStopped(
        QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("sleep 0.2; echo done")}, 10s, std::stop_source().get_token());
    // A fresh stop_source's token is never triggered, so the run finishes and returns its output.
    ASSERT_TRUE(whole.finished());
    EXPECT_EQ(whole.standardOutput, QByteArray("done\n"));
}
