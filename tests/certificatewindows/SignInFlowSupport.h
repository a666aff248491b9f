#pragma once

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/CredentialListCache.h"
#include "agent/foundation/NotificationService.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/service/RestService.h"
#include "agent/windows/Alert.h"
#include "agent/windows/CredentialCardView.h"
#include "agent/windows/RestCertificateSelectionWindowController.h"
#include "tests/fakes/FakeNotificationCenter.h"
#include "tests/fakes/FakePresenceCheck.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/signing-service/FakeSigningService.h"
#include "tests/publication/ProvisionerFixture.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TaskOutcome.h"

#include <QAbstractButton>
#include <QJsonArray>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

// How the service's answers end an import before anything is installed, for
// the tests of each window that imports.
namespace importroads {

// The next listing fails.
inline void listingFails(fakes::FakeSigningService& s) {
    s.reactNext(fakes::FakeSigningService::listPath, fakes::FakeSigningService::Reaction::raw(503, "down"));
}
// The user holds no credential.
inline void emptyList(fakes::FakeSigningService& s) { s.credentials().clear(); }
// The user holds a second credential, so the chooser shows.
inline void twoCredentials(fakes::FakeSigningService& s) {
    fakes::FakeSigningService::Credential second;
    second.credentialID = QStringLiteral("cred-ana-2");
    second.ownerSubject = s.defaultUser().subject;
    second.commonName = QStringLiteral("Second");
    s.addCredential(second);
}
// The next listing holds one cloud credential whose certificate is not DER.
inline void unreadableCertificate(fakes::FakeSigningService& s) {
    s.reactNext(fakes::FakeSigningService::listPath,
                fakes::FakeSigningService::Reaction::json(
                    200, QJsonObject{{"credentialInfos",
                                      QJsonArray{QJsonObject{{"credentialID", "cred-bad"},
                                                             {"cert", QJsonObject{{"certificates", QJsonArray{"AAAA"}}}},
                                                             {"mirovance", QJsonObject{{"mediumType", "CLOUD"}}}}}}}));
}

}  // namespace importroads

// One import against the fake signing service: its certificates are
// installed into a clean certificate folder and published through our
// registered driver; the keyring, the presence check and the notification
// centre are in memory.
class ImportFixture : public ProvisionerFixture {
protected:
    void SetUp() override {
        ProvisionerFixture::SetUp();
        CertificateManager::createDirectoriesIfNeeded();
        registerDriver();
        ASSERT_TRUE(service.start());
        rest = std::make_unique<RestService>(RestService::Configuration{
            service.apiBaseUrl(), service.authBaseUrl(), service.settings.clientID, QString()});
        presence.available = false;
        presence.install();
        center.status = platform::notifications::AuthorizationStatus::authorized;
        platform::setActivationPolicy(platform::ActivationPolicy::accessory);
    }
    void TearDown() override {
        // Let a background publication loop run out on the test clock.
        EXPECT_TRUE(testsupport::spinUntil([] { return !TokenProvisioner::backgroundResyncActive; }));
        ProvisionerFixture::TearDown();
    }

    fakes::FakeSigningService::Credential addCredential(const QString& id, const QString& commonName,
                                                        bool withCertificate = true) {
        fakes::FakeSigningService::Credential credential;
        credential.credentialID = id;
        credential.ownerSubject = service.defaultUser().subject;
        credential.commonName = commonName;
        credential.withCertificate = withCertificate;
        service.addCredential(credential);
        return credential;
    }

    QStringList storedCertificates() const { return CertificateManager::allContainerNames(); }

    // Picks the card with this title and presses the choose button.
    static bool chooseCard(RestCertificateSelectionWindowController& chooser, const QString& title) {
        for (CredentialCardView* card : chooser.cards()) {
            if (card->titleLabel()->fullText() != title) continue;
            QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(5, 5));
            chooser.win()->findChild<QPushButton*>(QStringLiteral("chooseButton"))->click();
            return true;
        }
        return false;
    }

    // Presses the alert's button with this text.
    static bool answer(Alert* alert, const QString& text) {
        if (!alert) return false;
        for (QAbstractButton* button : alert->buttons()) {
            if (button->text() != text && !(text.isEmpty() && alert->buttons().size() == 1)) continue;
            button->click();
            return true;
        }
        return false;
    }

    // The refresh the client sends next: which refresh token it holds in memory.
    QString refreshTokenSentNext() {
        service.clearRequests();
        testsupport::finish(rest->accessToken());
        const auto requests = service.requestsTo(fakes::FakeSigningService::tokenPath);
        return requests.isEmpty() ? QStringLiteral("<no refresh: an access token was in memory>")
                                  : requests.last().formValue(QStringLiteral("refresh_token"));
    }

    fakes::FakeSigningService service;
    std::unique_ptr<RestService> rest;
    FakeSecretStore secrets;
    ScopedSecretStore scopedSecrets{secrets};
    FakePresenceCheck presence;
    FakeNotificationCenter center;
    NotificationService notifications{center};
};
