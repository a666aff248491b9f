#pragma once

#include "platform/certviewer/CertificateViewer.h"

// A certificate viewer that records what it was asked to show. install()
// makes it the process's viewer until it is destroyed.
class FakeCertificateViewer final : public platform::certviewer::CertificateViewer {
public:
    ~FakeCertificateViewer() override {
        if (installed_) platform::certviewer::setShared(nullptr);
    }
    void install() {
        platform::certviewer::setShared(this);
        installed_ = true;
    }

    bool isAvailable() override { return available; }
    bool open(const QList<QByteArray>& certificatesDER) override {
        if (!available) return false;
        opened.append(certificatesDER);
        return startSucceeds;
    }

    bool available = true;
    bool startSucceeds = true;
    QList<QList<QByteArray>> opened;

private:
    bool installed_ = false;
};
