// The application menu entry and the icons, as the install writes them: the
// desktop's own checker accepts the entry, and GLib's launcher (the one GNOME
// uses) starts the installed program with the launcher's argument, wherever
// it was installed.
#include "platform/process/CommandRunner.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

class DesktopEntryInstall : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(DesktopEntryInstall, IsValidAndStartsTheProgramToReopenIt) {
    for (const char* tool : {"gio", "desktop-file-validate"})
        ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) << tool << " is missing";
    testsupport::ScratchDir scratch;
    const QString prefix = scratch.file(QString::fromUtf8(GetParam()));
    platform::CommandRunner& runner = platform::CommandRunner::system();
    const auto install = runner.run(QStringLiteral(KORVALITH_CMAKE),
                                    {QStringLiteral("--install"), QStringLiteral(KORVALITH_BUILD_DIR), QStringLiteral("--component"),
                                     QStringLiteral("desktop"), QStringLiteral("--prefix"), prefix},
                                    60s);
    ASSERT_TRUE(install.finished() && install.exitCode == 0) << install.standardError.toStdString();

    const QString entry = prefix + QStringLiteral("/share/applications/ro.mirovance.korvalith.desktop");
    const auto validation = runner.run(QStringLiteral("desktop-file-validate"), {entry}, 30s);
    ASSERT_TRUE(validation.finished());
    EXPECT_EQ(validation.exitCode, 0);
    EXPECT_EQ(validation.standardOutput + validation.standardError, QByteArray()) << "hints or warnings";

    EXPECT_TRUE(QFile::exists(prefix + QStringLiteral("/share/icons/hicolor/scalable/apps/ro.mirovance.korvalith.svg")));
    for (const int size : {16, 48, 256}) {
        const QImage icon(prefix + QStringLiteral("/share/icons/hicolor/%1x%1/apps/ro.mirovance.korvalith.png").arg(size));
        EXPECT_EQ(icon.size(), QSize(size, size)) << size;
    }

    // A stand-in for the program, saying how it was started.
    QDir().mkpath(prefix + QStringLiteral("/bin"));
    const QString program = prefix + QStringLiteral("/bin/Korvalith");
    const QString started = scratch.file(QStringLiteral("started"));
    writeAll(program, ("#!/bin/sh\nprintf '%s|%s' \"$0\" \"$*\" > '" + started + "'\n").toUtf8());
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const auto launch = runner.run(QStringLiteral("gio"), {QStringLiteral("launch"), entry}, 30s);
    ASSERT_TRUE(launch.finished());
    ASSERT_EQ(launch.exitCode, 0) << launch.standardError.toStdString();
    ASSERT_TRUE(testsupport::spinUntil([&] { return !readAll(started).isEmpty(); }));
    EXPECT_EQ(QString::fromUtf8(readAll(started)), program + QStringLiteral("|--reopen"));
}

// (CMake itself cannot install below a path holding a backslash.)
INSTANTIATE_TEST_SUITE_P(Prefixes, DesktopEntryInstall,
                         ::testing::Values("plain", "with space", "dollar$HOME", "back`tick`", "double\"quote",
                                           "single'quote", "semi;colon", "ștefan"),
                         [](const auto& info) { return "Prefix" + std::to_string(info.index); });
