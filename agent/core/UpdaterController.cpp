/*
 * Runs the user's manual update check, shows its outcome, and shows the required-update alert.
 * checkForUpdates starts a check unless one is running or the controller has stopped.
 * runUpdateCheck reads the feed through updatefeed::read and picks the newest compatible release
 * above the installed build. showResult then turns the outcome into a single message box, closing
 * any earlier one. State is shared through a shared_ptr, and the coroutine and button handlers
 * hold it weakly. The alert's update button starts the same check.
 */
#include "agent/core/UpdaterController.h"

#include "agent/core/UpdateFeed.h"
#include "agent/core/UpdateGate.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/util/TextFormat.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/clock/Clock.h"
#include "platform/urlopener/UrlOpener.h"
#include "platform/windows/WindowLevel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

struct UpdaterController::State {
    Environment environment;
    bool checking = false;
    bool stopped = false;
    // The boxes delete themselves on close, so these QPointers read null once a box is gone. That
    // lets the guards below open a new box.
    QPointer<QMessageBox> alert{};
    QPointer<QMessageBox> result{};
    // The owner of the check in flight: when it goes, with the controller or
    // at stop(), the download ends at once.
    std::unique_ptr<QObject> work = std::make_unique<QObject>();

    platform::UrlOpener& urlOpener() const {
        return environment.urlOpener ? *environment.urlOpener : platform::UrlOpener::system();
    }
    UpdateGate& gate() const { return environment.gate ? *environment.gate : UpdateGate::shared(); }
    platform::Clock& clock() const { return environment.clock ? *environment.clock : platform::Clock::system(); }
    // Without an override, an install under /usr counts as package-managed. That turns any offer
    // into the package-manager message without a download link.
    bool packageManaged() const {
        return environment.packageManaged ? environment.packageManaged()
                                          : platform::bundle::installPrefix() == QLatin1String("/usr");
    }
};

namespace {

using SharedState = std::shared_ptr<UpdaterController::State>;
using Finding = UpdaterController::Finding;

const QString productName = QStringLiteral("Korvalith");

QMessageBox* makeBox(QMessageBox::Icon icon, const QString& objectName, const QString& text,
                     const QString& informative) {
    auto* box = new QMessageBox(icon, productName, text);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(informative);
    // It carries the feed's version: never read as markup.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    return box;
}

// The feed's version at most half as wide as the screen, so that a box that
// shows it stays on the screen with its buttons at any scale.
QString fitted(const QString& version) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, the version is shown in full.
    if (!screen) return version;
    return QFontMetrics(QApplication::font("QMessageBox"))
        .elidedText(version, Qt::ElideMiddle, screen->availableGeometry().width() / 2);
}

QString installedDisplayVersion(const UpdateGate& gate) {
    const QString shortVersion = platform::bundle::string(QStringLiteral("CFBundleShortVersionString"));
    // Falls back to the build number when the bundle's short version is empty.
    return shortVersion.isEmpty() ? gate.hostBuild() : shortVersion;
}

