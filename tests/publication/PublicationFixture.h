#pragma once

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/TokenConfigurationFile.h"
#include "tests/fakes/TestCertificates.h"
#include "tests/publication/ProvisionerFixture.h"

inline QByteArray bytesOf(const TokenConfiguration::Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// Key generation is the slow part: one small key per process serves every
// certificate whose key does not matter.
inline testcerts::KeyRef sharedKey() {
    static const testcerts::KeyRef key = testcerts::generateKey(testcerts::KeyType::rsa, 1024);
    return key;
}

inline testcerts::CertificateProfile withSharedKey(testcerts::CertificateProfile profile = {}) {
    profile.key = sharedKey();
    return profile;
}

// A clean certificate folder, nothing published, our driver registered.
class Publication : public ProvisionerFixture {
protected:
    void SetUp() override {
        ProvisionerFixture::SetUp();
        QDir().mkpath(CertificateManager::certificateDir());
        registerDriver();
    }

    QString certificateFile(const QString& name) const {
        return QDir(CertificateManager::certificateDir()).filePath(name);
    }

    testcerts::TestAuthority authority = testcerts::TestAuthority::createRoot(QStringLiteral("Test Root CA"), sharedKey());
};

