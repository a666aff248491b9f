#pragma once

#include "agent/core/SignRequest.h"
#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/service/RestService.h"
#include "agent/windows/RestSignatureWindowController.h"
#include "platform/activation/ActivationPolicy.h"
#include "tests/fakes/FakePresenceCheck.h"
#include "tests/fakes/FakeRequesterLookup.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/FollowingBrowser.h"
#include "tests/fakes/ManualClock.h"
#include "tests/fakes/signing-service/FakeSigningKeys.h"
#include "tests/fakes/signing-service/FakeSigningService.h"
#include "tests/publication/QtPrinters.h"
#include "tests/support/TaskOutcome.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace paneltest {

using namespace std::chrono_literals;
using Result = RestSignatureWindowController::SignResult;
using Service = fakes::FakeSigningService;

inline const QString sha256 = QStringLiteral("2.16.840.1.101.3.4.2.1");
inline const QString sha384 = QStringLiteral("2.16.840.1.101.3.4.2.2");
inline const QString sha512 = QStringLiteral("2.16.840.1.101.3.4.2.3");
inline const QString sha1 = QStringLiteral("1.3.14.3.2.26");
inline const QString container = QStringLiteral("ana-popescu");
inline const QString credentialID = QStringLiteral("cred-ana-1");
inline const QString smsCode = QStringLiteral("482913");
constexpr pid_t requesterPid = 4242;

// The panel against the fake signing service, with the user signed in (tokens
// in memory, session stored), the credential's certificate published under
// `container`, a time that moves only when the test says, and a browser that
// follows the service's redirects.
class PanelTest : public ::testing::Test {
protected:
    PanelTest() {
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        presence.install();
        service.settings.fixedSmsCode = smsCode;
        if (!service.start()) ADD_FAILURE() << "the fake service did not start";
        RestService::Environment environment;
        environment.clock = &clock;
        rest = std::make_unique<RestService>(
            RestService::Configuration{service.apiBaseUrl(), service.authBaseUrl(), service.settings.clientID, {}},
            environment);
        CertificateManager::createDirectoriesIfNeeded();
        CertificateManager::saveCertificate(service.certificateDer(credentialID), container);
        requesters.requesters.insert(requesterPid, {QStringLiteral("Text Editor"), QIcon(), QString()});
        platform::setActivationPolicy(platform::ActivationPolicy::accessory);
    }

    ~PanelTest() override {
        controller.reset();
        CertificateManager::deleteAllCertificates();
        RemoteSessionStore::setCredentialCount(0);
        Localizer::shared().setLanguageOverride(std::nullopt);
    }

