/*
 * Tests how DesktopEntryRequesterLookup names the process behind a pid, working on a process table
 * and application folders built in a scratch folder and passed in through Options. Each fake
 * process is a folder holding an exe link and a comm file; each entry is a desktop file under
 * user-apps, which is listed before system-apps. The tests cover matching an entry's Exec or
 * TryExec to the executable, falling back to the process name, entries that do not count, user
 * entries replacing system ones, localised names and icons, and one real child process.
 */
#include "platform/requester/DesktopEntryRequesterLookup.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <gtest/gtest.h>
#include <unistd.h>

using platform::requester::DesktopEntryRequesterLookup;
using platform::requester::Requester;
using testsupport::ScratchDir;

namespace {

// A process table and application folders of the test's own making.
class Requesters : public ::testing::Test {
protected:
    // Builds the layout that lookup() points the options at.
    Requesters() {
        QDir(scratch.path()).mkpath(QStringLiteral("bin"));
        QDir(scratch.path()).mkpath(QStringLiteral("proc"));
        QDir(scratch.path()).mkpath(QStringLiteral("user-apps"));
        QDir(scratch.path()).mkpath(QStringLiteral("system-apps"));
    }

    // A stub script with the owner's execute bit, so it can be an exe target and be found on PATH.
    QString program(const QString& name) {
        const QString path = scratch.file(QStringLiteral("bin/") + name);
        testsupport::writeAll(path, "#!/bin/sh\n");
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // A process whose executable is `executable` (nothing when empty) and whose name is `comm`.
    void process(pid_t pid, const QString& executable, const QString& comm) {
        const QString folder = scratch.file(QStringLiteral("proc/") + QString::number(pid));
        QDir().mkpath(folder);
        if (!executable.isEmpty()) QFile::link(executable, folder + QStringLiteral("/exe"));
        // The newline matches the way the kernel writes comm.
        testsupport::writeAll(folder + QStringLiteral("/comm"), comm.toUtf8() + '\n');
    }

    // The file may sit in a subfolder of the application folder, which becomes part of its ID.
    void entry(const QString& folder, const QString& file, const QString& body) {
        const QString path = scratch.file(folder + u'/' + file);
        QDir().mkpath(QFileInfo(path).path());
        testsupport::writeAll(path, body.toUtf8());
    }

    DesktopEntryRequesterLookup lookup() {
        DesktopEntryRequesterLookup::Options options;
        options.procRoot = scratch.file(QStringLiteral("proc"));
        // User entries come first, so they can replace system entries of the same ID.
        options.applicationFolders = {scratch.file(QStringLiteral("user-apps")), scratch.file(QStringLiteral("system-apps"))};
        // Pid 1 stands for the agent itself, which must never be named as a requester.
        options.ownPid = 1;
        return DesktopEntryRequesterLookup(options);
    }

    // A minimal application entry; extra appends further key lines.
    static QString app(const QString& name, const QString& exec, const QString& extra = {}) {
        return QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n%3").arg(name, exec, extra);
    }

    ScratchDir scratch;
};

TEST_F(Requesters, TheEntryWhoseProgramIsTheExecutable) {
    const QString editor = program(QStringLiteral("texteditor"));
    process(100, editor, QStringLiteral("texteditor"));
    // The %U field code after the program path is not part of the program.
    entry(QStringLiteral("system-apps"), QStringLiteral("org.example.Editor.desktop"),
          app(QStringLiteral("Text Editor"), editor + QStringLiteral(" %U"),
              QStringLiteral("Name[ro]=Editor de text\nName[de_DE]=Texteditor\nIcon=accessories-text-editor\n")));
    auto requesters = lookup();
    const auto english = requesters.requester(100, QStringLiteral("en"));
    ASSERT_TRUE(english);
    EXPECT_EQ(english->name, QStringLiteral("Text Editor"));
    EXPECT_EQ(english->iconName, QStringLiteral("accessories-text-editor"));
    EXPECT_EQ(requesters.requester(100, QStringLiteral("ro"))->name, QStringLiteral("Editor de text"));
    // "de" picks Name[de_DE], so a language alone matches a key that also names a country; "en"
    // has no key and falls back to Name.
    EXPECT_EQ(requesters.requester(100, QStringLiteral("de"))->name, QStringLiteral("Texteditor"));
}

// One Exec form; matches says whether it leads to the entry's name or to the process name.
struct ExecCase {
    const char* name;
    QString exec;       // "$P" stands for the program's path
    QString extra;      // more lines of the entry
    bool matches;
};

void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }

class ExecForms : public Requesters, public ::testing::WithParamInterface<ExecCase> {};

TEST_P(ExecForms, FindTheProgram) {
    // The blank in the name tests that quoting is honoured when the path is split out of Exec.
    const QString path = program(QStringLiteral("my editor"));
    // comm differs from every Exec, so only a match through the executable gives "Editor".
    process(100, path, QStringLiteral("something-else"));
    QString exec = GetParam().exec;
    exec.replace(QStringLiteral("$P"), path);
    QString extra = GetParam().extra;
    extra.replace(QStringLiteral("$P"), path);
    entry(QStringLiteral("system-apps"), QStringLiteral("editor.desktop"), app(QStringLiteral("Editor"), exec, extra));
    const auto found = lookup().requester(100, QStringLiteral("en"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, GetParam().matches ? QStringLiteral("Editor") : QStringLiteral("something-else"));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ExecForms,
    ::testing::Values(ExecCase{"QuotedPathWithABlank", QStringLiteral("\"$P\" --new-window %F"), {}, true},
                      ExecCase{"AfterEnvAndItsAssignments", QStringLiteral("env -u X GDK_BACKEND=x11 \"$P\" %u"), {}, true},
                      ExecCase{"TryExecWhenExecIsAWrapper", QStringLiteral("/usr/bin/some-wrapper --run"),
                               QStringLiteral("TryExec=$P\n"), true},
                      ExecCase{"AnotherProgram", QStringLiteral("/usr/bin/another-program"), {}, false},
                      ExecCase{"UnbalancedQuotes", QStringLiteral("\"$P"), {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Requesters, ABareProgramNameIsLookedUpOnThePath) {
    const QString tool = program(QStringLiteral("signing-tool"));
    process(100, tool, QStringLiteral("signing-tool"));
    entry(QStringLiteral("system-apps"), QStringLiteral("tool.desktop"), app(QStringLiteral("Signing Tool"), QStringLiteral("signing-tool %f")));
    const QByteArray path = qgetenv("PATH");
    // The scratch bin goes first on PATH, so "signing-tool" resolves to the stub the process runs.
    qputenv("PATH", QFile::encodeName(scratch.file(QStringLiteral("bin"))) + ':' + path);
    const auto found = lookup().requester(100, QStringLiteral("en"));
    // PATH is restored before the checks, so a failed assertion cannot leave it changed.
    qputenv("PATH", path);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, QStringLiteral("Signing Tool"));
}

TEST_F(Requesters, TheProcessNameWhenTheExecutableIsAnInterpreter) {
    // A script: the executable is the interpreter, the process carries the script's name.
    process(100, program(QStringLiteral("python3")), QStringLiteral("doc-signer"));
    // The kernel keeps 15 bytes of a name.
    process(101, program(QStringLiteral("perl")), QStringLiteral("averyveryverylo"));
    entry(QStringLiteral("system-apps"), QStringLiteral("signer.desktop"),
          app(QStringLiteral("Document Signer"), QStringLiteral("/opt/signer/doc-signer")));
    entry(QStringLiteral("system-apps"), QStringLiteral("long.desktop"),
          app(QStringLiteral("Long Named"), QStringLiteral("averyveryverylongname --x")));
    auto requesters = lookup();
    EXPECT_EQ(requesters.requester(100, QStringLiteral("en"))->name, QStringLiteral("Document Signer"));
    EXPECT_EQ(requesters.requester(101, QStringLiteral("en"))->name, QStringLiteral("Long Named"));
}

TEST_F(Requesters, TheExecutableOutranksANameAndADisplayedEntryAHiddenOne) {
    const QString editor = program(QStringLiteral("texteditor"));
    process(100, editor, QStringLiteral("texteditor"));
    entry(QStringLiteral("system-apps"), QStringLiteral("a-by-name.desktop"),
          app(QStringLiteral("By Name"), QStringLiteral("/elsewhere/texteditor")));
    entry(QStringLiteral("system-apps"), QStringLiteral("b-not-displayed.desktop"),
          app(QStringLiteral("Not Displayed"), editor, QStringLiteral("NoDisplay=true\n")));
    entry(QStringLiteral("system-apps"), QStringLiteral("c-exact.desktop"), app(QStringLiteral("Exact"), editor));
    // The entry matched by the whole executable path wins over the one matched only by the
    // program's name, and a displayed entry wins over a NoDisplay one.
    EXPECT_EQ(lookup().requester(100, QStringLiteral("en"))->name, QStringLiteral("Exact"));
}

TEST_F(Requesters, EntriesThatDoNotCount) {
    const QString editor = program(QStringLiteral("texteditor"));
    process(100, editor, QStringLiteral("texteditor"));
    // The user's hidden entry deletes the system's entry of the same ID.
    entry(QStringLiteral("user-apps"), QStringLiteral("org.example.Editor.desktop"),
          app(QStringLiteral("Hidden"), editor, QStringLiteral("Hidden=true\n")));
    // Hidden=true in the user folder removes the system entry of the same ID, rather than being
    // skipped so that the system one is used.
    entry(QStringLiteral("system-apps"), QStringLiteral("org.example.Editor.desktop"), app(QStringLiteral("System"), editor));
    entry(QStringLiteral("system-apps"), QStringLiteral("link.desktop"),
          QStringLiteral("[Desktop Entry]\nType=Link\nName=A Link\nExec=%1\nURL=https://example.test\n").arg(editor));
    entry(QStringLiteral("system-apps"), QStringLiteral("nameless.desktop"),
          QStringLiteral("[Desktop Entry]\nType=Application\nExec=%1\n").arg(editor));
    entry(QStringLiteral("system-apps"), QStringLiteral("broken.desktop"), QStringLiteral("not a key file at all\n[\n"));
    entry(QStringLiteral("system-apps"), QStringLiteral("other-group.desktop"),
          QStringLiteral("[Something Else]\nType=Application\nName=Other\nExec=%1\n").arg(editor));
    // With every entry ruled out, the answer is the process name.
    EXPECT_EQ(lookup().requester(100, QStringLiteral("en"))->name, QStringLiteral("texteditor"));
}

TEST_F(Requesters, AUserEntryReplacesTheSystemOneOfTheSameId) {
    const QString editor = program(QStringLiteral("texteditor"));
    process(100, editor, QStringLiteral("texteditor"));
    // Under kde/ the ID is kde-org.example.Editor.desktop, the same as the user file below.
    entry(QStringLiteral("system-apps"), QStringLiteral("kde/org.example.Editor.desktop"), app(QStringLiteral("System"), editor));
    // Not displayed, so only the replacement makes it the answer.
    entry(QStringLiteral("user-apps"), QStringLiteral("kde-org.example.Editor.desktop"),
          app(QStringLiteral("Mine"), editor, QStringLiteral("NoDisplay=true\n")));
    // "Mine" is found though not displayed, so the system entry was replaced and not just ranked
    // lower.
    EXPECT_EQ(lookup().requester(100, QStringLiteral("en"))->name, QStringLiteral("Mine"));
}

TEST_F(Requesters, WithoutEntryTheProcessName) {
    process(100, program(QStringLiteral("pkcs11-tool")), QStringLiteral("pkcs11-tool"));
    // A cut name stands for the executable's whole name.
    process(101, program(QStringLiteral("a-rather-long-program-name")), QStringLiteral("a-rather-long-p"));
    // No exe link: only comm is left to name the process.
    process(102, QString(), QStringLiteral("no-executable"));
    auto requesters = lookup();
    const auto tool = requesters.requester(100, QStringLiteral("en"));
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->name, QStringLiteral("pkcs11-tool"));
    // Without an entry there is no icon.
    EXPECT_TRUE(tool->icon.isNull());
    EXPECT_EQ(requesters.requester(101, QStringLiteral("en"))->name, QStringLiteral("a-rather-long-program-name"));
    EXPECT_EQ(requesters.requester(102, QStringLiteral("en"))->name, QStringLiteral("no-executable"));
}

TEST_F(Requesters, NoRequester) {
    process(1, program(QStringLiteral("self")), QStringLiteral("self"));
    auto requesters = lookup();
    EXPECT_FALSE(requesters.requester(0, QStringLiteral("en")));
    EXPECT_FALSE(requesters.requester(-5, QStringLiteral("en")));
    // Pid 1 is the ownPid set in lookup().
    EXPECT_FALSE(requesters.requester(1, QStringLiteral("en"))) << "the agent itself";
    // No folder for pid 555 in the fake process table.
    EXPECT_FALSE(requesters.requester(555, QStringLiteral("en"))) << "a process that is gone";
}

TEST_F(Requesters, AnIconFileIsLoaded) {
    const QString editor = program(QStringLiteral("texteditor"));
    process(100, editor, QStringLiteral("texteditor"));
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(scratch.file(QStringLiteral("editor.png"))));
    entry(QStringLiteral("system-apps"), QStringLiteral("editor.desktop"),
          app(QStringLiteral("Editor"), editor, QStringLiteral("Icon=") + scratch.file(QStringLiteral("editor.png")) + u'\n'));
    // An Icon value that is a file path is loaded as an image.
    EXPECT_FALSE(lookup().requester(100, QStringLiteral("en"))->icon.isNull());
}

TEST_F(Requesters, ANewEntryIsSeenOnTheNextLookup) {
    const QString editor = program(QStringLiteral("texteditor"));
    process(100, editor, QStringLiteral("texteditor"));
    auto requesters = lookup();
    EXPECT_EQ(requesters.requester(100, QStringLiteral("en"))->name, QStringLiteral("texteditor"));
    entry(QStringLiteral("user-apps"), QStringLiteral("editor.desktop"), app(QStringLiteral("Editor"), editor));
    // The same lookup object sees the entry added after its first answer, so entries are not kept
    // from an earlier call.
    EXPECT_EQ(requesters.requester(100, QStringLiteral("en"))->name, QStringLiteral("Editor"));
}

TEST_F(Requesters, ARealProcessIsNamedFromItsDesktopEntry) {
    // A copy of sleep under its own name, so the executable's name points only at this entry.
    const QString copy = scratch.file(QStringLiteral("bin/korvalith-test-app"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), copy));
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner);
    entry(QStringLiteral("user-apps"), QStringLiteral("test-app.desktop"), app(QStringLiteral("Test App"), copy));
    QProcess child;
    child.start(copy, {QStringLiteral("30")});
    ASSERT_TRUE(child.waitForStarted());
    DesktopEntryRequesterLookup::Options options;
    // procRoot and ownPid are left at their defaults, so this lookup works on the live process
    // table.
    options.applicationFolders = {scratch.file(QStringLiteral("user-apps"))};
    DesktopEntryRequesterLookup requesters(options);
    // Looked up while the child still runs; it is killed only afterwards.
    const auto found = requesters.requester(pid_t(child.processId()), QStringLiteral("en"));
    child.kill();
    child.waitForFinished();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, QStringLiteral("Test App"));
    // With default options the test process itself is not a requester.
    EXPECT_FALSE(requesters.requester(::getpid(), QStringLiteral("en")));
}

}  // namespace
