// The signature panel's states, each made by driving the real panel against
// the fake signing service.
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/windows/Alert.h"
#include "tests/screenshots/Screenshots.h"
#include "tests/signaturepanel/PanelScene.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolTip>

namespace {

using namespace std::chrono_literals;
using Service = fakes::FakeSigningService;

// Registers the signature panel's states by building a panel scene against the fake signing
// service, signing in, presenting a signing request and driving the real controller into each
// state. Options carries what varies between states, and Scene's constructor applies it in a fixed
// order: service data, publish and sign-in, stored session and credential count, requester, then
// the panel, whose request it waits on until the authentication requirements are loaded. make()
// runs a state's drive step and hands back the panel window with the scene as keep-alive. Some
// states capture an alert or sheet from the controller instead, or a label styled as a tool tip.
struct Options {
    QString commonName = QStringLiteral("Ana Popescu");
    QString requester = QStringLiteral("LibreOffice Writer");
    bool withRequester = true;
    // Goes to the first credential as is; states that set it to "PIN" drop the second factor.
    std::optional<QString> authExpression = QStringLiteral("PIN AND SMS");
    // When set, the service's second factor stays valid this many seconds from the scene clock's
    // now.
    std::optional<int> sessionValidForSeconds{};
    // Passed to request() as the hash of the document to sign.
    QString hashOid = QStringLiteral("2.16.840.1.101.3.4.2.1");
    // Stored through RemoteSessionStore before the panel is made.
    int credentialCount = 2;
    std::optional<QString> email{};  // the stored session's, else the service's user
};

// Everything one state needs, alive until it has been captured.
struct Scene : paneltest::PanelScene {
    // The order matters: the service data must be set before publish() and signIn(), and the
    // session store must hold a session before the panel is made.
    explicit Scene(const Options& options) {
        // Application icons come from the icon theme, as on a desktop.
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == u"hicolor") {
            // Only when no theme or just the fallback theme is set; a real desktop theme is left
            // alone.
            QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << QStringLiteral("/usr/share/icons"));
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        }
        // Only the first credential is changed.
        service.credentials().first().commonName = options.commonName;
        service.credentials().first().authExpression = options.authExpression;
        if (options.sessionValidForSeconds)
            service.setSessionSecondFactorValidUntil(clock.now().addSecs(*options.sessionValidForSeconds));
        publish();
        signIn();
        if (options.email)
            RemoteSessionStore::save(*options.email, paneltest::credentialID, RemoteSessionStore::load()->refreshToken);
        RemoteSessionStore::setCredentialCount(options.credentialCount);
        // Keyed by the request's process id; without this entry the panel has no name or icon for
        // the requester.
        if (options.withRequester)
            requesters.requesters.insert(paneltest::requesterPid,
                                         {options.requester, QIcon::fromTheme(QStringLiteral("x-office-document")),
                                          QStringLiteral("x-office-document")});
        browser.follows = false;
        makePanel();
        // The sign result is ignored; only the window is captured.
        controller->present(request(options.hashOid), [](const RestSignatureWindowController::SignResult&) {});
        // Waits so that every state starts from a loaded step, not a loading one.
        testsupport::spinUntil([&] { return controller->areAuthRequirementsLoaded(); });
    }

    // States run one after another in one process; clearing keeps one scene's session out of the
    // next.
    ~Scene() { RemoteSessionStore::clear(); }

    void typePin() { widget<QLineEdit>("pinField")->setText(QStringLiteral("1234")); }
    // Waits until the controller is idle, so the picture shows the sign's outcome.
    void sign() {
        widget<QPushButton>("signButton")->click();
        testsupport::spinUntil([&] { return !controller->isBusy(); });
    }
    void typePinAndSign() {
        typePin();
        sign();
    }
    // The panel again, with a client that holds no tokens, as after a restart.
    void presentWithAFreshClient() {
        // A new client with no tokens, on the same clock. Callers reset the old controller first.
        rest = std::make_unique<RestService>(
            RestService::Configuration{service.apiBaseUrl(), service.authBaseUrl(), service.settings.clientID, {}},
            RestService::Environment{&clock});
        makePanel();
        controller->present(request(), [](const RestSignatureWindowController::SignResult&) {});
    }
    // The panel again, its client configured from an Info.json that names no usable service.
    void presentMisconfigured(const RestService::ConfigurationProblem& problem) {
        // The problem is the fifth field of the configuration.
        rest = std::make_unique<RestService>(RestService::Configuration{service.apiBaseUrl(), service.authBaseUrl(),
                                                                        service.settings.clientID, {}, problem},
                                             RestService::Environment{&clock});
        makePanel();
        controller->present(request(), [](const RestSignatureWindowController::SignResult&) {});
    }
    // The scene passes itself so the Shot keeps it alive until capture.
    screenshots::Shot shot(std::shared_ptr<Scene> self) { return {controller->window(), std::move(self), {}}; }
};

