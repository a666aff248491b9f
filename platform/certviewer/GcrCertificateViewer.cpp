/*
 * Shows DER certificates by writing them as PEM into one temporary file readable only by its owner
 * and starting the viewer program on it. Each started process is a child of this object, and its
 * file stays in files_ until the process finishes; then the file is removed and the process
 * deleted. The destructor kills any child still running and removes the files that are left.
 */
#include "platform/certviewer/GcrCertificateViewer.h"

#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace platform::certviewer {
namespace {

// Base64 of the DER in lines of 64 characters between the BEGIN and END lines; a shorter last line
// still ends with its own line feed.
QByteArray pem(const QByteArray& der) {
    const QByteArray base64 = der.toBase64();
    QByteArray text = "-----BEGIN CERTIFICATE-----\n";
    for (qsizetype at = 0; at < base64.size(); at += 64) text += base64.mid(at, 64) + '\n';
    return text + "-----END CERTIFICATE-----\n";
}

}  // namespace

GcrCertificateViewer::GcrCertificateViewer(QString program, QString folder, QObject* parent)
    : QObject(parent), program_(std::move(program)), folder_(std::move(folder)) {}

GcrCertificateViewer::~GcrCertificateViewer() {
    const auto processes = findChildren<QProcess*>();
    for (QProcess* process : processes) {
        // Disconnecting first stops the finished handler from running during the kill; the loop
        // below removes the files instead.
        process->disconnect(this);
        process->kill();
        process->waitForFinished(1000);
    }
    for (const QString& file : std::as_const(files_)) QFile::remove(file);
}

QString GcrCertificateViewer::executable() const {
    // Returns an empty string when the program is not executable, which is what isAvailable() and
    // open() check for.
    if (program_.contains(u'/')) return QFileInfo(program_).isExecutable() ? program_ : QString();
    return QStandardPaths::findExecutable(program_);
}

bool GcrCertificateViewer::isAvailable() { return !executable().isEmpty(); }

bool GcrCertificateViewer::open(const QList<QByteArray>& certificatesDER) {
    const QString program = executable();
    // An empty list fails before any file is made.
    if (program.isEmpty() || certificatesDER.isEmpty()) return false;

    // One file holds them all, so the viewer shows them as one group.
    const QString folder = folder_.isEmpty() ? platform::paths::temporary() : folder_;
    if (folder.isEmpty()) return false;  // no private folder for the copy
    QTemporaryFile file(QDir(folder).filePath(QStringLiteral("korvalith-certificates-XXXXXX.pem")));
    // The file has to outlive this QTemporaryFile so the viewer can read it; the ended handler
    // removes it later.
    file.setAutoRemove(false);
    if (!file.open()) return false;
    const QString path = file.fileName();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray text;
    for (const QByteArray& der : certificatesDER) text += pem(der);
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    // After a short write or a failed flush, the partial file is removed and no process is
    // started.
    if (!written) {
        QFile::remove(path);
        return false;
    }

    auto* process = new QProcess(this);
    process->setProgram(program);
    process->setArguments({path});
    process->setStandardInputFile(QProcess::nullDevice());
    // This handler is shared by the finished signal and the start failure below, so in both cases
    // the file leaves the disk and files_.
    const auto ended = [this, process, path] {
        QFile::remove(path);
        files_.remove(path);
        process->deleteLater();
    };
    connect(process, &QProcess::finished, this, ended);
    files_.insert(path);
    process->start();
    if (!process->waitForStarted(5000)) {
        // Disconnecting before calling the handler directly means it runs this one time only, even
        // if the process signals later.
        process->disconnect(this);
        ended();
        return false;
    }
    return true;
}

}  // namespace platform::certviewer
