// scripts/install-deps, which both of the README's commands run first, for a
// user who is not root: through sudo where it works, and where it does not
// (no sudo at all, or sudo refusing) a clean failure that names the missing
// packages and the command an administrator runs.
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::ScratchDir;

const QString missingPackage = QStringLiteral("korvalith-test-no-such-package");

void executable(const QString& path, const QByteArray& script) {
    testsupport::writeAll(path, script);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

struct Case {
    const char* name;
    const char* sudo;  // the stand-in sudo's script; null: no sudo anywhere in PATH
    int status;
    bool explains;     // names the packages and the administrator's command
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InstallDeps : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(InstallDeps, AsAUserWithoutRootRights) {
    const Case& c = GetParam();
    ScratchDir scratch;
    // The script as it is, beside a list of one missing and one installed package.
    const QString scripts = scratch.file(QStringLiteral("clone/scripts"));
    QDir().mkpath(scripts + QStringLiteral("/deps"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KORVALITH_SOURCE_DIR "/scripts/install-deps"), scripts + QStringLiteral("/install-deps")));
    QFile::setPermissions(scripts + QStringLiteral("/install-deps"), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                                         QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    testsupport::writeAll(scripts + QStringLiteral("/deps/test.txt"),
                          "# what the test needs\nbash\n" + missingPackage.toUtf8() + "   # not a package\n");

    // Every program of the system but sudo, and the stand-in sudo if any.
    const QString bin = scratch.file(QStringLiteral("bin"));
    QDir().mkpath(bin);
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        for (const QFileInfo& program : QDir(QString::fromLatin1(folder)).entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
            if (program.fileName() == QLatin1String("sudo") || QFile::exists(bin + QLatin1Char('/') + program.fileName()))
                continue;
            QFile::link(program.absoluteFilePath(), bin + QLatin1Char('/') + program.fileName());
        }
    }
    const QString calls = scratch.file(QStringLiteral("calls"));
    testsupport::writeAll(calls, {});
    ::chmod(QFile::encodeName(calls).constData(), 0666);
    if (c.sudo)
        executable(bin + QStringLiteral("/sudo"),
                   QStringLiteral("#!/bin/sh\necho \"sudo $*\" >> '%1'\n%2\n").arg(calls, QString::fromLatin1(c.sudo)).toUtf8());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), bin);
    QString program = scripts + QStringLiteral("/install-deps");
    QStringList arguments;
    if (::geteuid() == 0) {
        // Root acts as nobody, who may enter the scratch folders.
        for (QString folder = scratch.path(); folder.startsWith(testsupport::processHome());
             folder = QFileInfo(folder).absolutePath())
            ::chmod(QFile::encodeName(folder).constData(), 0711);
        for (const QString& folder : {scratch.file(QStringLiteral("clone")), scripts, scripts + QStringLiteral("/deps"), bin})
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        ::chmod(QFile::encodeName(scripts + QStringLiteral("/deps/test.txt")).constData(), 0644);
        arguments = {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"), program};
        program = QStringLiteral("/usr/bin/setpriv");
    }
    const testsupport::ToolRun ran = testsupport::runTool(program, arguments, environment);

    EXPECT_EQ(ran.exitCode, c.status) << ran.output.toStdString();
    EXPECT_FALSE(ran.output.contains(QStringLiteral("command not found"))) << ran.output.toStdString();
    const QString administrator =
        QStringLiteral("  apt-get update && apt-get install --no-install-recommends ") + missingPackage + QLatin1Char('\n');
    if (c.explains) {
        EXPECT_TRUE(ran.output.contains(QStringLiteral("Missing Debian packages: ") + missingPackage + QLatin1Char('\n')))
            << ran.output.toStdString();
        EXPECT_TRUE(ran.output.contains(administrator)) << ran.output.toStdString();
    } else {
        EXPECT_FALSE(ran.output.contains(administrator)) << ran.output.toStdString();
    }
    // Only what is missing is asked for, through sudo where there is one.
    const QStringList expectedCalls =
        !c.sudo ? QStringList()
                : QStringList{QStringLiteral("sudo apt-get update -qq"),
                              QStringLiteral("sudo apt-get install -y -qq --no-install-recommends ") + missingPackage}
                      .mid(0, c.status == 0 ? 2 : 1);
    EXPECT_EQ(QString::fromUtf8(testsupport::readAll(calls)).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expectedCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Sudo, InstallDeps,
    ::testing::Values(Case{"Missing", nullptr, 1, true},
                      Case{"Refusing", "echo 'sudo: a password is required' >&2; exit 1", 1, true},
                      Case{"Installing", "exit 0", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });
