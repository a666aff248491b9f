#pragma once

#include <QFile>
#include <QProcess>
#include <QString>
#include <string>
#include <unistd.h>

namespace testsupport {

// A folder made unwritable for this process: immutable where
// the test runs as root (who ignores modes), read-only otherwise.
class UnwritableFolder {
public:
    explicit UnwritableFolder(QString path) : path_(std::move(path)) {
        if (::geteuid() == 0) {
            immutable_ = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path_}) == 0;
            if (!immutable_) why_ = "chattr +i failed: the file system keeps no immutable flag";
        } else {
            QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        QFile probe(path_ + QStringLiteral("/probe"));
        if (why_.empty() && probe.open(QIODevice::WriteOnly)) {
            probe.remove();
            why_ = "the folder stays writable";
        }
    }
    ~UnwritableFolder() { restore(); }
    void restore() {
        if (immutable_) QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path_});
        immutable_ = false;
        QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // Empty when the folder cannot be written.
    const std::string& why() const { return why_; }

private:
    QString path_;
    bool immutable_ = false;
    std::string why_;
};

}  // namespace testsupport
