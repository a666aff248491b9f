// The desktop's certificate viewer, with a stand-in program in its place that
// reports what it was given and exits when the test lets it.
#include "platform/certviewer/GcrCertificateViewer.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using platform::certviewer::GcrCertificateViewer;
using testsupport::readAll;
using testsupport::spinUntil;

namespace {

class CertificateViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(files.path());
        // The files folder gets owner-only access (mode 700) before any viewer writes into it.
        QFile::setPermissions(files.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Writes the mode and the content of the file it is given (the content
        // appears whole, by a rename), then waits for the test's word before it exits.
        testsupport::writeAll(viewer(), QStringLiteral(R"(#!/bin/sh
stat -c %a "$1" > "%1/mode"
cp "$1" "%1/seen.part" && mv "%1/seen.part" "%1/seen"
while [ ! -e "%1/close" ]; do sleep 0.02; done
)").arg(scratch.path()).toUtf8());
        // Without the owner execute bit the script could not be started as the viewer program.
        QFile::setPermissions(viewer(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QString viewer() const { return scratch.file(QStringLiteral("viewer.sh")); }
    QStringList certificateFiles() const { return QDir(files.path()).entryList(QDir::Files); }

    testsupport::ScratchDir scratch;
    testsupport::ScratchDir files;
};

// open takes raw certificate bytes and writes a single file for all of them, in PEM form and in
// order. Each certificate is base64 between BEGIN and END lines; for example "second" becomes
// c2Vjb25k. The file must have mode 600.
TEST_F(CertificateViewerTest, ShowsEveryCertificateFromAPrivateFileRemovedWhenTheViewerExits) {
    GcrCertificateViewer certificateViewer(viewer(), files.path());
    ASSERT_TRUE(certificateViewer.isAvailable());
    ASSERT_TRUE(certificateViewer.open({QByteArray("first certificate"), QByteArray("second")}));
    // seen appears only after the copy is complete, through the rename, so reading it afterwards
    // never catches half a file.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(scratch.file(QStringLiteral("seen"))); }));

    EXPECT_EQ(readAll(scratch.file(QStringLiteral("mode"))).trimmed(), QByteArray("600"));
    const QByteArray seen = readAll(scratch.file(QStringLiteral("seen")));
    EXPECT_EQ(seen, "-----BEGIN CERTIFICATE-----\n" + QByteArray("first certificate").toBase64() +
                        "\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n" + QByteArray("second").toBase64() +
                        "\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(certificateFiles().size(), 1) << "the file stays while the viewer shows it";

    // Creating close lets the script leave its loop and exit. The viewer then removes the file and
    // empties openFiles.
    testsupport::writeAll(scratch.file(QStringLiteral("close")), "");
    EXPECT_TRUE(spinUntil([&] { return certificateFiles().isEmpty(); }));
    EXPECT_TRUE(certificateViewer.openFiles().isEmpty());
}

// close is never written, so the script is still running when the viewer is destroyed; the file
// must be gone anyway.
TEST_F(CertificateViewerTest, ClosingTheAgentRemovesTheFilesOfViewersStillOpen) {
    {
        GcrCertificateViewer certificateViewer(viewer(), files.path());
        ASSERT_TRUE(certificateViewer.open({QByteArray("certificate")}));
        ASSERT_EQ(certificateFiles().size(), 1);
    }
    EXPECT_TRUE(certificateFiles().isEmpty());
}

TEST_F(CertificateViewerTest, WithoutTheProgramNothingIsOfferedOrWritten) {
    // One bare name that is not on the search path and one absolute path that does not exist; both
    // must behave the same.
    for (const QString& program : {QStringLiteral("korvalith-no-such-viewer"), scratch.file(QStringLiteral("missing"))}) {
        SCOPED_TRACE(program.toStdString());
        GcrCertificateViewer certificateViewer(program, files.path());
        EXPECT_FALSE(certificateViewer.isAvailable());
        EXPECT_FALSE(certificateViewer.open({QByteArray("certificate")}));
        EXPECT_TRUE(certificateFiles().isEmpty());
    }
}

TEST_F(CertificateViewerTest, AProgramThatCannotRunLeavesNoFile) {
    // Executable by its mode, but no program the system can start.
    testsupport::writeAll(viewer(), "\x7f" "ELF not really");
    GcrCertificateViewer certificateViewer(viewer(), files.path());
    EXPECT_FALSE(certificateViewer.open({QByteArray("certificate")}));
    EXPECT_TRUE(certificateFiles().isEmpty());
}

}  // namespace
