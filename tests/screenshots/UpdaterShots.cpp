// The updater's boxes: the required-update alert and the result of "Check for
// Updates…" with a usual version and with the longest version a feed may carry.
#include "agent/core/UpdateFeed.h"
#include "agent/core/UpdateGate.h"
#include "agent/core/UpdaterController.h"
#include "platform/bundle/BundleInfo.h"
#include "tests/fakes/FakeUrlOpener.h"
#include "tests/fakes/TestFeedSigner.h"
#include "tests/fakes/signing-service/FakeHttpServer.h"
#include "tests/screenshots/Screenshots.h"
#include "tests/support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>

namespace {

// The longest version the policy allows, all 'W', so both boxes are laid out with the worst case a
// feed may carry.
const QString longestVersion(UpdatePolicy::maximumVersionLength, u'W');

struct UpdaterScene {
    UpdaterScene() {
        // The server must listen before Info.json is written, because the feed URL built there
        // needs its port.
        server.listen();
        QJsonObject info{{QStringLiteral("CFBundleVersion"), QStringLiteral("100")},
                         {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.0.0")},
                         {updatefeed::feedURLKey, QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(server.port())},
                         {updatefeed::publicKeyKey, signer.publicKey()}};
        testsupport::writeAll(dir.file("Info.json"), QJsonDocument(info).toJson());
        // While the scene lives, bundle info comes from the scratch Info.json, which gives version
        // 100, this server's feed URL and the signer's key.
        platform::bundle::setInfoPathOverride(dir.file("Info.json"));
    }
    // The controller is reset first, while the fakes it points at still exist. Then the global
    // path override is cleared and the saved requirement erased, so one shot leaves nothing behind
    // for the next.
    ~UpdaterScene() {
        updater.reset();
        platform::bundle::setInfoPathOverride(QString());
        gate.saveRequirement(std::nullopt);
    }

    // The version the feed offers. It is set after construction but read only when a request
    // reaches the server.
    QString version;
    TestFeedSigner signer;
    testsupport::ScratchDir dir;
    // Every request gets the same document, signed by signer, with a single entry carrying "200"
    // and the scene's current version.
    fakes::FakeHttpServer server{[this](const fakes::HttpRequest&) {
        return fakes::HttpResponse::text(
            200, signer.sign(TestFeedSigner::document({{QStringLiteral("200"), version, {}, {},
                                                        QStringLiteral("https://example.org/korvalith.tar.xz")}})));
    }};
    FakeUrlOpener opener;
    // The gate starts at 100, matching CFBundleVersion in Info.json.
    UpdateGate gate{QStringLiteral("100")};
    std::unique_ptr<UpdaterController> updater;
};

// The scene is made on the heap so a Shot can keep it alive. The controller's environment points
// into it, so the controller must not outlive it.
std::shared_ptr<UpdaterScene> scene(const QString& version) {
    auto made = std::make_shared<UpdaterScene>();
    made->version = version;
    // A requirement naming "200" and the given version is saved on the gate before the controller
    // exists.
    made->gate.saveRequirement(UpdatePolicy::Requirement{QStringLiteral("200"), version});
    UpdaterController::Environment environment;
    environment.urlOpener = &made->opener;
    environment.gate = &made->gate;
    environment.packageManaged = [] { return false; };
    made->updater = std::make_unique<UpdaterController>(environment);
    return made;
}

screenshots::Shot alert(const QString& version) {
    const auto made = scene(version);
    made->updater->presentRequiredUpdateAlert(QStringLiteral("update.required.sign"));
    // The Shot holds the scene, and with it the controller the alert box comes from, for as long
    // as the box is captured.
    return {made->updater->requiredUpdateAlert(), made, {}};
}

screenshots::Shot result(const QString& version) {
    const auto made = scene(version);
    made->updater->checkForUpdates();
    // The check goes through the local server, so the event loop is spun until the result box
    // exists and is visible. If the wait gives up, an empty Shot is returned.
    if (!testsupport::spinUntil([&] { return made->updater->resultBox() && made->updater->resultBox()->isVisible(); }))
        return {};
    return {made->updater->resultBox(), made, {}};
}

// Each box is registered twice under "updater": once with a usual version and once with the
// longest one.
const screenshots::Registrar requiredAlert(QStringLiteral("updater"), QStringLiteral("update-required"),
                                           [] { return alert(QStringLiteral("1.0.5")); });
const screenshots::Registrar requiredAlertLongest(QStringLiteral("updater"), QStringLiteral("update-required-longest-version"),
                                                  [] { return alert(longestVersion); });
const screenshots::Registrar available(QStringLiteral("updater"), QStringLiteral("update-available"),
                                       [] { return result(QStringLiteral("2.0.0")); });
const screenshots::Registrar availableLongest(QStringLiteral("updater"), QStringLiteral("update-available-longest-version"),
                                              [] { return result(longestVersion); });

}  // namespace
