#pragma once

#include "platform/certviewer/CertificateViewer.h"

#include <QObject>
#include <QSet>
#include <QString>

class QProcess;

namespace platform::certviewer {

// GNOME's certificate viewer (gcr-viewer, package gcr), started on a file of
// PEM certificates in the user's private runtime folder. The file is readable
// by the user alone and removed as soon as the viewer exits.
class GcrCertificateViewer : public QObject, public CertificateViewer {
    Q_OBJECT

public:
    // `program`: a name looked up in PATH or a path; `folder`: where the
    // certificate files go (empty: the user's private runtime folder).
    explicit GcrCertificateViewer(QString program = QStringLiteral("gcr-viewer"), QString folder = QString(),
                                  QObject* parent = nullptr);
    // Viewers still open are closed and their files removed.
    ~GcrCertificateViewer() override;

    bool isAvailable() override;
    bool open(const QList<QByteArray>& certificatesDER) override;

    // The certificate files of viewers still running.
    QSet<QString> openFiles() const { return files_; }

private:
    QString executable() const;

    QString program_;
    QString folder_;
    QSet<QString> files_;
};

}  // namespace platform::certviewer
