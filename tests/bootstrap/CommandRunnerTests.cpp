#include "platform/process/CommandRunner.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using platform::CommandResult;
using platform::CommandRunner;

TEST(CommandRunner, ArgumentsReachTheProgramUnchangedWithoutAShell) {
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
    EXPECT_TRUE(result.errorString.startsWith(QStringLiteral("korvalith-no-such-program: ")));

    QString error;
    EXPECT_FALSE(CommandRunner::system().startDetached(QStringLiteral("korvalith-no-such-program"), {}, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("korvalith-no-such-program: ")));
}

TEST(CommandRunner, ProgramPastItsTimeOutIsKilled) {
    const CommandResult result = CommandRunner::system().run(QStringLiteral("sleep"), {QStringLiteral("30")}, 100ms);
    EXPECT_EQ(result.state, CommandResult::State::timedOut);
    EXPECT_FALSE(result.errorString.isEmpty());
}

TEST(CommandRunner, DetachedProgramRunsOnItsOwn) {
    testsupport::ScratchDir dir;
    const QString marker = dir.file(QStringLiteral("started"));
    ASSERT_TRUE(CommandRunner::system().startDetached(QStringLiteral("touch"), {marker}, nullptr));
    EXPECT_TRUE(testsupport::spinUntil([&] { return QFile::exists(marker); }));
}
