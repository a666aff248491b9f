/*
 * Returns the process's certificate viewer: the replacement set through setShared() when there is
 * one, otherwise one desktop viewer that is made on first use and never deleted.
 */
#include "platform/certviewer/CertificateViewer.h"

#include "platform/certviewer/GcrCertificateViewer.h"

#include <atomic>

namespace platform::certviewer {
namespace {

std::atomic<CertificateViewer*> replacement{nullptr};

}  // namespace

CertificateViewer& shared() {
    if (CertificateViewer* viewer = replacement.load()) return *viewer;
    static GcrCertificateViewer* desktop = new GcrCertificateViewer;  // kept for the life of the process
    return *desktop;
}

void setShared(CertificateViewer* viewer) { replacement.store(viewer); }

}  // namespace platform::certviewer
