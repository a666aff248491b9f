/*
 * Provides a gtest fixture over PanelScene for the panel tests. The constructor forces English
 * texts, publishes the certificate, registers requesterPid as "Text Editor" and puts the app in
 * accessory activation. setUp() must then run before anything else, and does three things in
 * order: it sets the credential's auth expression, signs in and builds the panel. Tests call
 * present() or presentLoaded(), find widgets by object name, and use settle() to wait out network
 * steps. The controller reports every result into results, which expectSigned() verifies against
 * the service's certificate.
 */
#pragma once

#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/Localizer.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "platform/activation/ActivationPolicy.h"
#include "tests/fakes/signing-service/FakeSigningKeys.h"
#include "tests/support/QtPrinters.h"
#include "tests/signaturepanel/PanelScene.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace paneltest {

// The session row's two texts in English.
inline const QString sessionNote = QStringLiteral("No SMS code needed: you confirmed your sign-in recently.");
inline const QString stepUpOffer = QStringLiteral("Confirm your sign-in in the browser to sign without an SMS code.");

using namespace std::chrono_literals;
using Result = RestSignatureWindowController::SignResult;
using Service = fakes::FakeSigningService;

// The panel against the fake signing service, with the user signed in (tokens
// in memory, session stored), the credential's certificate published under
// `container`, a time that moves only when the test says, and a browser that
// follows the service's redirects.
class PanelTest : public ::testing::Test, public PanelScene {
protected:
    PanelTest() {
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        // ADD_FAILURE is non-fatal, so a service that did not start is recorded and the test still
        // runs on to fail in its own checks.
        if (!serviceStarted) ADD_FAILURE() << "the fake service did not start";
        publish();
        // Any pid other than requesterPid stays unknown to the lookup unless a test inserts it,
        // which is how tests get the generic title.
        requesters.requesters.insert(requesterPid, {QStringLiteral("Text Editor"), QIcon(), QString()});
        // Tests start from accessory so they can see presenting switch the policy to regular and
        // ending switch it back.
        platform::setActivationPolicy(platform::ActivationPolicy::accessory);
    }

    // Destroys the controller before clearing the language override; PanelScene's destructor then
    // resets an already null pointer.
    ~PanelTest() override {
        controller.reset();
        Localizer::shared().setLanguageOverride(std::nullopt);
    }

    // The expression is set on the service's first credential before signing in, so both the
    // sign-in and the panel see it; std::nullopt leaves the credential with no expression.
    // ASSERT_TRUE inside a void helper only returns from this helper, so after a failed sign-in
    // the test goes on without a panel.
    void setUp(const std::optional<QString>& authExpression = QStringLiteral("PIN AND SMS")) {
        service.credentials().first().authExpression = authExpression;
        ASSERT_TRUE(signIn()) << "sign-in failed";
        makePanel();
    }

    // Presents and records every result the presentation gives.
    void present(const SignRequest& signRequest = request()) {
        // Every callback appends to results in arrival order, so a test can count how many times a
        // presentation ended.
        controller->present(signRequest, [this](const Result& result) { results.push_back(result); });
    }

    void presentLoaded(const SignRequest& signRequest = request()) {
        present(signRequest);
        // Fails if the controller never reports its auth requirements as loaded within spinUntil's
        // default wait.
        ASSERT_TRUE(testsupport::spinUntil([&] { return controller->areAuthRequirementsLoaded(); }));
    }

    // When the window has no child of type T with that object name, this records a non-fatal
    // failure naming the widget and returns null.
    template <typename T = QWidget>
    T* find(const char* name) const {
        T* found = widget<T>(name);
        if (!found) ADD_FAILURE() << "no widget " << name;
        return found;
    }

    QLineEdit* pinField() const { return find<QLineEdit>("pinField"); }
    QLineEdit* otpField() const { return find<QLineEdit>("otpField"); }
    QPushButton* signButton() const { return find<QPushButton>("signButton"); }
    QPushButton* cancelButton() const { return find<QPushButton>("cancelButton"); }
    QPushButton* sendSMSButton() const { return find<QPushButton>("sendSMSButton"); }
    QLabel* statusLabel() const { return find<QLabel>("statusLabel"); }
    QLabel* sessionLabel() const { return find<QLabel>("sessionLabel"); }
    QWidget* sessionRow() const { return find("sessionRow"); }
    // A hidden status label counts as no status, so text left in it from an earlier step reads as
    // empty.
    QString status() const { return statusLabel()->isVisibleTo(controller->window()) ? statusLabel()->text() : QString(); }
    QColor statusColor() const { return statusLabel()->palette().color(QPalette::WindowText); }

    // keyClicks types after whatever the field already holds, so the typed text is appended to it.
    void typePin(const QString& pin) { QTest::keyClicks(pinField(), pin); }
    void typeCode(const QString& code) { QTest::keyClicks(otpField(), code); }
    void clickSign() { QTest::mouseClick(signButton(), Qt::LeftButton); }

    // Waits until no network step of the panel runs.
    void settle() {
        // Polls isBusy() while the event loop runs, so answers from the fake service are delivered
        // before the test looks at the panel.
        ASSERT_TRUE(testsupport::spinUntil([&] { return !controller->isBusy(); })) << "the panel stayed busy";
    }
    void signAndSettle() {
        clickSign();
        settle();
    }

    // The one-second timer's ticks.
    void tick(int seconds) {
        // Moves the clock in steps of one second: tick(3) makes three advance(1s) calls rather
        // than one advance(3s).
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

    // The fixture never clears this, so a second presentation in the same test adds to what the
    // first left.
    std::vector<Result> results;
};

}  // namespace paneltest
