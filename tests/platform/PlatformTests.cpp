/*
 * Tests the platform layer against throwaway folders and environment variables: where the XDG
 * variables put the app's folders, the private temporary folder and the squatters it refuses,
 * atomic writes and the sweep of the temporaries they leave, reads and listings that take only
 * regular files, the system clock's single shot, and the bundle info with its override file. Each
 * test sets variables through ScopedEnv and works in its own ScratchDir. BundleInfo tests set the
 * process-wide info override and clear it again at the end, so later tests get the compiled-in
 * values.
 */
#include "platform/bundle/BundleInfo.h"
#include "platform/clock/Clock.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/RegularFile.h"
#include "platform/paths/Paths.h"
#include "tests/support/FifoTrap.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using testsupport::readAll;
using testsupport::ScopedEnv;
using testsupport::ScratchDir;

namespace {

TEST(Paths, FollowTheXdgVariablesWithTheirDefaults) {
    // HOME is the base of every default below, so pinning it makes the expected paths fixed.
    ScopedEnv home("HOME", "/home/ana");
    {
        ScopedEnv data("XDG_DATA_HOME", "");
        // A relative value is treated as unset, so logs() falls back to the default under HOME
        // just as the empty ones do.
        ScopedEnv state("XDG_STATE_HOME", "relative/ignored");
        ScopedEnv config("XDG_CONFIG_HOME", "");
        EXPECT_EQ(platform::paths::applicationSupport(), QStringLiteral("/home/ana/.local/share"));
        EXPECT_EQ(platform::paths::logs(), QStringLiteral("/home/ana/.local/state"));
        EXPECT_EQ(platform::paths::config(), QStringLiteral("/home/ana/.config"));
    }
    // The trailing slash is dropped from the result, as the expected value shows.
    ScopedEnv data("XDG_DATA_HOME", "/srv/data/");
    EXPECT_EQ(platform::paths::applicationSupport(), QStringLiteral("/srv/data"));
    // With XDG_RUNTIME_DIR set, temporary() is that folder itself, with no per-user subfolder
    // added.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(platform::paths::temporary(), QStringLiteral("/run/user/1000"));
}

// Returns the permission bits, including setuid, setgid and sticky, of what the path leads to
// after links; 0 when stat fails, which no check here expects.
mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The effective uid is part of the name, so each user under the same TMPDIR gets a folder of their
// own.
QString privateFolderName() { return QStringLiteral("korvalith-%1").arg(::geteuid()); }

// Without XDG_RUNTIME_DIR the temporary folder is one of the user's own below
// $TMPDIR, made private when missing.
TEST(Paths, WithoutARuntimeFolderTheTemporaryOneIsTheUsersOwn) {
    ScratchDir dir;
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", "");
    ScopedEnv temporary("TMPDIR", QFile::encodeName(dir.path()));
    // The expected path starts from the canonical scratch path, so it still matches when the
    // scratch folder is reached through a link.
    const QString expected = QFileInfo(dir.path()).canonicalFilePath() + u'/' + privateFolderName();
    QString refusal;
    EXPECT_EQ(platform::paths::temporary(&refusal), expected);
    EXPECT_TRUE(refusal.isEmpty());
    EXPECT_EQ(modeOf(expected), 0700u);
    EXPECT_EQ(platform::paths::temporary(), expected) << "the second call takes the folder the first made";
}

// One way a name can already be taken in TMPDIR: arrange puts it there before the call, and
// refusal is a piece of the reason that must appear.
struct SquatCase {
    const char* name;
    std::function<void(const QByteArray& folder)> arrange;
    const char* refusal;  // part of the reason
    // Set for cases that need chown to hand the folder to another uid.
    bool needsRoot = false;
};

// Lets gtest print a case by its name, since the std::function member cannot be printed.
void PrintTo(const SquatCase& c, std::ostream* os) { *os << c.name; }

class SquattedFolder : public ::testing::TestWithParam<SquatCase> {};

// Anyone may create the name in /tmp first: what is there is used only when
// it is a real folder of the user's that nobody else may enter.
TEST_P(SquattedFolder, IsRefusedWithTheReason) {
    // Giving a folder to another uid needs root, so that case is skipped for anyone else.
    if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
    ScratchDir dir;
    // Unset rather than empty, the other way of having no runtime folder.
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv temporary("TMPDIR", QFile::encodeName(dir.path()));
    const QByteArray folder = QFile::encodeName(dir.file(privateFolderName()));
    GetParam().arrange(folder);
    QString refusal;
    // An empty path is the refusal; the reason comes back through the out-parameter.
    EXPECT_EQ(platform::paths::temporary(&refusal), QString());
    EXPECT_TRUE(refusal.contains(QLatin1String(GetParam().refusal))) << refusal.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SquattedFolder,
    ::testing::Values(
        SquatCase{"OwnedByAnotherUser",
                  [](const QByteArray& folder) {
                      ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
                      // The owner then differs from the effective uid, and the refusal names that
                      // uid.
                      ASSERT_EQ(::chown(folder.constData(), 4242, 4242), 0);
                  },
                  "belongs to uid 4242", true},
        SquatCase{"OpenToOthers",
                  [](const QByteArray& folder) {
                      ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
                      // mkdir's mode is cut by the umask, so chmod sets 0755 exactly, letting
                      // group and others read and enter.
                      ASSERT_EQ(::chmod(folder.constData(), 0755), 0);
                  },
                  "open to other users"},
        SquatCase{"ALinkToAFolder",
                  [](const QByteArray& folder) {
                      ASSERT_EQ(::mkdir(folder + "-elsewhere", 0700), 0);
                      // The link leads to a private folder of the user's, yet it is still refused:
                      // the name itself must be a folder, not lead to one.
                      ASSERT_EQ(::symlink(folder + "-elsewhere", folder.constData()), 0);
                  },
                  "is not a folder"},
        SquatCase{"AFile", [](const QByteArray& folder) { testsupport::writeAll(QFile::decodeName(folder), "x"); },
                  "is not a folder"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AtomicFile, CreatesWithTheGivenModeWhateverTheUmask) {
    ScratchDir dir;
    const QString path = dir.file(QStringLiteral("credentials-cache.json"));
    // With a zero umask nothing is masked, so 0600 can only come from the mode the write itself
    // sets.
    const mode_t previous = ::umask(0);
    ASSERT_TRUE(platform::files::writeAtomically(path, "{}", 0600));
    ::umask(previous);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readAll(path), QByteArray("{}"));
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporary) {
    ScratchDir dir;
    const QString path = dir.file(QStringLiteral("a.cer"));
    ASSERT_TRUE(platform::files::writeAtomically(path, QByteArray(5000, 'x'), 0644));
    // The second write is much shorter and asks for a tighter mode, so an in-place overwrite would
    // leave a 5000-byte tail.
    ASSERT_TRUE(platform::files::writeAtomically(path, "short", 0600));
    EXPECT_EQ(readAll(path), QByteArray("short"));
    EXPECT_EQ(modeOf(path), 0600u);
    // Hidden is included so a leftover temporary would show up beside the target.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("a.cer")});
}

TEST(AtomicFile, AFailureReportsAndLeavesNothingBehind) {
    ScratchDir dir;
    QString error;
    // The parent folder does not exist, so the write fails and must say why.
    EXPECT_FALSE(platform::files::writeAtomically(dir.file(QStringLiteral("missing/x")), "x", 0600, &error));
    EXPECT_FALSE(error.isEmpty());

    // A rename onto a folder fails even for root: what was there stays, no temporary is left.
    const QString occupied = dir.file(QStringLiteral("occupied"));
    // The folder gets content, so that nothing could replace it.
    ASSERT_TRUE(QDir().mkpath(occupied + QStringLiteral("/inside")));
    error.clear();
    EXPECT_FALSE(platform::files::writeAtomically(occupied, "new", 0600, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(QFileInfo(occupied + QStringLiteral("/inside")).isDir());
    // Listing every entry shows no temporary from the failed write beside the untouched folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("occupied")});
}

// A FIFO, a socket, a device behind a link and a folder, beside a file.
struct SpecialEntries {
    // Puts each kind of entry beside plain.cer: zero.cer is a link to a device that never runs out
    // of bytes, link.cer a link to the plain file, dangling.cer a link to a name never made, and
    // socket.cer a socket file made by bind.
    SpecialEntries() {
        testsupport::writeAll(dir.file(QStringLiteral("plain.cer")), "bytes");
        fifo.emplace(dir.file(QStringLiteral("fifo.cer")));
        EXPECT_TRUE(fifo->made());
        EXPECT_TRUE(QFile::link(QStringLiteral("/dev/zero"), dir.file(QStringLiteral("zero.cer"))));
        EXPECT_TRUE(QFile::link(dir.file(QStringLiteral("plain.cer")), dir.file(QStringLiteral("link.cer"))));
        EXPECT_TRUE(QFile::link(dir.file(QStringLiteral("gone")), dir.file(QStringLiteral("dangling.cer"))));
        EXPECT_TRUE(QDir().mkpath(dir.file(QStringLiteral("folder.cer"))));
        socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(dir.file(QStringLiteral("socket.cer")));
        // The zero-initialised address already holds the terminating NUL after the copied path.
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    // Only the descriptor is closed here; the socket's file is in the scratch folder.
    ~SpecialEntries() { ::close(socket); }

    ScratchDir dir;
    // Optional, so the trap can be built in the constructor body from a path inside dir.
    std::optional<FifoTrap> fifo;
    // -1 until the constructor creates the socket.
    int socket = -1;
};

TEST(RegularFile, OnlyRegularFilesAreReadAndNothingElseBlocks) {
    SpecialEntries entries;
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(platform::files::readRegularFile(entries.dir.file(QStringLiteral("plain.cer"))), QByteArray("bytes"));
    EXPECT_EQ(platform::files::readRegularFile(entries.dir.file(QStringLiteral("link.cer"))), QByteArray("bytes"));
    // Every other kind gives nullopt, and a missing file does too rather than an error.
    for (const char* name : {"fifo.cer", "zero.cer", "dangling.cer", "folder.cer", "socket.cer", "missing.cer"})
        EXPECT_EQ(platform::files::readRegularFile(entries.dir.file(QString::fromLatin1(name))), std::nullopt) << name;
    // The test treats a sprung trap as the FIFO having been opened and waited on.
    EXPECT_FALSE(entries.fifo->sprung()) << "the FIFO was opened and waited on";
    // A blocking open of the FIFO or an endless read of /dev/zero would show up as a long run.
    EXPECT_LT(timer.elapsed(), 5000) << "a special file held the reader";
}

TEST(RegularFile, AFileLargerThanTheLimitIsNotRead) {
    ScratchDir dir;
    const QString path = dir.file(QStringLiteral("big"));
    testsupport::writeAll(path, QByteArray(101, 'x'));
    // The limit is inclusive: 101 bytes are read at a limit of 101 and refused at 100.
    EXPECT_EQ(platform::files::readRegularFile(path, 101), QByteArray(101, 'x'));
    EXPECT_EQ(platform::files::readRegularFile(path, 100), std::nullopt);
}

TEST(RegularFile, AListingPutsEverythingButRegularFilesApartAndSkipsFolders) {
    SpecialEntries entries;
    auto listing = platform::files::listFolder(entries.dir.path());
    listing.regularFiles.sort();
    listing.otherEntries.sort();
    // Links count by what they lead to: link.cer is regular, while the dangling link and the link
    // to a device go to otherEntries, and folder.cer is in neither list.
    EXPECT_EQ(listing.regularFiles, (QStringList{QStringLiteral("link.cer"), QStringLiteral("plain.cer")}));
    EXPECT_EQ(listing.otherEntries, (QStringList{QStringLiteral("dangling.cer"), QStringLiteral("fifo.cer"),
                                                 QStringLiteral("socket.cer"), QStringLiteral("zero.cer")}));
    const auto missing = platform::files::listFolder(entries.dir.file(QStringLiteral("none")));
    // A folder that is not there gives two empty lists rather than a failure.
    EXPECT_TRUE(missing.regularFiles.isEmpty() && missing.otherEntries.isEmpty());
}

TEST(AtomicFile, StaleTemporariesOfTheNamedFilesAreRemovedAndNothingElse) {
    ScratchDir dir;
    // Kept: a suffix of five or seven characters, one with a dash, a target the predicate refuses,
    // an extra extension after the suffix, and a name with no target before the dot.
    const QStringList kept{QStringLiteral("a.cer"), QStringLiteral("a.cer.12345"), QStringLiteral("a.cer.1234567"),
                           QStringLiteral("a.cer.abc-ef"), QStringLiteral("other.json.Ab12Cd"),
                           QStringLiteral("a.cer.Ab12Cd.cer"), QStringLiteral(".Ab12Cd")};
    // Stale: the target, a dot and six letters or digits; the predicate ignores case for B.CER,
    // and korvalith.token is matched whole.
    const QStringList stale{QStringLiteral("a.cer.Ab12Cd"), QStringLiteral("B.CER.zzzzzz"),
                            QStringLiteral("korvalith.token.000000")};
    for (const QString& name : kept + stale) testsupport::writeAll(dir.file(name), "x");
    // One left as a link: the link goes, never what it points at.
    QFile::remove(dir.file(stale.first()));
    // The stale name becomes a link to a.cer, so the sweep must remove the link and leave its
    // target alone.
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("a.cer")), dir.file(stale.first())));

    QStringList removed = platform::files::removeStaleTemporaries(dir.path(), [](const QString& target) {
        // The predicate is given the name with its suffix cut off, and decides which targets'
        // temporaries may go.
        return target.endsWith(QLatin1String(".cer"), Qt::CaseInsensitive) || target == QLatin1String("korvalith.token");
    });
    removed.sort();
    QStringList expected = stale;
    expected.sort();
    EXPECT_EQ(removed, expected);
    // System is included so that leftover links or special entries are listed too.
    QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QStringList keptSorted = kept;
    keptSorted.sort();
    left.sort();
    EXPECT_EQ(left, keptSorted);
    // a.cer still holds what was written, so removing the link did not touch the file it points
    // at.
    EXPECT_EQ(readAll(dir.file(QStringLiteral("a.cer"))), QByteArray("x"));
}

TEST(AtomicFile, AWriteInterruptedLeavesATemporaryTheSweepRecognises) {
    ScratchDir dir;
    const QString path = dir.file(QStringLiteral("Ana.cer"));
    ASSERT_TRUE(platform::files::writeAtomically(path, "old", 0600));
    // The temporary of a write that a kill cut short, made the way a write makes it.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    // mkostemp replaces the six X's with random characters, the same suffix shape the sweep looks
    // for.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const QStringList removed = platform::files::removeStaleTemporaries(
        dir.path(), [](const QString& target) { return target == QLatin1String("Ana.cer"); });
    // The sweep returns bare file names, not paths.
    EXPECT_EQ(removed, QStringList{QFileInfo(QFile::decodeName(temporary)).fileName()});
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Ana.cer")});
}

// The system clock's wait leaves nothing behind its context: no call, and no
// suspended coroutine when the process ends first.
TEST(Clock, TheSystemClocksSingleShotRunsOnceUnlessItsContextEndedFirst) {
    // The second action adds 100, so the total shows which of the two ran and how many times: 1
    // means only the first ran, once.
    int ran = 0;
    QObject context;
    auto gone = std::make_unique<QObject>();
    platform::Clock::system().singleShot(std::chrono::milliseconds(5), &context, [&] { ++ran; });
    platform::Clock::system().singleShot(std::chrono::milliseconds(5), gone.get(), [&] { ran += 100; });
    // The second context goes before its 5 ms are up.
    gone.reset();
    ASSERT_TRUE(testsupport::spinUntil([&] { return ran > 0; }));
    // Spins the full 50 ms so that a late or repeated call would have time to show in the count.
    testsupport::spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(ran, 1);
}

// A wait goes with its context at once, with what its action holds, not when
// its time would have come.
TEST(Clock, TheSystemClocksSingleShotGoesWithItsContext) {
    const auto held = std::make_shared<int>(0);
    auto context = std::make_unique<QObject>();
    platform::Clock::system().singleShot(std::chrono::minutes(5), context.get(), [held] {});
    // Two owners: the test and the action's copy held by the pending wait.
    ASSERT_EQ(held.use_count(), 2);

    context.reset();
    // Delivers pending deferred deletions, so anything released through deleteLater is gone before
    // the count is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_EQ(held.use_count(), 1) << "the wait still holds its action";
}

TEST(BundleInfo, CompiledInDefaultsAndAnOverrideFile) {
    // An empty override leaves only the compiled-in values.
    platform::bundle::setInfoPathOverride(QString());
    EXPECT_EQ(platform::bundle::string(QStringLiteral("KorvalithOAuthClientID")), QStringLiteral("jnezmxym-atgxplu"));
    EXPECT_FALSE(platform::bundle::string(QStringLiteral("CFBundleVersion")).isEmpty());

    ScratchDir dir;
    const QString path = dir.file(QStringLiteral("Info.json"));
    testsupport::writeAll(path, R"({"CFBundleVersion":"42","KorvalithApiBaseURL":"http://127.0.0.1:1"})");
    platform::bundle::setInfoPathOverride(path);
    EXPECT_EQ(platform::bundle::string(QStringLiteral("CFBundleVersion")), QStringLiteral("42"));
    EXPECT_EQ(platform::bundle::string(QStringLiteral("KorvalithApiBaseURL")), QStringLiteral("http://127.0.0.1:1"));
    // A key set only among the compiled-in values is empty once a file is used, so the file's
    // values replace the defaults rather than merge with them.
    EXPECT_EQ(platform::bundle::string(QStringLiteral("KorvalithOAuthClientID")), QString());
    // The override is process-wide, so it is cleared for the tests that follow.
    platform::bundle::setInfoPathOverride(QString());
}

// The first file that is there decides. One that cannot be used is said, with
// the parser's place and reason or why it cannot be read; the file after it
// is not read, and only the program's own values stand.
TEST(BundleInfo, AFileThatIsThereButCannotBeUsedIsSaidAndNoOtherIsRead) {
    ScratchDir dir;
    const QString path = dir.file(QStringLiteral("Info.json"));
    const QString next = dir.file(QStringLiteral("next.json"));
    testsupport::writeAll(next, R"({"CFBundleVersion":"42","KorvalithApiBaseURL":"https://elsewhere.example"})");
    // KORVALITH_INFO_JSON names the file read after the override when the override's file is not
    // there.
    const testsupport::ScopedEnv environment("KORVALITH_INFO_JSON", QFile::encodeName(next));
    platform::bundle::setInfoPathOverride(dir.file(QStringLiteral("missing.json")));
    ASSERT_EQ(platform::bundle::string(QStringLiteral("KorvalithApiBaseURL")), QStringLiteral("https://elsewhere.example"))
        << "a file that is not there gives way to the next";
    // A missing file is not a problem to report; only one that is there and cannot be used is.
    ASSERT_EQ(platform::bundle::problem(), std::nullopt);

    // Takes the expected text from Qt's own parser, so the test does not depend on its wording.
    const auto parserSays = [](const QByteArray& text) {
        QJsonParseError error{};
        QJsonDocument::fromJson(text, &error);
        return error.errorString();
    };
    // Returns an action for later; the text is copied in, the path captured by reference.
    const auto write = [&](const QByteArray& text) { return [&path, text] { testsupport::writeAll(path, text); }; };
    const QByteArray trailingComma = "{\n  \"KorvalithApiBaseURL\": \"https://api.example.test\",\n}\n";
    const QByteArray halfWritten = "{\"CFBundleVersion\": \"1";
    struct Row {
        const char* name;
        std::function<void()> make;
        QString reason;
    } const rows[] = {
        {"TrailingComma", write(trailingComma), QStringLiteral("line 3, column 2: ") + parserSays(trailingComma)},
        {"CutShort", write(halfWritten), QStringLiteral("line 1, column 23: ") + parserSays(halfWritten)},
        {"Empty", write(""), QStringLiteral("line 1, column 1: ") + parserSays("")},
        {"NotAnObject", write("[1, 2]"), QStringLiteral("not a JSON object")},
        {"Folder", [&] { QDir().mkdir(path); }, QStringLiteral("not a regular file")},
        {"Fifo", [&] { ::mkfifo(QFile::encodeName(path).constData(), 0600); }, QStringLiteral("not a regular file")},
        {"LinkToNothing", [&] { QFile::link(dir.file(QStringLiteral("nowhere")), path); },
         QString::fromLocal8Bit(std::strerror(ENOENT))},
        {"TooLarge", [&] { write("{}")(); ::truncate(QFile::encodeName(path).constData(), 2 * 1024 * 1024); },
         QStringLiteral("larger than 1048576 bytes")},
    };
    // For each row the override's file is there but cannot be used: the problem names it with its
    // reason, next.json is not read, and only the compiled-in values are left.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the previous row left, whether a folder or a file, FIFO or link.
        QDir().rmdir(path);
        QFile::remove(path);
        row.make();
        platform::bundle::setInfoPathOverride(path);
        EXPECT_EQ(platform::bundle::problem(), (platform::bundle::Problem{path, row.reason}));
        EXPECT_EQ(platform::bundle::string(QStringLiteral("KorvalithApiBaseURL")), QString());
        // The compiled-in values still stand when the file is refused.
        EXPECT_EQ(platform::bundle::string(QStringLiteral("KorvalithOAuthClientID")), QStringLiteral("jnezmxym-atgxplu"))
            << "the compiled-in values";
    }
    // Clears the process-wide override for the tests that follow.
    platform::bundle::setInfoPathOverride(QString());
}

}  // namespace
