#pragma once

#include <QByteArray>
#include <QList>

namespace platform::certviewer {

// The desktop's own window for certificates (the role the system certificate
// panel plays elsewhere). Where no viewer is installed it is unavailable and
// shows nothing; callers say so instead of offering it.
class CertificateViewer {
public:
    virtual ~CertificateViewer() = default;

    // Whether open() can show anything at all.
    virtual bool isAvailable() = 0;
    // Shows the certificates (DER), as one group when there are several.
    // False when no viewer could be started; nothing is shown then.
    virtual bool open(const QList<QByteArray>& certificatesDER) = 0;
};

// The process's viewer: gcr-viewer unless a test put another in place.
CertificateViewer& shared();
// Tests: use `viewer` from now on (not owned); nullptr goes back to the desktop's.
void setShared(CertificateViewer* viewer);

}  // namespace platform::certviewer
