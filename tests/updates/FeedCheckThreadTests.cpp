// What an update-feed check leaves on the worker thread it borrowed.
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

// The feed's signature is checked on a pool thread; OpenSSL's state for that
// thread (its error queue) goes when the check ends, so nothing of it is left
// to a thread that may still be ending while the process exits.
TEST(FeedCheckThread, KeepsNoOpenSslStateOnceTheCheckHasEnded) {
    QProcess probe;
    probe.start(QStringLiteral(KORVALITH_FEED_CHECK_PROBE), {});
    ASSERT_TRUE(probe.waitForFinished(60000));
    const QString errors = QString::fromUtf8(probe.readAllStandardError());
    ASSERT_EQ(probe.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    ASSERT_EQ(probe.exitCode(), 0) << errors.toStdString();
    const QString said = QString::fromUtf8(probe.readAllStandardOutput());
    const QRegularExpressionMatch freed = QRegularExpression(QStringLiteral("^freed (\\d+)\\n$")).match(said);
    ASSERT_TRUE(freed.hasMatch()) << said.toStdString();
    EXPECT_EQ(freed.captured(1).toInt(), 0) << "OpenSSL allocations of the worker thread still held after the check";
}
