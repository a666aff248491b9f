/*
 * Tests the log line format, the file appender and the shared log writer. formatLine builds one
 * time-stamped line with control characters escaped. LogFile::append writes a line to a path,
 * rotates at one million bytes into numbered copies up to .3, and refuses both partial writes and
 * FIFOs. LogUtils queues lines, bounded by maxQueuedBytes, for a log thread that writes them under
 * the state folder. The multi-process and multi-thread checks run a separate writer tool with
 * XDG_STATE_HOME set to a scratch folder, then read every rotated copy from oldest to newest.
 */
#include "agent/foundation/LogFile.h"
#include "agent/foundation/LogUtils.h"
#include "tests/support/FifoTrap.h"
#include "tests/support/TestSupport.h"

#include <QDateTime>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <csignal>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using testsupport::readAll;
using testsupport::ScratchDir;
using testsupport::writeAll;

namespace {

// Every line has this shape: a bracketed local time with milliseconds, a bracketed INFO or ERROR
// level, one space, then the message. The three captures are time, level and message.
const QRegularExpression linePattern(
    QStringLiteral(R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\] \[(INFO|ERROR)\] (.*)$)"));

std::string pathOf(const QString& path) { return path.toStdString(); }

}  // namespace

TEST(LogLine, HasTheExactShapeAndTheCurrentLocalTime) {
    // A window of one second on either side absorbs the truncation to milliseconds and any
    // scheduling delay, so the stamp must be the current local time within that window.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
    const std::string line = LogUtils::formatLine(QStringLiteral("ERROR"), QStringLiteral("Semnare eșuată"));
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1000);

    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // Drops the final line feed; any other line feed left in the text would mean the message split
    // the line.
    const QString text = QString::fromUtf8(line).chopped(1);
    EXPECT_FALSE(text.contains(u'\n'));
    const auto match = linePattern.match(text);
    ASSERT_TRUE(match.hasMatch()) << line;
    EXPECT_EQ(match.captured(2), QStringLiteral("ERROR"));
    EXPECT_EQ(match.captured(3), QStringLiteral("Semnare eșuată"));
    const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    ASSERT_TRUE(stamp.isValid());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST(LogLine, EmptyMessageStillGivesAFullLine) {
    const std::string line = LogUtils::formatLine(QStringLiteral("INFO"), QString());
    // The length must equal that of a fixed sample line, so the time stamp keeps its full width
    // and an empty message still leaves the space after the level.
    EXPECT_TRUE(line.size() == std::string("[2026-01-01 00:00:00.000] [INFO] \n").size()) << line;
    EXPECT_TRUE(line.ends_with("] [INFO] \n")) << line;
}