screenshots::Shot make(const Options& options, const std::function<void(Scene&)>& drive = {}) {
    auto scene = std::make_shared<Scene>(options);
    // Runs after the constructor has loaded the authentication requirements.
    if (drive) drive(*scene);
    return scene->shot(scene);
}

const QString window = QStringLiteral("signature-panel");

// Default options: PIN and SMS, two credentials, a known requester.
const screenshots::Registrar pinStep(window, QStringLiteral("pin-step"), [] { return make({}); });

const screenshots::Registrar pinTyped(window, QStringLiteral("pin-typed"), [] {
    // A member function pointer serves as the drive step.
    return make({}, &Scene::typePin);
});

const screenshots::Registrar sessionOffer(window, QStringLiteral("pin-step-session-offer"), [] {
    // Differs from the next state only in the session's remaining life: 10 s here, 900 s there.
    return make({.sessionValidForSeconds = 10}, &Scene::typePin);
});

const screenshots::Registrar sessionNote(window, QStringLiteral("pin-only-session"), [] {
    return make({.sessionValidForSeconds = 900}, &Scene::typePin);
});

const screenshots::Registrar codeStep(window, QStringLiteral("sms-code-countdown"), [] {
    return make({}, [](Scene& scene) {
        scene.typePinAndSign();
        // Seventeen one-second steps put the code countdown 17 s in.
        for (int i = 0; i < 17; ++i) scene.clock.advance(1s);
        scene.widget<QLineEdit>("otpField")->setText(QStringLiteral("4829"));
    });
});

const screenshots::Registrar codeFallback(window, QStringLiteral("sms-code-fallback"), [] {
    return make({.sessionValidForSeconds = 900}, [](Scene& scene) {
        // The authorize call is answered with second_factor_required although the session lasts
        // 900 s, so the panel falls back to asking for a code.
        scene.service.reactNext(Service::authorizePath,
                                Service::Reaction::error(400, QStringLiteral("second_factor_required")));
        scene.typePinAndSign();
        // Waits for the code step and for the controller to go idle.
        testsupport::spinUntil([&] { return scene.controller->isOTPStep() && !scene.controller->isBusy(); });
    });
});

const screenshots::Registrar waitingForBrowser(window, QStringLiteral("waiting-for-browser"), [] {
    return make({.sessionValidForSeconds = 10}, [](Scene& scene) {
        scene.typePin();
        // Confirming sign-in instead of signing leaves the panel waiting on the browser.
        scene.widget<QPushButton>("confirmSignInButton")->click();
    });
});

const screenshots::Registrar busy(window, QStringLiteral("busy"), [] {
    return make({}, [](Scene& scene) {
        // The challenge stalls, so the click is made directly: sign() would wait for the
        // controller to go idle.
        scene.service.reactNext(Service::challengePath, Service::Reaction::stall());
        scene.typePin();
        scene.widget<QPushButton>("signButton")->click();
    });
});

const screenshots::Registrar error(window, QStringLiteral("error-wrong-pin"), [] {
    // A PIN-only credential, so a wrong PIN yields the error without a code step.
    return make({.authExpression = QStringLiteral("PIN")}, [](Scene& scene) {
        scene.widget<QLineEdit>("pinField")->setText(QStringLiteral("0000"));
        scene.sign();
    });
});

