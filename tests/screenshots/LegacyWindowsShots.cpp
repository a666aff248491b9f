// The legacy certificate import window and the legacy signature panel, each
// state made by driving the real window against the fake legacy service.
#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/PersistentOtpStore.h"
#include "agent/windows/SignRequest.h"
#include "tests/legacy/LegacyScene.h"
#include "tests/screenshots/Screenshots.h"

#include <QAbstractButton>
#include <QCryptographicHash>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

namespace {

// Everything one state needs, alive until it has been captured.
struct Scene : LegacyScene {
    // When no icon theme is set, or only hicolor, /usr/share/icons is added to the search paths
    // and Adwaita is chosen. This changes the theme for the whole application, not just this
    // scene.
    Scene() {
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == u"hicolor") {
            QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << QStringLiteral("/usr/share/icons"));
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        }
    }

    QWidget* importWindow() {
        makeImport().show();
        return import->window();
    }
    // The digest is the SHA-256 of the literal bytes "contract.pdf", not of any file, and it is
    // base64-encoded for the request. An existing signature controller is reused, so a second call
    // presents a new request to the same panel.
    QWidget* signaturePanel() {
        const QByteArray digest = QCryptographicHash::hash("contract.pdf", QCryptographicHash::Sha256);
        if (!signature) makeSignature();
        signature->present(SignRequest{QStringLiteral("Ion Popescu"), QString::fromLatin1(digest.toBase64()),
                                       QStringLiteral("2.16.840.1.101.3.4.2.1"), 4242},
                           [](const SignatureWindowController::SignResult&) {});
        return signature->window();
    }
    // A controller that was never made counts as idle. Busy means at least one existing controller
    // reports isBusy.
    bool busy() const { return (import && import->isBusy()) || (signature && signature->isBusy()); }

    // Looks the child up by object name. It returns null when nothing matches, and the callers
    // dereference the result without checking.
    template <typename T = QWidget>
    static T* find(QWidget* window, const char* name) {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    // Typed as a person would, so the window hears of the edit.
    static void type(QWidget* window, const char* field, const QString& text) {
        auto* edit = find<QLineEdit>(window, field);
        edit->setText(text);
        emit edit->textEdited(text);
    }
    static void click(QWidget* window, const char* button) { find<QAbstractButton>(window, button)->click(); }

    // The CNP (where the form asks for it) and a PIN.
    void typeCredentials(QWidget* window, const QString& typedPin) {
        // The username field is typed into only when it is visible, because states with a saved
        // username hide it.
        if (find(window, "usernameField")->isVisible()) type(window, "usernameField", user());
        type(window, "pinField", typedPin);
    }
    // Has the service send a code and waits for the answer.
    void requestCode(QWidget* window) {
        // Always types the scene's correct PIN, then spins the event loop until neither controller
        // is busy. Callers need no readiness check after it.
        typeCredentials(window, pin());
        click(window, "sendSMSButton");
        testsupport::spinUntil([&] { return !busy(); });
    }
    // Presses the button and waits until the form is idle with its status line shown.
    std::function<bool()> pressAndSettle(QWidget* window, const char* button) {
        // Does not wait. It returns a check that the harness polls, true once the form is idle and
        // statusLabel is visible. The window must contain a statusLabel.
        click(window, button);
        return [this, window] { return !busy() && window->findChild<QLabel*>(QStringLiteral("statusLabel"))->isVisible(); };
    }
    // Presses the button while the service holds its answer to `operation`.
    std::function<bool()> pressAndHold(QWidget* window, const char* button, const QString& operation) {
        // The hold is set before the click, so the request is kept waiting. The state is ready
        // once at least one request to that operation has been recorded.
        service.holdAnswers(operation);
        click(window, button);
        return [this, operation] { return !service.requestsTo(operation).isEmpty(); };
    }
};

// Registers one state; `drive` makes it and says when it is ready.
void state(const char* window, const char* name, std::function<QWidget*(Scene&)> open,
           std::function<std::function<bool()>(Scene&, QWidget*)> drive = {}) {
    // Each capture gets a fresh Scene. The window is opened first and then driven. Without drive,
    // the readiness check is an empty std::function.
    screenshots::Registrar(QString::fromLatin1(window), QString::fromLatin1(name), [open, drive] {
        auto scene = std::make_shared<Scene>();
        QWidget* shown = open(*scene);
        std::function<bool()> ready = drive ? drive(*scene, shown) : std::function<bool()>();
        return screenshots::Shot{shown, scene, ready};
    });
}