// Text from outside (a request's fields, a server's answer) cannot start a line of its own.
struct EscapeCase {
    const char* name;
    QString message;
    QString written;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class LogLineEscapes : public ::testing::TestWithParam<EscapeCase> {};

// Only the message capture is compared, so each case shows how the escaping alone rewrites the
// input.
TEST_P(LogLineEscapes, OneEventIsOneLine) {
    const std::string line = LogUtils::formatLine(QStringLiteral("INFO"), GetParam().message);
    ASSERT_TRUE(line.ends_with('\n'));
    const QString text = QString::fromUtf8(line).chopped(1);
    const auto match = linePattern.match(text);
    ASSERT_TRUE(match.hasMatch()) << line;
    EXPECT_EQ(match.captured(3), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, LogLineEscapes,
    ::testing::Values(
        EscapeCase{"ForgedEntry", QStringLiteral("hashOid=1.2\n[2026-01-01 00:00:00.000] [ERROR] forged"),
                   QStringLiteral("hashOid=1.2\\n[2026-01-01 00:00:00.000] [ERROR] forged")},
        EscapeCase{"CarriageReturnAndTab", QStringLiteral("a\r\tb"), QStringLiteral("a\\r\\tb")},
        EscapeCase{"OtherControls", QString::fromUtf16(u"a\u0000b\u001bc\u007fd\u0085e", 9),
                   QStringLiteral("a\\x00b\\x1bc\\x7fd\\x85e")},
        EscapeCase{"UnicodeLineSeparators", QString::fromUtf16(u"a\u2028b\u2029c"), QStringLiteral("a\\u2028b\\u2029c")},
        EscapeCase{"OrdinaryTextUnchanged", QStringLiteral("Semnare eșuată: \\ {\"a\":1} — ok"),
                   QStringLiteral("Semnare eșuată: \\ {\"a\":1} — ok")}),
    [](const auto& info) { return std::string(info.param.name); });

// A file-size limit for one scope: the way to make write() stop short, as a
// full disk does.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored so that a write over the limit returns short or with an error instead of
    // killing the test process; the old limit and the old handler are saved so the destructor can
    // restore them.
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

TEST(LogFileWrite, ALineThatDoesNotFitLeavesNoPartBehind) {
    ScratchDir dir;
    const QString log = dir.file(QStringLiteral("helper.log"));
    writeAll(log, "first line\n");
    bool written = true;
    {
        // The first line takes 11 bytes of the 16-byte limit, which leaves no room for the 12-byte
        // second line.
        const FileSizeLimit limit(16);  // room for five more bytes
        written = LogFile::append(pathOf(log), "second line\n");
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(readAll(log), QByteArray("first line\n"));

    // With the limit lifted, the file must still end exactly at the first line, so the third line
    // starts on a line of its own.
    EXPECT_TRUE(LogFile::append(pathOf(log), "third line\n"));
    EXPECT_EQ(readAll(log), QByteArray("first line\nthird line\n")) << "a half line joined the next";
}

// existingSize is the file's size before the append; rotates says whether that append moves the
// old content to .1.
struct RotationCase {
    const char* name;
    qint64 existingSize;
    bool rotates;
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class LogRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(LogRotation, RotatesOnlyFromOneMillionBytes) {
    ScratchDir dir;
    const QString log = dir.file(QStringLiteral("helper.log"));
    const QByteArray old(GetParam().existingSize, 'a');
    writeAll(log, old);

    LogFile::append(pathOf(log), "new line\n");

    if (GetParam().rotates) {
        EXPECT_EQ(readAll(log), QByteArray("new line\n"));
        EXPECT_EQ(readAll(log + QStringLiteral(".1")), old);
    } else {
        EXPECT_EQ(readAll(log), old + "new line\n");
        EXPECT_FALSE(QFile::exists(log + QStringLiteral(".1")));
    }
}

// At 999,999 bytes the line is appended; at 1,000,000 and above the old file is rotated first, so
// the new line lands in a fresh file.
INSTANTIATE_TEST_SUITE_P(Boundary, LogRotation,
                         ::testing::Values(RotationCase{"JustBelow", 999'999, false},
                                           RotationCase{"Exactly", 1'000'000, true},
                                           RotationCase{"Above", 1'000'050, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// .3 is the last copy kept: its content is dropped, .2 and .1 shift up by one, and the full file
// becomes .1.
TEST(LogRotation, WithAllCopiesTheOldestIsLostAndTheOthersMoveUp) {
    ScratchDir dir;
    const QString log = dir.file(QStringLiteral("helper.log"));
    const QByteArray current(1'000'000, 'c');
    writeAll(log, current);
    writeAll(log + ".1", "one");
    writeAll(log + ".2", "two");
    writeAll(log + ".3", "three");

    LogFile::append(pathOf(log), "x\n");

    EXPECT_EQ(readAll(log), QByteArray("x\n"));
    EXPECT_EQ(readAll(log + ".1"), current);
    EXPECT_EQ(readAll(log + ".2"), QByteArray("one"));
    EXPECT_EQ(readAll(log + ".3"), QByteArray("two"));
    EXPECT_FALSE(QFile::exists(log + ".4"));
}

// With .1 missing, the full file takes .1 and the existing .2 moves to .3, which leaves .2 absent.
TEST(LogRotation, AGapInTheChainIsSkipped) {
    ScratchDir dir;
    const QString log = dir.file(QStringLiteral("helper.log"));
    writeAll(log, QByteArray(1'000'000, 'c'));
    writeAll(log + ".2", "two");  // no .1

    LogFile::append(pathOf(log), "x\n");

    EXPECT_EQ(readAll(log + ".1").size(), 1'000'000);
    EXPECT_EQ(readAll(log + ".3"), QByteArray("two"));
    EXPECT_FALSE(QFile::exists(log + ".2"));
}

TEST(LogFileMode, ANewFileIsOwnerOnlyEvenUnderAnOpenUmask) {
    ScratchDir dir;
    const QString log = dir.file(QStringLiteral("helper.log"));
    // An umask of 0 removes no permission bits, so the 0600 result shows that owner-only access
    // comes from the appender itself.
    const mode_t previous = ::umask(0);
    LogFile::append(pathOf(log), "first\n");
    ::umask(previous);

    struct stat info {};
    ASSERT_EQ(::stat(log.toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(LogUtilsFile, LinesReachHelperLogInTheStateFolderInOrder) {
    const QString expected = testsupport::processHome() + QStringLiteral("/state/Korvalith/helper.log");
    EXPECT_EQ(QString::fromStdString(LogUtils::logFilePath()), expected);

    // Earlier tests may have written to the same shared log, so only the last two lines are
    // checked.
    LogUtils::info(QStringLiteral("pornit"));
    LogUtils::error(QStringLiteral("eroare de test"));
    LogUtils::flush();

    const QStringList lines = QString::fromUtf8(readAll(expected)).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    const auto info = linePattern.match(lines.at(lines.size() - 2));
    const auto error = linePattern.match(lines.last());
    ASSERT_TRUE(info.hasMatch() && error.hasMatch());
    EXPECT_EQ(info.captured(2) + u' ' + info.captured(3), QStringLiteral("INFO pornit"));
    EXPECT_EQ(error.captured(2) + u' ' + error.captured(3), QStringLiteral("ERROR eroare de test"));
}

// Two processes (bootstrap and agent) append to one file, across a rotation,
// and each writes its last queued lines only at exit.
TEST(LogUtilsFile, TwoProcessesAppendingLoseAndTearNoLine) {
    ScratchDir dir;
    // 7000 lines from each process come to about 1.3 MB, enough to cross the one-million-byte mark
    // once and no more.
    constexpr int perProcess = 7000;  // about 1.3 MB together: one rotation
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_STATE_HOME"), dir.path());

    QProcess first, second;
    for (QProcess* process : {&first, &second}) process->setProcessEnvironment(environment);
    first.start(QStringLiteral(LOG_WRITER_TOOL), {QStringLiteral("A"), QString::number(perProcess)});
    second.start(QStringLiteral(LOG_WRITER_TOOL), {QStringLiteral("B"), QString::number(perProcess)});
    ASSERT_TRUE(first.waitForFinished(60000) && second.waitForFinished(60000));
    ASSERT_EQ(first.exitCode(), 0);
    ASSERT_EQ(second.exitCode(), 0);

    const QString log = dir.path() + QStringLiteral("/Korvalith/helper.log");
    QByteArray all;
    // Reading the copies oldest first joins the lines in write order across the rotation.
    for (const QString& suffix : {QStringLiteral(".3"), QStringLiteral(".2"), QStringLiteral(".1"), QString()})
        all += readAll(log + suffix);
    EXPECT_TRUE(QFile::exists(log + ".1")) << "expected one rotation";

    QSet<QString> seen;
    const QStringList lines = QString::fromUtf8(all).split(u'\n', Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const auto match = linePattern.match(line);
        ASSERT_TRUE(match.hasMatch()) << "torn line: " << line.toStdString();
        // Each line is keyed by its first three space-separated words. Equal counts of lines and
        // distinct keys show that every written line appears exactly once.
        seen.insert(match.captured(3).section(u' ', 0, 2));
    }
    EXPECT_EQ(lines.size(), 2 * perProcess);
    EXPECT_EQ(seen.size(), 2 * perProcess);
}

// Threads that log at the same moment: the file holds their lines in the
// order of their time stamps, as a reader of the log takes them.
TEST(LogUtilsFile, LinesFromSeveralThreadsAreWrittenInTheOrderOfTheirTimes) {
    ScratchDir dir;
    constexpr int threads = 8;
    // 9600 lines stay under one million bytes, so all of them stay in one file and can be counted
    // exactly.
    constexpr int perThread = 1200;  // about 0.7 MB together: no rotation, no line dropped
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_STATE_HOME"), dir.path());
    QProcess writer;
    writer.setProcessEnvironment(environment);
    writer.start(QStringLiteral(LOG_WRITER_TOOL), {QStringLiteral("T"), QString::number(perThread), QString::number(threads)});
    ASSERT_TRUE(writer.waitForFinished(60000));
    ASSERT_EQ(writer.exitCode(), 0);

    const QStringList lines =
        QString::fromUtf8(readAll(dir.path() + QStringLiteral("/Korvalith/helper.log"))).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), threads * perThread);
    QString previous;
    int outOfOrder = 0;
    for (const QString& line : lines) {
        const auto match = linePattern.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        // Time stamps compare as strings because the fixed-width, most-significant-first format
        // sorts in the same order as the times.
        if (match.captured(1) < previous) ++outOfOrder;
        previous = match.captured(1);
    }
    EXPECT_EQ(outOfOrder, 0);
}

// A FIFO in the log's place, with or without a reader: the line is not
// written, and the log thread does not wait for a reader that never comes.
TEST(LogFileWrite, AFifoInTheFilesPlaceTakesNoLineAndNeverBlocks) {
    // Without a reader, a blocking open of a FIFO for writing would wait forever. With a
    // non-blocking reader open, an open for writing would succeed. Both cases must end with no
    // line written.
    for (const bool withReader : {false, true}) {
        SCOPED_TRACE(withReader ? "with a reader" : "without a reader");
        ScratchDir dir;
        const QString log = dir.file(QStringLiteral("helper.log"));
        const FifoTrap fifo(log);
        ASSERT_TRUE(fifo.made());
        const int reader = withReader ? ::open(QFile::encodeName(log).constData(), O_RDONLY | O_NONBLOCK) : -1;
        EXPECT_FALSE(LogFile::append(pathOf(log), "a line\n"));
        EXPECT_FALSE(fifo.sprung()) << "the append waited for a reader";
        if (reader >= 0) {
            char byte;
            // A read result of 0 or -1 (EAGAIN on an empty FIFO) means no byte reached the FIFO.
            EXPECT_LE(::read(reader, &byte, 1), 0) << "the line went into the FIFO";
            ::close(reader);
        }
    }
}

namespace {

// Holds the log folder's lock, so the log thread waits before its next line.
class LogFolderHeld {
public:
    LogFolderHeld() {
        const QString folder = QFileInfo(QString::fromStdString(LogUtils::logFilePath())).path();
        fd_ = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // An exclusive flock on the folder's descriptor; as the comment above says, this keeps the
        // log thread waiting before its next line until release closes the descriptor.
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~LogFolderHeld() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace

// Lines that come faster than the disk takes them are kept up to a bound; the
// rest are dropped and the file says how many.
TEST(LogUtilsFile, TheQueueIsBoundedAndTheFileCountsWhatItDropped) {
    // A begin line with a unique time stamp marks where this test's output starts, since earlier
    // tests append to the same shared log.
    const QByteArray begin = "queue test begins " + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    LogUtils::appendToFile(QStringLiteral("INFO"), QString::fromLatin1(begin));
    LogUtils::flush();
    const QString filler(1000, u'x');
    // The flood is about 500 lines of roughly 1 KB beyond what the bound holds, so the bound is
    // surely reached while the writer is blocked.
    const int sent = int(LogUtils::maxQueuedBytes / 1000) + 500;
    {
        const LogFolderHeld held;
        for (int i = 0; i < sent; ++i)
            LogUtils::appendToFile(QStringLiteral("INFO"), QStringLiteral("flood %1 ").arg(i) + filler);
        EXPECT_LE(LogUtils::queuedBytes(), LogUtils::maxQueuedBytes);
        // The queue must end within about two lines of the bound, which shows it filled up and was
        // not merely non-empty.
        EXPECT_GT(LogUtils::queuedBytes(), LogUtils::maxQueuedBytes - 2000) << "the queue did not fill up";
    }
    LogUtils::flush();
    // The line about the dropped ones comes after the kept ones.
    const QString log = QString::fromStdString(LogUtils::logFilePath());
    const auto all = [&] {
        QByteArray text;
        for (const char* copy : {".3", ".2", ".1", ""}) text += readAll(log + QLatin1String(copy));
        return text;
    };
    // Polls up to 250 times at 20 ms each, five seconds in all, for the line with the dropped
    // count, which the log thread writes after the lock is released.
    for (int turn = 0; turn < 250 && !all().contains("linii pierdute"); ++turn)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const QByteArray everything = all();
    // lastIndexOf finds this run's begin line even when a rotation has moved it into an older
    // copy.
    const qsizetype from = everything.lastIndexOf(begin);
    ASSERT_GE(from, 0) << "the rotation lost the start";
    const QByteArray written = everything.mid(from);
    const int kept = int(written.count(" flood "));
    static const QRegularExpression dropped(QStringLiteral(R"(\[ERROR\] Jurnal: (\d+) linii pierdute — coada era plină\n)"));
    const auto match = dropped.match(QString::fromUtf8(written));
    ASSERT_TRUE(match.hasMatch());
    EXPECT_GT(match.captured(1).toInt(), 0);
    // Kept plus dropped must equal sent: every flood line is either written to the file or counted
    // as dropped, and none is lost without a count.
    EXPECT_EQ(kept + match.captured(1).toInt(), sent);
}