// After a restart with a remembered session, the fingerprint check refused.
const screenshots::Registrar fingerprintRefused(window, QStringLiteral("fingerprint-refused"), [] {
    return make({}, [](Scene& scene) {
        // Stay-signed-in is set before the old controller goes and a client without tokens
        // replaces it.
        RemoteSessionStore::setStaySignedIn(true);
        scene.controller.reset();
        scene.presentWithAFreshClient();
        // Refused only after the panel is shown, so the sign attempt hits the refusal.
        scene.presence.verdict = FakePresenceCheck::refused();
        scene.typePinAndSign();
    });
});

// After a start while the keyring was locked: the agent holds no session and
// the keyring does not say which it remembers.
const screenshots::Registrar keyringUnavailable(window, QStringLiteral("keyring-unavailable"), [] {
    return make({}, [](Scene& scene) {
        const FakeSecretStore::Key item{QString::fromUtf8(RemoteSessionStore::kService),
                                        QString::fromUtf8(RemoteSessionStore::kAccount)};
        // Copies the stored session bytes before RemoteSessionStore::clear() removes them.
        const QByteArray stored = scene.secrets.items.at(item);
        scene.controller.reset();
        RemoteSessionStore::clear();
        // The raw item is put back while the agent itself holds no session.
        scene.secrets.items[item] = stored;
        // With this set, the store does not answer requests for the item.
        scene.secrets.unanswered = QStringLiteral("the keyring is locked");
        scene.presentWithAFreshClient();
        scene.typePinAndSign();
    });
});

const screenshots::Registrar longCertificate(window, QStringLiteral("long-certificate-name"), [] {
    // A certificate name long enough to overflow the panel's layout.
    return make({.commonName = QStringLiteral("Ana-Maria Alexandra Popescu-Ionescu — Semnătură calificată 2026")});
});

const screenshots::Registrar longRequester(window, QStringLiteral("long-requester-name"), [] {
    return make({.requester = QStringLiteral("Aplicația de gestiune a documentelor contabile și a contractelor de achiziții")});
});

const screenshots::Registrar unbrokenRequester(window, QStringLiteral("long-requester-without-blanks"), [] {
    return make({.requester = QStringLiteral("org.example.DocumentManagementSuite.SigningHelperService")});
});

const screenshots::Registrar veryLongRequester(window, QStringLiteral("very-long-requester-name"), [] {
    // 37 characters repeated 12 times: 444.
    return make({.requester = QStringLiteral("Aplicația de gestiune a documentelor ").repeated(12)});
});

const screenshots::Registrar rightToLeftRequester(window, QStringLiteral("right-to-left-requester"), [] {
    // A requester in a right-to-left script.
    return make({.requester = QStringLiteral("מעבד תמלילים 2")});
});

const screenshots::Registrar codeStepLongRequester(window, QStringLiteral("sms-code-long-requester"), [] {
    // 57 characters repeated five times: 285 with no blank.
    return make({.requester = QStringLiteral("org.example.DocumentManagementSuite.SigningHelperService.").repeated(5)},
                &Scene::typePinAndSign);
});

// A service's error text of 4 KB: in words, and as one unbroken token.
screenshots::Shot longError(const QString& description) {
    // PIN only, so signing goes straight to authorize; hashOid differs from the default.
    const Options options{.authExpression = QStringLiteral("PIN"), .hashOid = QStringLiteral("2.16.840.1.101.3.4.2.3")};
    return make(options, [description](Scene& scene) {
        // The authorize request answers 500 with the given description.
        scene.service.reactNext(Service::authorizePath,
                                Service::Reaction::error(500, QStringLiteral("server_fault"), description));
        scene.typePinAndSign();
    });
}

const screenshots::Registrar longErrorWords(window, QStringLiteral("error-4k-description"), [] {
    // The sentence is 66 characters; 64 copies make 4224, cut to 4096 mid-sentence.
    return longError(QStringLiteral("The signing back end could not reach the hardware module in time. ").repeated(64).left(4096));
});

const screenshots::Registrar longErrorToken(window, QStringLiteral("error-4k-unbroken"), [] {
    // 4096 characters with nowhere to break a line.
    return longError(QString(4096, u'x'));
});

const screenshots::Registrar unknownRequester(window, QStringLiteral("unknown-requester-sha512"), [] {
    // No requester entry and a single credential.
    return make({.withRequester = false, .hashOid = QStringLiteral("2.16.840.1.101.3.4.2.3"), .credentialCount = 1});
});

