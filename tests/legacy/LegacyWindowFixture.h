#pragma once

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/NotificationService.h"
#include "agent/foundation/TokenConfigurationFile.h"
#include "agent/foundation/TokenProvisioner.h"
#include "agent/legacy/CertificateImportWindowController.h"
#include "agent/legacy/SignatureWindowController.h"
#include "agent/legacy/SoapService.h"
#include "platform/activation/ActivationPolicy.h"
#include "platform/tokens/DriverRegistry.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FakeNotificationCenter.h"
#include "tests/fakes/FakePresenceCheck.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/ManualClock.h"
#include "tests/fakes/legacy-soap/FakeLegacySoapService.h"
#include "tests/legacy/LegacyTestSupport.h"
#include "tests/publication/QtPrinters.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace legacytest {

enum class Tone { error, warning, notice, other };

// What a person would call a status colour: red, orange or green.
inline Tone toneOf(const QColor& color) {
    const int hue = color.hslHue();
    if (color.hslSaturation() < 80) return Tone::other;
    if (hue >= 340 || (hue >= 0 && hue <= 10)) return Tone::error;
    if (hue >= 15 && hue <= 45) return Tone::warning;
    if (hue >= 90 && hue <= 160) return Tone::notice;
    return Tone::other;
}

// The two legacy windows against the fake legacy service: an empty secret
// store, no presence check available, the token driver registered, a clock
// that moves only when told (the SMS cooldowns, the kept code's hour and the
// service's code validity all read it) and another one that lets the retry
// waits pass at once.
class LegacyWindowTest : public ::testing::Test {
protected:
    static inline const QString code = QStringLiteral("482913");
    static constexpr int cooldownSeconds = 60;

    LegacyWindowTest() {
        presence.available = false;
        presence.install();
        service.settings.fixedOtpCode = code;
        if (!service.start()) ADD_FAILURE() << "the fake service did not start";
        SoapService::setEnvironment(
            SoapService::Environment{service.endpoint(), &retries, std::chrono::seconds(20), service.settings.appToken});
        QDir().mkpath(modules());
        platform::tokens::setModuleFoldersOverride(QStringList{modules()});
        registerDriver();
        TokenProvisioner::setClock(&retries);
        TokenProvisioner::backgroundResyncActive = false;
        QDir(CertificateManager::certificateDir()).removeRecursively();
        QFile::remove(tokenconfiguration::path());
        notifications.status = platform::notifications::AuthorizationStatus::authorized;
        CertificateImportWindowController::lastSmsSentAt.reset();
        SignatureWindowController::lastSmsSentAt.reset();
        platform::setActivationPolicy(platform::ActivationPolicy::accessory);
    }

    void TearDown() override {
        // Every request ends while the clocks and the service are still here.
        service.releaseHeldAnswers();
        EXPECT_TRUE(testsupport::spinUntil([&] {
            return (!import || !import->hasRequestsInFlight()) && (!signature || !signature->hasRequestsInFlight()) &&
                   !TokenProvisioner::backgroundResyncActive;
        })) << "a request or a publication loop outlived its test";
        import.reset();
        signature.reset();
        TokenProvisioner::setClock(nullptr);
        platform::tokens::setModuleFoldersOverride(std::nullopt);
        SoapService::setEnvironment(std::nullopt);
    }

    QString user() { return service.defaultUser().username; }
    QString pin() { return service.defaultUser().pin; }
    QString modules() const { return scratch.file(QStringLiteral("modules")); }
    void registerDriver() {
        testsupport::writeAll(modules() + u'/' + TokenProvisioner::driverIdentifier + QStringLiteral(".module"),
                              "module: libkorvalith-pkcs11.so\n");
    }
    void unregisterDriver() {
        QFile::remove(modules() + u'/' + TokenProvisioner::driverIdentifier + QStringLiteral(".module"));
    }

    CertificateImportWindowController& makeImport() {
        import = std::make_unique<CertificateImportWindowController>(
            CertificateImportWindowController::Environment{&clock, &notificationService});
        return *import;
    }
    SignatureWindowController& makeSignature() {
        signature = std::make_unique<SignatureWindowController>(SignatureWindowController::Environment{&clock});
        return *signature;
    }

    template <typename T = QWidget>
    static T* find(QWidget* window, const char* name) {
        T* found = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Typing and clicking go through the widgets' own event handling: a
    // disabled control ignores them, as it does for a person.
    static void type(QWidget* window, const char* field, const QString& text) {
        QTest::keyClicks(find<QLineEdit>(window, field), text);
    }
    static void clear(QWidget* window, const char* field) {
        QLineEdit* edit = find<QLineEdit>(window, field);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
    }
    static void click(QWidget* window, const char* button) {
        QTest::mouseClick(find<QAbstractButton>(window, button), Qt::LeftButton);
    }
    static bool shown(QWidget* window, const char* name) { return find(window, name)->isVisible(); }
    static bool enabled(QWidget* window, const char* name) { return find(window, name)->isEnabled(); }
    static QString text(QWidget* window, const char* label) { return find<QLabel>(window, label)->text(); }
    // The status line's text while it is shown, else empty.
    static QString status(QWidget* window) {
        QLabel* label = find<QLabel>(window, "statusLabel");
        return label->isVisible() ? label->text() : QString();
    }
    static QColor statusColor(QWidget* window) {
        return find<QLabel>(window, "statusLabel")->palette().color(QPalette::WindowText);
    }

    // The operations the service received, in order.
    QStringList operations() const {
        QStringList names;
        for (const auto& request : service.requests()) names << request.operation;
        return names;
    }

    // The published containers and their certificates.
    std::vector<std::pair<QString, QByteArray>> published() const {
        std::vector<std::pair<QString, QByteArray>> containers;
        const auto configuration = TokenConfiguration::readFile(tokenconfiguration::path().toStdString());
        if (!configuration) return containers;
        for (const auto& container : configuration->containers)
            containers.emplace_back(QString::fromStdString(container.objectID),
                                    QByteArray(reinterpret_cast<const char*>(container.certificateDER.data()),
                                               qsizetype(container.certificateDER.size())));
        return containers;
    }

    testsupport::ScratchDir scratch;
    ManualClock clock;
    FakeClock retries;
    FakeSecretStore secrets;
    ScopedSecretStore scopedSecrets{secrets};
    FakePresenceCheck presence;
    FakeNotificationCenter notifications;
    NotificationService notificationService{notifications};
    fakes::FakeLegacySoapService service{clock};
    ScopedLanguage english{AppLanguage::english};
    std::unique_ptr<CertificateImportWindowController> import;
    std::unique_ptr<SignatureWindowController> signature;
};

}  // namespace legacytest