void showResult(const SharedState& state, const Finding& finding) {
    // Only one result box exists at a time; an earlier one is closed first.
    if (state->result) state->result->close();
    const QString installed = installedDisplayVersion(state->gate());
    QMessageBox* box = nullptr;
    switch (finding.kind) {
    case Finding::Kind::download: {
        box = makeBox(QMessageBox::Information, QStringLiteral("updateCheckResult"), L("updater.available.title"),
                      formatText(L("updater.available.download"), {fitted(finding.version), installed}));
        QPushButton* download = box->addButton(L("updater.button.download"), QMessageBox::AcceptRole);
        box->setDefaultButton(download);
        box->addButton(L("update.required.later"), QMessageBox::RejectRole);
        const QUrl url = finding.downloadURL;
        std::weak_ptr<UpdaterController::State> weak = state;
        // The handler holds the state weakly, so a click after the controller has ended opens
        // nothing. The other button only closes the box.
        QObject::connect(box, &QMessageBox::buttonClicked, box, [weak, download, url](QAbstractButton* clicked) {
            const SharedState alive = weak.lock();
            if (alive && clicked == download) alive->urlOpener().open(url);
        });
        break;
    }
    case Finding::Kind::packageManager:
        box = makeBox(QMessageBox::Information, QStringLiteral("updateCheckResult"), L("updater.available.title"),
                      formatText(L("updater.available.packageManager"), {fitted(finding.version), installed}));
        box->setStandardButtons(QMessageBox::Ok);
        break;
    case Finding::Kind::upToDate:
        box = makeBox(QMessageBox::Information, QStringLiteral("updateCheckResult"), L("updater.upToDate.title"),
                      formatText(L("updater.upToDate.message"), {installed}));
        box->setStandardButtons(QMessageBox::Ok);
        break;
    case Finding::Kind::failed:
    case Finding::Kind::notConfigured:
        box = makeBox(QMessageBox::Warning, QStringLiteral("updateCheckResult"), L("updater.failed.title"),
                      L(finding.kind == Finding::Kind::failed ? QStringLiteral("updater.failed.message")
                                                              : QStringLiteral("updater.notConfigured.message")));
        box->setStandardButtons(QMessageBox::Ok);
        break;
    }
    // The download box has no Ok button, so only the other kinds get their localized Ok text.
    if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->setText(L("button.ok"));
    state->result = box;
    // open() returns at once instead of running a nested loop, so the caller goes on while the box
    // is shown.
    box->open();
    platform::bringToFront(box);
}

// Holds the controller's state only weakly: a controller that ends first
// takes its check along, and nothing it lent (the gate, the opener) is used
// after it. Everything the download and the worker use is their own.
QCoro::Task<> runUpdateCheck(std::weak_ptr<UpdaterController::State> weak, updatefeed::Settings settings) {
    std::function<std::optional<UpdatePolicy::Item>(const QList<UpdatePolicy::Item>&)> evaluate;
    platform::network::Deadlines deadlines;
    platform::Clock* clock = nullptr;
    const QObject* owner = nullptr;
    {
        const SharedState state = weak.lock();
        if (!state) co_return;
        // The lambda captures its own copies of the system-version function and the host build, so
        // evaluating the feed never touches the state.
        evaluate = [systemVersion = updatefeed::orRunningSystem(state->environment.systemVersion),
                    hostBuild = state->gate().hostBuild()](const QList<UpdatePolicy::Item>& items) {
            return UpdaterController::newestCompatibleRelease(items, hostBuild, systemVersion());
        };
        deadlines = state->environment.deadlines;
        clock = &state->clock();
        owner = state->work.get();
    }
    auto reading = updatefeed::read(std::move(settings), deadlines, *clock, std::move(evaluate), owner);
    const auto outcome = co_await std::move(reading);
    const SharedState state = weak.lock();
    if (!state) co_return;
    // The checking flag is cleared even after a stop, but a stopped controller shows nothing.
    state->checking = false;
    if (state->stopped) co_return;
    // There are three outcomes. No verdict means the read failed and the error is logged. An empty
    // verdict means no newer compatible release. Otherwise the release is offered.
    if (!outcome.verdict) {
        LogUtils::info(QStringLiteral("Updater: verificare eșuată (") + outcome.error + u')');
        showResult(state, Finding{Finding::Kind::failed, {}, {}});
    } else if (!*outcome.verdict) {
        showResult(state, Finding{Finding::Kind::upToDate, {}, {}});
    } else {
        showResult(state, UpdaterController::offer(**outcome.verdict, state->packageManaged()));
    }
}

