/*
 * Builds the signature panel against an in-process fake signing service. One manual clock is
 * shared by the service, the REST client and the controller. Around it sit an installed in-memory
 * secret store, a presence check, a browser that follows redirects, and a pid-to-requester table.
 * The constructor starts the service and builds the REST client. publish(), signIn() and
 * makePanel() must then run in that order: they write the certificate under container, log in and
 * save the session, and build the controller over the fakes. request() and digestFor() always hash
 * the same fixed text, so expected digests can be recomputed anywhere.
 */
#pragma once

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/service/RestService.h"
#include "agent/windows/RestSignatureWindowController.h"
#include "agent/windows/SignRequest.h"
#include "tests/fakes/FakePresenceCheck.h"
#include "tests/fakes/FakeRequesterLookup.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/FollowingBrowser.h"
#include "tests/fakes/ManualClock.h"
#include "tests/fakes/signing-service/FakeSigningService.h"
#include "tests/support/TaskOutcome.h"

#include <QCryptographicHash>
#include <memory>

namespace paneltest {

inline const QString sha256 = QStringLiteral("2.16.840.1.101.3.4.2.1");
inline const QString sha384 = QStringLiteral("2.16.840.1.101.3.4.2.2");
inline const QString sha512 = QStringLiteral("2.16.840.1.101.3.4.2.3");
inline const QString sha1 = QStringLiteral("1.3.14.3.2.26");
inline const QString container = QStringLiteral("ana-popescu");
inline const QString credentialID = QStringLiteral("cred-ana-1");
inline const QString smsCode = QStringLiteral("482913");
constexpr pid_t requesterPid = 4242;

// The signature panel against the fake signing service, for the tests and the
// screenshots: a time that moves only when told, an in-memory secret store,
// a browser that follows the service's redirects, and requesters by pid.
// Configure the service, then publish(), signIn() and makePanel().
struct PanelScene {
    PanelScene() {
        presence.install();
        // Pinning the SMS code lets tests type smsCode and know it matches what the service
        // expects.
        service.settings.fixedSmsCode = smsCode;
        // The result is kept rather than asserted here, because a failure inside a constructor
        // cannot use ASSERT; PanelTest reports it.
        serviceStarted = service.start();
        RestService::Environment environment;
        // Handing the REST client the same manual clock means its timeouts and expiries move only
        // when a test advances the clock.
        environment.clock = &clock;
        rest = std::make_unique<RestService>(
            RestService::Configuration{service.apiBaseUrl(), service.authBaseUrl(), service.settings.clientID, {}},
            environment);
    }

    ~PanelScene() {
        controller.reset();
        // The certificates and the credential count live outside the scene, so they are reset here
        // to keep them from carrying into the next test.
        CertificateManager::deleteAllCertificates();
        RemoteSessionStore::setCredentialCount(0);
    }

    // The credential's certificate as the token publishes it, under `container`.
    void publish() {
        CertificateManager::createDirectoriesIfNeeded();
        // Clearing before saving leaves exactly one published certificate, the one for
        // credentialID.
        CertificateManager::deleteAllCertificates();
        CertificateManager::saveCertificate(service.certificateDer(credentialID), container);
    }

    // Signs in with the password grant and stores the session, as an import
    // would have; false when the sign-in failed.
    bool signIn(bool staySignedIn = false) {
        // testsupport::finish drives the login to completion; not done, or done with an error,
        // both count as a failed sign-in.
        const auto outcome = testsupport::finish(rest->login(service.defaultUser().email, service.defaultUser().password));
        if (!outcome.done || outcome.error) return false;
        // value_or(std::nullopt) saves an absent value as std::nullopt instead of reading an empty
        // optional.
        RemoteSessionStore::save(service.defaultUser().email, credentialID, outcome.value.value_or(std::nullopt),
                                 staySignedIn);
        return true;
    }

    void makePanel() {
        RestSignatureWindowController::Environment environment;
        environment.clock = &clock;
        environment.service = rest.get();
        environment.requesters = &requesters;
        environment.urlOpener = &browser;
        environment.stepUpPort = 0;
        controller = std::make_unique<RestSignatureWindowController>(environment);
    }

    // Any OID not matched here, known or not, falls back to SHA-256. For example,
    // digestFor("1.2.3") is 32 bytes, which is 64 hex digits.
    static QByteArray digestFor(const QString& oid) {
        const QByteArray document = "the document to sign";
        if (oid == sha384) return QCryptographicHash::hash(document, QCryptographicHash::Sha384);
        if (oid == sha512) return QCryptographicHash::hash(document, QCryptographicHash::Sha512);
        if (oid == sha1) return QCryptographicHash::hash(document, QCryptographicHash::Sha1);
        return QCryptographicHash::hash(document, QCryptographicHash::Sha256);
    }

    static SignRequest request(const QString& oid = sha256, pid_t pid = requesterPid) {
        // The digest is passed as base64 text, which is the form the panel validates and decodes.
        return SignRequest{container, QString::fromLatin1(digestFor(oid).toBase64()), oid, pid};
    }

    template <typename T = QWidget>
    T* widget(const char* name) const {
        return controller->window()->findChild<T*>(QString::fromLatin1(name));
    }

    // Members are constructed in declaration order, so the clock must precede the service that
    // takes it, and secrets must precede installedSecrets.
    ManualClock clock;
    fakes::FakeSigningService service{clock};
    bool serviceStarted = false;
    FakeSecretStore secrets;
    ScopedSecretStore installedSecrets{secrets};
    FakePresenceCheck presence;
    FollowingBrowser browser;
    FakeRequesterLookup requesters;
    std::unique_ptr<RestService> rest;
    // Declared last, so it is destroyed first among the members, before the REST client and fakes
    // it points to.
    std::unique_ptr<RestSignatureWindowController> controller;
};

}  // namespace paneltest