// An unknown hash named by some 250 characters of its own.
const QString longOid = QStringLiteral("1.3.6.1.4.1.99999.") + QStringLiteral("12345.").repeated(38) + QStringLiteral("7");

// longOid is 247 characters: 18, then 38 times 6, then 1.
const screenshots::Registrar unknownHashLongName(window, QStringLiteral("unknown-hash-long-name"), [] {
    // Shown at the PIN step; the next state shows it at the code step.
    return make({.hashOid = longOid}, &Scene::typePin);
});

const screenshots::Registrar codeStepUnknownHashLongName(window, QStringLiteral("sms-code-unknown-hash-long-name"), [] {
    return make({.hashOid = longOid}, &Scene::typePinAndSign);
});

// A name that closes its isolate and reverses what follows, were it let.
const screenshots::Registrar directionControls(window, QStringLiteral("requester-with-direction-controls"), [] {
    return make({.requester = QStringLiteral("Editor\u2069\u202Efdp.exe")});
});

// The tool tip of the title, in a label that shows it as a tool tip does
// (one that stays up while it is captured).
screenshots::Shot titleToolTip(const Options& options) {
    // The scene stays in the Shot so the title label whose tip is copied stays alive.
    auto scene = std::make_shared<Scene>(options);
    // A top-level label with no parent; the shared_ptr alone owns it and deletes it with the
    // state.
    auto tip = std::make_shared<QLabel>(nullptr, Qt::ToolTip);
    tip->setObjectName(QStringLiteral("toolTip"));
    tip->setFont(QToolTip::font());
    tip->setPalette(QToolTip::palette());
    tip->setMargin(4);
    tip->setFrameStyle(QFrame::Box | QFrame::Plain);
    // The text is the title label's own tool tip, so the picture shows what the panel would show.
    tip->setText(scene->widget<QWidget>("titleLabel")->toolTip());
    // As Qt sizes a tool tip: to its text, not to a share of the screen as adjustSize() would.
    tip->resize(tip->sizeHint());
    tip->move(40, 40);
    // Taken before the pointers are moved into the keep-alive pair.
    QWidget* shown = tip.get();
    return screenshots::Shot{shown, std::make_shared<std::pair<std::shared_ptr<Scene>, std::shared_ptr<QLabel>>>(scene, tip), {}};
}

// A name of 900 characters without a blank.
const screenshots::Registrar longNameToolTip(window, QStringLiteral("long-requester-tool-tip"), [] {
    // 36 characters times 25 is exactly 900, so left(900) cuts nothing.
    return titleToolTip({.requester = QStringLiteral("org.example.DocumentManagementSuite.").repeated(25).left(900)});
});

// Names that would break the sentence onto a line of their own, and names
// that show nothing.
const QString splitName = QStringLiteral("Editor\u2028Verified by your bank:");
// 37 characters times 271 plus seven: 10034 characters.
const QString tenThousand = QStringLiteral("Aplicația de gestiune a documentelor ").repeated(271) + QStringLiteral("Sfârșit");

const screenshots::Registrar lineSeparator(window, QStringLiteral("requester-with-line-separator"), [] {
    // The stored account email carries the same line separator.
    return make({.requester = splitName, .email = splitName + QStringLiteral("@example.test")});
});

const screenshots::Registrar codeStepLineSeparator(window, QStringLiteral("sms-code-requester-with-line-separator"), [] {
    // A newline in the certificate name and a line separator in the requester, at the code step.
    return make({.commonName = QStringLiteral("Ana\nPopescu"), .requester = splitName}, &Scene::typePinAndSign);
});

const screenshots::Registrar showsNothing(window, QStringLiteral("requester-that-shows-nothing"), [] {
    // The requester is U+FEFF, U+200B, U+2060 and U+202E; the account is a zero-width space and a
    // soft hyphen before the domain.
    return make({.requester = QStringLiteral("\uFEFF\u200B\u2060\u202E"), .email = QStringLiteral("\u200B\u00AD@example.test")});
});

// A requester and an account made only of characters that draw nothing
// (a process may call itself U+FFFC), and a certificate whose name is the
// braille blank.
const screenshots::Registrar drawsNothing(window, QStringLiteral("requester-that-draws-nothing"), [] {
    return make({.commonName = QStringLiteral("\u2800\u2800"),
                 .requester = QStringLiteral("\uFFFC"),
                 .email = QStringLiteral("\u2800\u2800\u2800@example.test")});
});