// Plain functions, so that after() can take them as function pointers.
QWidget* importWindow(Scene& scene) { return scene.importWindow(); }
QWidget* signaturePanel(Scene& scene) { return scene.signaturePanel(); }
// Composes a preparation with an opener. The preparation runs first, so stored credentials,
// fake-clock settings and static timestamps exist before the window is built.
template <typename Prepare>
std::function<QWidget*(Scene&)> after(Prepare prepare, QWidget* (*open)(Scene&)) {
    return [prepare, open](Scene& scene) {
        prepare(scene);
        return open(scene);
    };
}

// A fault of 10,000 characters in answer to the first step of an SMS request.
std::function<bool()> longFault(Scene& scene, QWidget* window) {
    // The next ValidateCredentials answer becomes a fault. The 56-character sentence repeated 180
    // times gives 10,080 characters.
    scene.service.reactNext(QStringLiteral("ValidateCredentials"),
                            fakes::FakeLegacySoapService::fault(
                                QStringLiteral("Serviciul nu a putut contacta modulul hardware la timp. ").repeated(180)));
    scene.typeCredentials(window, scene.pin());
    return scene.pressAndSettle(window, "sendSMSButton");
}

// Saves the username and a one-time code with the scene's PIN, expiring 3000 seconds (50 minutes)
// after the fake clock's current time.
void keepCode(Scene& scene) {
    CredentialStore::saveUsername(scene.user());
    PersistentOtpStore::save(scene.user(), LegacyScene::code, scene.pin(), scene.clock.now().addSecs(3000));
}