void startCheck(const SharedState& state) {
    if (state->stopped || state->checking) return;
    const auto settings = updatefeed::Settings::fromBundle();
    if (!settings) {
        // A missing feed URL or key shows the not-configured warning instead of starting a check.
        showResult(state, Finding{Finding::Kind::notConfigured, {}, {}});
        return;
    }
    state->checking = true;
    // The task is not awaited here. It clears the checking flag itself when the read ends.
    runUpdateCheck(state, *settings);
}

}  // namespace

UpdaterController& UpdaterController::shared() {
    static auto* controller = new UpdaterController();  // kept for the life of the process
    return *controller;
}

UpdaterController::UpdaterController() : UpdaterController(Environment{}) {}

UpdaterController::UpdaterController(Environment environment)
    : state_(std::make_shared<State>(State{std::move(environment)})) {}

UpdaterController::~UpdaterController() {
    // Closing the boxes deletes them, since they are delete-on-close.
    if (state_->alert) state_->alert->close();
    if (state_->result) state_->result->close();
}

void UpdaterController::checkForUpdates() { startCheck(state_); }

void UpdaterController::stop() {
    state_->stopped = true;
    // Dropping work ends a download that it owns. The stopped flag keeps any later resumption from
    // showing a box.
    state_->work.reset();
}

void UpdaterController::presentRequiredUpdateAlert(const QString& bodyKey) {
    // At most one alert is shown. Later calls while it is open do nothing, even with a different
    // body key.
    if (state_->alert) return;
    const auto requirement = state_->gate().requirement();
    QMessageBox* alert = makeBox(QMessageBox::Warning, QStringLiteral("requiredUpdateAlert"),
                                 L("update.required.title"),
                                 formatText(L(bodyKey), {fitted(requirement ? requirement->version : QString())}));
    QPushButton* updateNow = alert->addButton(L("update.required.updateNow"), QMessageBox::AcceptRole);
    alert->addButton(L("update.required.later"), QMessageBox::RejectRole);
    alert->setDefaultButton(updateNow);
    std::weak_ptr<State> weak = state_;
    QObject::connect(alert, &QMessageBox::buttonClicked, alert, [weak, updateNow](QAbstractButton* clicked) {
        const std::shared_ptr<State> state = weak.lock();
        // The button starts an ordinary check, so its result box follows the same rules.
        if (state && clicked == updateNow) startCheck(state);
    });
    state_->alert = alert;
    alert->open();
    platform::bringToFront(alert);
}

bool UpdaterController::isChecking() const { return state_->checking; }
QMessageBox* UpdaterController::requiredUpdateAlert() const { return state_->alert; }
QMessageBox* UpdaterController::resultBox() const { return state_->result; }

std::optional<UpdatePolicy::Item> UpdaterController::newestCompatibleRelease(
    const QList<UpdatePolicy::Item>& items, const QString& hostBuild,
    const std::optional<UpdatePolicy::SystemVersion>& system) {
    std::optional<UpdatePolicy::Item> newest;
    for (const UpdatePolicy::Item& item : items) {
        // Only builds strictly newer than the installed one count. For example, host "105" skips
        // an item with build "105".
        if (UpdatePolicy::compareVersions(item.version, hostBuild) <= 0) continue;
        if (!UpdatePolicy::runsOn(item, system)) continue;
        // Among equal builds, the first one listed is kept.
        if (!newest || UpdatePolicy::compareVersions(item.version, newest->version) > 0) newest = item;
    }
    return newest;
}

UpdaterController::Finding UpdaterController::offer(const UpdatePolicy::Item& release, bool packageManaged) {
    // An empty or absent short version falls back to the build.
    const QString version = release.shortVersion && !release.shortVersion->isEmpty() ? *release.shortVersion
                                                                                     : release.version;
    const QUrl url(release.downloadURL.value_or(QString()), QUrl::StrictMode);
    // The URL is parsed in strict mode. Anything that is not https with a non-empty host gets the
    // package-manager message and no link.
    const bool https = url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
    if (packageManaged || !https) return Finding{Finding::Kind::packageManager, version, {}};
    return Finding{Finding::Kind::download, version, url};
}
