// The end's marker is flushed to disk when it goes, as when it comes: a
// crash just after the keyring deleted the session must not bring the
// marker back alone, nor lose its removal. Checked on the system calls.
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <gtest/gtest.h>

namespace {

TEST(EndMarker, ItsRemovalIsFlushedAsItsCreationIs) {
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        GTEST_SKIP() << "strace is missing: run scripts/install-deps";
    // A scratch home with every XDG base folder under it keeps the tool's writes inside it and
    // makes the traced paths predictable.
    const testsupport::ScratchDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    // Each name maps to a lowercase subfolder, for example DATA_HOME to data_home, and the folder
    // path below depends on that.
    for (const char* name : {"DATA_HOME", "STATE_HOME", "CONFIG_HOME", "CACHE_HOME", "RUNTIME_DIR"}) {
        const QString path = home.file(QString::fromLatin1(name).toLower());
        QDir().mkpath(path);
        environment.insert(QStringLiteral("XDG_") + QString::fromLatin1(name), path);
    }
    const QString trace = home.file(QStringLiteral("trace"));
    // LeakSanitizer cannot run under ptrace; the rest of the sanitizers can.
    if (testsupport::sanitizedBuild)
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));

    // With -f, strace follows child processes and threads, -qq suppresses its own status lines,
    // and the -e filter keeps only the opens, unlinks and fsyncs this check reads.
    const testsupport::ToolRun run = testsupport::runTool(
        QStringLiteral("strace"),
        {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-e"), QStringLiteral("trace=openat,unlink,unlinkat,fsync"),
         QStringLiteral("-o"), trace, QStringLiteral(END_MARKER_TOOL)},
        environment);
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    const QString folder = home.file(QStringLiteral("data_home/Korvalith"));
    const QStringList calls = QString::fromUtf8(testsupport::readAll(trace)).split(u'\n', Qt::SkipEmptyParts);
    const QString marker = QRegularExpression::escape(folder + QStringLiteral("/.session-ended"));
    // Matches a successful removal of the marker in either form strace prints: unlink with the
    // path alone, or unlinkat with AT_FDCWD and flags 0.
    const QRegularExpression removed(QStringLiteral(R"(unlink(at)?\((AT_FDCWD, )?"%1"(, 0)?\)\s+= 0)").arg(marker));
    const QRegularExpression folderOpened(
        QStringLiteral(R"(openat\(AT_FDCWD, "%1", [^)]*O_DIRECTORY[^)]*\)\s+= (\d+))").arg(QRegularExpression::escape(folder)));
    // The last successful removal in the trace is kept, so the flush that is looked for must
    // follow the final one.
    qsizetype removal = -1;
    for (qsizetype i = 0; i < calls.size(); ++i)
        if (removed.match(calls[i]).hasMatch()) removal = i;
    ASSERT_GE(removal, 0) << "the marker was never removed:\n" << calls.join(u'\n').toStdString();
    bool flushed = false;
    // After the removal, each later O_DIRECTORY open of the folder yields a descriptor number; a
    // successful fsync on that same number, appearing after the open, counts as the flush.
    for (qsizetype i = removal + 1; i < calls.size() && !flushed; ++i) {
        const QRegularExpressionMatch opened = folderOpened.match(calls[i]);
        if (!opened.hasMatch()) continue;
        const QRegularExpression synced(QStringLiteral(R"(fsync\(%1\)\s+= 0)").arg(opened.captured(1)));
        for (qsizetype j = i + 1; j < calls.size() && !flushed; ++j) flushed = synced.match(calls[j]).hasMatch();
    }
    EXPECT_TRUE(flushed) << "no flush of the folder after the marker's removal:\n" << calls.mid(removal).join(u'\n').toStdString();
}

}  // namespace
