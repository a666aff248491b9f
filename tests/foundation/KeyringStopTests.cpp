// A stop while a keyring call never returns: measured from outside the
// process, which ends within its budget all the same.
#include <QElapsedTimer>
#include <QProcess>
#include <csignal>
#include <gtest/gtest.h>

namespace {

// The program's own grace for the step, and room for a machine busy on every core.
constexpr int stopBudgetMs = 5000;

TEST(KeyringStop, EndsTheProcessWhateverTheKeyringCallDoes) {
    QProcess program;
    program.start(QStringLiteral(STOP_DURING_KEYRING_CALL_TOOL), {});
    ASSERT_TRUE(program.waitForStarted(30000));
    QByteArray said;
    while (!said.contains("waiting\n") && program.state() == QProcess::Running && program.waitForReadyRead(30000))
        said += program.readAllStandardOutput();
    ASSERT_TRUE(said.contains("waiting\n")) << said.toStdString() << program.readAllStandardError().toStdString();

    QElapsedTimer stopping;
    stopping.start();
    ::kill(pid_t(program.processId()), SIGTERM);
    const bool ended = program.waitForFinished(stopBudgetMs);
    const qint64 took = stopping.elapsed();
    if (!ended) {
        program.kill();
        program.waitForFinished(10000);
    }
    EXPECT_TRUE(ended) << "still running " << took << " ms after SIGTERM";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(program.readAllStandardOutput().contains("given up"));
}

}  // namespace