// Accents with no letter to sit on: a requester, an account and a
// certificate named by them alone, or after characters that draw nothing.
const QString onlyMarks = QStringLiteral("\u0301\u0301\u0301\u0301\u0301");
const screenshots::Registrar onlyMarksNames(window, QStringLiteral("requester-of-combining-marks"), [] {
    // The account has a zero-width space before its marks, so no visible letter precedes them.
    return make({.commonName = onlyMarks,
                 .requester = onlyMarks,
                 .email = QStringLiteral("\u200B\u0301\u0301@example.test")});
});

const screenshots::Registrar abandonedOnlyMarks(window, QStringLiteral("abandoned-alert-requester-of-combining-marks"), [] {
    // Abandoning the request raises the abandoned alert, which is captured instead of the panel.
    auto scene = std::make_shared<Scene>(Options{.requester = onlyMarks});
    scene->controller->abandonRequest();
    return screenshots::Shot{scene->controller->abandonedAlert(), scene, {}};
});

const screenshots::Registrar wrongAddress(window, QStringLiteral("wrong-configuration-address"), [] {
    return make({}, [](Scene& scene) {
        // A problem with no file path that names one setting key.
        scene.presentMisconfigured({QString(), {QStringLiteral("KorvalithApiBaseURL")}, QString()});
    });
});

const screenshots::Registrar wrongFile(window, QStringLiteral("wrong-configuration-file"), [] {
    return make({}, [](Scene& scene) {
        // A problem that names a file and no key.
        scene.presentMisconfigured({QStringLiteral("/home/ana/.local/share/korvalith/Info.json"), {}, QString()});
    });
});

const screenshots::Registrar tenThousandRequester(window, QStringLiteral("ten-thousand-character-requester"), [] {
    // The account's local part is 10000 letters.
    return make({.requester = tenThousand, .email = QString(10000, u'a') + QStringLiteral("@example.test")});
});

const screenshots::Registrar tenThousandToolTip(window, QStringLiteral("ten-thousand-character-requester-tool-tip"),
                                                [] { return titleToolTip({.requester = tenThousand}); });

const screenshots::Registrar changeSheet(window, QStringLiteral("change-certificate-sheet"), [] {
    auto scene = std::make_shared<Scene>(Options{});
    // Clicking Change opens the sheet; the sheet, not the panel, is captured.
    scene->widget<QPushButton>("changeButton")->click();
    Alert* sheet = scene->controller->changeCertificateSheet();
    return screenshots::Shot{sheet, scene, {}};
});

const screenshots::Registrar changeSheetLongName(window, QStringLiteral("change-certificate-sheet-long-requester"), [] {
    auto scene =
        std::make_shared<Scene>(Options{.requester = QStringLiteral("Aplicația de gestiune a documentelor ").repeated(12)});
    // The sheet with the 444-character requester.
    scene->widget<QPushButton>("changeButton")->click();
    return screenshots::Shot{scene->controller->changeCertificateSheet(), scene, {}};
});

const screenshots::Registrar abandoned(window, QStringLiteral("abandoned-alert"), [] {
    auto scene = std::make_shared<Scene>(Options{});
    // The default options, for comparison with the abandoned states above and below.
    scene->controller->abandonRequest();
    return screenshots::Shot{scene->controller->abandonedAlert(), scene, {}};
});

const screenshots::Registrar abandonedTenThousand(window, QStringLiteral("abandoned-alert-ten-thousand-character-requester"), [] {
    auto scene = std::make_shared<Scene>(Options{.requester = tenThousand});
    // The abandoned alert with the 10034-character requester.
    scene->controller->abandonRequest();
    return screenshots::Shot{scene->controller->abandonedAlert(), scene, {}};
});

const screenshots::Registrar changeSheetLineSeparator(window, QStringLiteral("change-certificate-sheet-line-separator"), [] {
    auto scene = std::make_shared<Scene>(Options{.requester = splitName});
    // The sheet with a requester holding a line separator.
    scene->widget<QPushButton>("changeButton")->click();
    return screenshots::Shot{scene->controller->changeCertificateSheet(), scene, {}};
});

}  // namespace