    // Signs in with the password grant and stores the session, as an import would have.
    void signIn(bool staySignedIn = false) {
        const auto outcome = testsupport::finish(rest->login(service.defaultUser().email, service.defaultUser().password));
        ASSERT_TRUE(outcome.done && !outcome.error) << "sign-in failed";
        RemoteSessionStore::save(service.defaultUser().email, credentialID, *outcome.value, staySignedIn);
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

    void setUp(const std::optional<QString>& authExpression = QStringLiteral("PIN AND SMS")) {
        service.credentials().first().authExpression = authExpression;
        signIn();
        makePanel();
    }

    static QByteArray digestFor(const QString& oid) {
        const QByteArray document = "the document to sign";
        if (oid == sha384) return QCryptographicHash::hash(document, QCryptographicHash::Sha384);
        if (oid == sha512) return QCryptographicHash::hash(document, QCryptographicHash::Sha512);
        if (oid == sha1) return QCryptographicHash::hash(document, QCryptographicHash::Sha1);
        return QCryptographicHash::hash(document, QCryptographicHash::Sha256);
    }

    static SignRequest request(const QString& oid = sha256, pid_t pid = requesterPid) {
        return SignRequest{container, QString::fromLatin1(digestFor(oid).toBase64()), oid, pid};
    }

    // Presents and records every result the presentation gives.
    void present(const SignRequest& signRequest = request()) {
        controller->present(signRequest, [this](const Result& result) { results.push_back(result); });
    }

    void presentLoaded(const SignRequest& signRequest = request()) {
        present(signRequest);
        ASSERT_TRUE(testsupport::spinUntil([&] { return controller->areAuthRequirementsLoaded(); }));
    }

    template <typename T = QWidget>
    T* find(const char* name) const {
        T* widget = controller->window()->findChild<T*>(QString::fromLatin1(name));
        if (!widget) ADD_FAILURE() << "no widget " << name;
        return widget;
    }

    QLineEdit* pinField() const { return find<QLineEdit>("pinField"); }
    QLineEdit* otpField() const { return find<QLineEdit>("otpField"); }
    QPushButton* signButton() const { return find<QPushButton>("signButton"); }
    QPushButton* cancelButton() const { return find<QPushButton>("cancelButton"); }
    QPushButton* sendSMSButton() const { return find<QPushButton>("sendSMSButton"); }
    QLabel* statusLabel() const { return find<QLabel>("statusLabel"); }
    QLabel* sessionLabel() const { return find<QLabel>("sessionLabel"); }
    QWidget* sessionRow() const { return find("sessionRow"); }
    QString status() const { return statusLabel()->isVisibleTo(controller->window()) ? statusLabel()->text() : QString(); }
    QColor statusColor() const { return statusLabel()->palette().color(QPalette::WindowText); }

    void typePin(const QString& pin) { QTest::keyClicks(pinField(), pin); }
    void typeCode(const QString& code) { QTest::keyClicks(otpField(), code); }
    void clickSign() { QTest::mouseClick(signButton(), Qt::LeftButton); }

    // Waits until no network step of the panel runs.
    void settle() {
        ASSERT_TRUE(testsupport::spinUntil([&] { return !controller->isBusy(); })) << "the panel stayed busy";
    }
    void signAndSettle() {
        clickSign();
        settle();
    }

    // The one-second timer's ticks.
    void tick(int seconds) {
        for (int i = 0; i < seconds; ++i) clock.advance(1s);
    }

    int requestsTo(const QString& path) const { return int(service.requestsTo(path).size()); }
    QJsonObject lastAuthorize() const { return service.requestsTo(Service::authorizePath).last().json(); }

    // The authData entries of the last authorisation, as id -> value.
    QMap<QString, QString> lastAuthData() const {
        QMap<QString, QString> entries;
        for (const QJsonValue& entry : lastAuthorize().value(QStringLiteral("authData")).toArray())
            entries.insert(entry.toObject().value(QStringLiteral("id")).toString(),
                           entry.toObject().value(QStringLiteral("value")).toString());
        return entries;
    }

    // Checks that the presentation ended once, signed with the credential's key.
    void expectSigned(const QString& oid = sha256) {
        ASSERT_EQ(results.size(), 1u);
        const auto* signedResult = results.front().asSigned();
        ASSERT_NE(signedResult, nullptr) << "the presentation did not end signed";
        EXPECT_TRUE(fakes::verifyDigestSignature(service.certificateDer(credentialID), oid, digestFor(oid),
                                                 signedResult->signature));
        EXPECT_FALSE(controller->isPresenting());
        EXPECT_FALSE(controller->window()->isVisible());
        EXPECT_EQ(pinField()->text(), QString()) << "the PIN outlived its presentation";
        EXPECT_EQ(otpField()->text(), QString()) << "the code outlived its presentation";
    }

    ManualClock clock;
    Service service{clock};
    FakeSecretStore secrets;
    ScopedSecretStore installedSecrets{secrets};
    FakePresenceCheck presence;
    FollowingBrowser browser;
    FakeRequesterLookup requesters;
    std::unique_ptr<RestService> rest;
    std::vector<Result> results;
    std::unique_ptr<RestSignatureWindowController> controller;
};

}  // namespace paneltest