// An immediately invoked lambda at namespace scope, so every state is registered during static
// initialization. The bool itself is never read.
const bool registered = [] {
    // --- Import window ---------------------------------------------------------------
    state("legacy-import", "form", importWindow);
    // Saves the username and PIN and makes the presence check available before the window opens.
    state("legacy-import", "remembered", after([](Scene& scene) {
              CredentialStore::save(scene.user(), scene.pin());
              scene.presence.available = true;
          }, importWindow));
    state("legacy-import", "sms-sent", importWindow, [](Scene& scene, QWidget* window) {
        scene.requestCode(window);
        return std::function<bool()>();
    });
    // Puts the last SMS 20,500 ms, that is 20.5 s, before the fake clock's now. The window
    // therefore opens while the send button is still cooling down. The value is a static member,
    // so it is not undone when the scene ends.
    state("legacy-import", "cooldown", after([](Scene& scene) {
              CredentialStore::saveUsername(scene.user());
              CertificateImportWindowController::lastSmsSentAt = scene.clock.now().addMSecs(-20'500);
          }, importWindow));
    // The import button is pressed with the GetClientCertificate answer held, so the window is
    // captured mid-request.
    state("legacy-import", "busy", importWindow, [](Scene& scene, QWidget* window) {
        scene.requestCode(window);
        Scene::type(window, "otpField", LegacyScene::code);
        return scene.pressAndHold(window, "importButton", QStringLiteral("GetClientCertificate"));
    });
    // Waits for the held request. If it arrives, the window is closed and the same controller is
    // shown again while the request is still pending.
    state("legacy-import", "shown-again-while-importing", importWindow, [](Scene& scene, QWidget* window) {
        scene.requestCode(window);
        Scene::type(window, "otpField", LegacyScene::code);
        const auto held = scene.pressAndHold(window, "importButton", QStringLiteral("GetClientCertificate"));
        if (testsupport::spinUntil(held)) {
            window->close();
            scene.import->show();
        }
        return held;  // never held: reported as not ready
    });
    state("legacy-import", "error", importWindow, [](Scene& scene, QWidget* window) {
        // Types a PIN other than the scene's, so sending the SMS ends in an error.
        scene.typeCredentials(window, QStringLiteral("0000"));
        return scene.pressAndSettle(window, "sendSMSButton");
    });
    state("legacy-import", "long-fault", importWindow, longFault);
    // The driver is unregistered before the window opens, and a full import is then run through to
    // its status line.
    state("legacy-import", "publication-warning", after([](Scene& scene) { scene.unregisterDriver(); }, importWindow),
          [](Scene& scene, QWidget* window) {
              scene.requestCode(window);
              Scene::type(window, "otpField", LegacyScene::code);
              return scene.pressAndSettle(window, "importButton");
          });
    // Clicking the checkbox opens the remember alert. The alert is what gets captured, with the
    // import window still open.
    state("legacy-import", "remember-alert", [](Scene& scene) {
        Scene::click(scene.importWindow(), "rememberCheckbox");
        return static_cast<QWidget*>(scene.import->rememberAlert());
    });

    // --- Signature panel -------------------------------------------------------------
    state("legacy-signature", "form", signaturePanel);
    // A saved username makes the panel open signing as that user.
    state("legacy-signature", "signing-as",
          after([](Scene& scene) { CredentialStore::saveUsername(scene.user()); }, signaturePanel));
    state("legacy-signature", "sms-sent",
          after([](Scene& scene) { CredentialStore::saveUsername(scene.user()); }, signaturePanel),
          [](Scene& scene, QWidget* window) {
              scene.requestCode(window);
              return std::function<bool()>();
          });
    state("legacy-signature", "cooldown", after([](Scene& scene) {
              SignatureWindowController::lastSmsSentAt = scene.clock.now().addMSecs(-20'500);
          }, signaturePanel));
    // With a code already kept by keepCode, only the PIN is typed and no SMS is requested.
    state("legacy-signature", "quick-signing", after(keepCode, signaturePanel), [](Scene& scene, QWidget* window) {
        scene.typeCredentials(window, scene.pin());
        return std::function<bool()>();
    });
    state("legacy-signature", "busy", signaturePanel, [](Scene& scene, QWidget* window) {
        scene.requestCode(window);
        Scene::type(window, "otpField", LegacyScene::code);
        return scene.pressAndHold(window, "signButton", QStringLiteral("SignHash"));
    });
    // Calling signaturePanel again presents the same request to the existing controller while
    // SignHash is held.
    state("legacy-signature", "presented-again-while-signing", signaturePanel, [](Scene& scene, QWidget* window) {
        scene.requestCode(window);
        Scene::type(window, "otpField", LegacyScene::code);
        const auto held = scene.pressAndHold(window, "signButton", QStringLiteral("SignHash"));
        if (testsupport::spinUntil(held)) {
            window->close();
            scene.signaturePanel();
        }
        return held;  // never held: reported as not ready
    });
    state("legacy-signature", "error", signaturePanel, [](Scene& scene, QWidget* window) {
        scene.requestCode(window);
        // Types a code that differs from LegacyScene::code, so signing fails.
        Scene::type(window, "otpField", QStringLiteral("111111"));
        return scene.pressAndSettle(window, "signButton");
    });
    state("legacy-signature", "long-fault", signaturePanel, longFault);
    state("legacy-signature", "quick-session-expired", after(keepCode, signaturePanel),
          [](Scene& scene, QWidget* window) {
              scene.typeCredentials(window, scene.pin());
              // The next SignHash answer is an HTTP 503 with the body "busy", sent after the kept
              // code has been used.
              scene.service.reactNext(QStringLiteral("SignHash"), fakes::HttpResponse::text(503, "busy"));
              return scene.pressAndSettle(window, "signButton");
          });
    // Saves biometric credentials and the username, and makes the presence check available but
    // refused. No button is pressed, and the state is ready only when statusLabel shows.
    state("legacy-signature", "presence-failed", after([](Scene& scene) {
              CredentialStore::saveBiometric(scene.user(), scene.pin());
              CredentialStore::saveUsername(scene.user());
              scene.presence.available = true;
              scene.presence.verdict = FakePresenceCheck::refused();
          }, signaturePanel),
          [](Scene&, QWidget* window) {
              return std::function<bool()>([window] { return Scene::find(window, "statusLabel")->isVisible(); });
          });
    // Clicking the checkbox raises the keep-code alert, and the alert is the captured widget.
    state("legacy-signature", "keep-code-alert", [](Scene& scene) {
        Scene::click(scene.signaturePanel(), "otpSkipCheckbox");
        return static_cast<QWidget*>(scene.signature->skipOtpAlert());
    });
    return true;
}();

}  // namespace
