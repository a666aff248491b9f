/*
 * Removes what the predecessor application left behind, through three entry points called
 * separately. copyLegacyPreferencesOnce and offerMoveToTrashOnce are guarded by flags in the
 * preferences, so each acts at most once per user, while runEveryLaunch repeats its work at every
 * start, so whatever failed is tried again. runEveryLaunch stops the old service, deletes its
 * secret items under a time budget and a stop scope, and removes its two folders. The alert's
 * handler runs after offerMoveToTrashOnce has returned, acting through the workspace and launchctl
 * pointers it copied from Environment.
 */
#include "agent/core/LegacyCleanup.h"

#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/util/TextFormat.h"
#include "platform/launchctl/Launchctl.h"
#include "platform/paths/Paths.h"
#include "platform/secrets/SecretStore.h"
#include "platform/servicemanagement/AutostartLoginItem.h"
#include "platform/settings/Preferences.h"
#include "platform/windows/WindowLevel.h"
#include "platform/workspace/Workspace.h"

#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace {

// Starts every log line of this cleanup.
const QString logPrefix = QStringLiteral("Tesmerin (vechi): ");

// ["a", "b"]
QString listNotation(const QStringList& paths) {
    // e.g. /a and /b give ["/a", "/b"]; an empty list gives [].
    QStringList quoted;
    for (const QString& path : paths) quoted << u'"' + path + u'"';
    return u'[' + quoted.join(QStringLiteral(", ")) + u']';
}

void moveToTrash(platform::Workspace* workspace, const QStringList& applications) {
    const platform::Workspace::Recycled recycled = workspace->recycle(applications);
    // A non-empty error decides the branch; the new locations are then not logged.
    if (!recycled.error.isEmpty()) {
        LogUtils::error(logPrefix + QStringLiteral("mutare la coș eșuată — ") + recycled.error);
    } else {
        LogUtils::info(logPrefix + QStringLiteral("mutat la coș — ") + listNotation(recycled.newLocations));
    }
}

// Moving its desktop entries away does not stop what starts it at log-in.
void keepFromStartingAtLogIn(platform::Launchctl* launchctl, const QString& label, const QString& identifier) {
    // Exit status 0 means disabled; notLoadedStatus passes in silence; anything else, or a
    // launchctl that could not start, is logged with the launch error or, lacking one, the exit
    // status.
    const platform::Launchctl::Run service = launchctl->disable(label);
    if (service.launched && service.exitStatus == 0) {
        LogUtils::info(logPrefix + QStringLiteral("serviciu dezactivat"));
    } else if (!service.launched || service.exitStatus != platform::Launchctl::notLoadedStatus) {
        const QString reason = service.launchError.isEmpty() ? QStringLiteral("exit status %1").arg(service.exitStatus)
                                                             : service.launchError;
        LogUtils::error(logPrefix + QStringLiteral("dezactivare serviciu eșuată — ") + reason);
    }
    // Runs whatever the service step gave; an entry that needed no change and had no error logs
    // nothing.
    const platform::AutostartDisabled autostart = platform::disableAutostartEntry(identifier);
    if (autostart.changed) LogUtils::info(logPrefix + QStringLiteral("pornire automată dezactivată — ") + autostart.path);
    else if (!autostart.error.isEmpty())
        LogUtils::error(logPrefix + QStringLiteral("dezactivare pornire automată eșuată — ") + autostart.error);
}

}  // namespace

// Each entry gives a root function, the folder name under it and the path shown in the log.
const std::array<LegacyCleanup::Folder, 2> LegacyCleanup::folders{{
    {&platform::paths::applicationSupport, "TesmerinVQZ", "Application Support/TesmerinVQZ"},
    {&platform::paths::logs, "TesmerinVQZ", "Logs/TesmerinVQZ"},
}};

LegacyCleanup::Environment LegacyCleanup::Environment::system() {
    return {&platform::Launchctl::system(), &platform::Workspace::system()};
}

LegacyCleanup::LegacyCleanup() : LegacyCleanup(Environment::system()) {}

LegacyCleanup::LegacyCleanup(Environment environment) : environment_(environment) {}

void LegacyCleanup::copyLegacyPreferencesOnce() {
    const auto defaults = platform::preferences();
    if (defaults->value(prefsCopiedKey).toBool()) return;
    // Set first: the copy is never retried.
    defaults->setValue(prefsCopiedKey, true);

    const auto suite = platform::preferenceSuite(bundleIdentifier);
    // A suite with an error copies nothing, and the flag already set keeps it so.
    if (suite->status() != QSettings::NoError) return;
    for (const PreferenceCopy& copy : copiedPreferences) {
        const QString newKey = QString::fromLatin1(copy.newKey);
        const QString legacyKey = QString::fromLatin1(copy.legacyKey);
        // A value already present under the new key is never overwritten, and an absent legacy key
        // writes nothing.
        if (defaults->contains(newKey) || !suite->contains(legacyKey)) continue;
        defaults->setValue(newKey, suite->value(legacyKey));
    }
}

void LegacyCleanup::runEveryLaunch(std::stop_token stop) {
    // stop is checked here and before each folder; inside the secret-item step the stop scope
    // carries it.
    if (stop.stop_requested()) return;
    if (isLegacyAgentLoaded()) {
        environment_.launchctl->bootout(agentLabel);  // its status does not matter
        LogUtils::info(logPrefix + QStringLiteral("LaunchAgent oprit"));
    }

    {
        // Beside the start-up: a locked keyring is not unlocked for this, and
        // one that does not answer is not waited for.
        const platform::SecretStoreBudget budget(secretStoreBudget);
        // Both scope objects live only for this block, so the budget and the stop cover the
        // secret-store calls of deleteLegacySecretItems alone.
        const platform::SecretStoreStop stopping(stop);
        deleteLegacySecretItems();
    }

    for (const Folder& folder : folders) {
        if (stop.stop_requested()) return;
        const platform::files::TreeRemoval removal = removeInsideHome(folder.root(), QString::fromLatin1(folder.name));
        // A folder that was not there logs nothing.
        if (!removal.existed) continue;
        // The log shows the Library form from the table, not the real root.
        const QString shown = QStringLiteral("~/Library/") + QString::fromLatin1(folder.libraryPath);
        // What could not go stays for the next launch.
        if (removal.failure.isEmpty()) LogUtils::info(logPrefix + QStringLiteral("șters ") + shown);
        else LogUtils::error(logPrefix + QStringLiteral("ștergere incompletă ") + shown + QStringLiteral(" — ") + removal.failure);
    }
}

void LegacyCleanup::deleteLegacySecretItems() {
    using Outcome = platform::SecretStore::OneRemoval::Outcome;
    // Set by any row that ended on a locked store; reported once, after all rows.
    bool lockedLeft = false;
    for (const SecretItem& item : secretItems) {
        const QString service = QString::fromLatin1(item.service);
        const QString account = QString::fromLatin1(item.account);
        const KeychainDeletion row = deleteLegacyKeychainItems(service, account);
        if (row.deleted > 0)
            LogUtils::info(logPrefix + QStringLiteral("element keychain șters — ") + service + u'/' + account);
        // Only an unanswered store changes the course: a locked one lets the later rows go on, any
        // other silence ends the walk.
        if (row.last.outcome != Outcome::unanswered) continue;
        if (row.last.locked) {
            lockedLeft = true;
            continue;
        }
        // The rows after it would meet the same silent store; a stop ends
        // the cleanup without a word.
        if (!platform::SecretStoreStop::requested())
            LogUtils::error(logPrefix + QStringLiteral("keychain-ul nu răspunde (%1) — elementele rămân până la o pornire "
                                                       "următoare")
                                            .arg(row.last.failure));
        // Returns before the locked note, so that note is not logged once a silent store has ended
        // the walk.
        return;
    }
    if (lockedLeft)
        LogUtils::info(logPrefix +
                       QStringLiteral("keychain blocat — elementele rămân până la o pornire cu keychain-ul deschis"));
}

bool LegacyCleanup::isLegacyAgentLoaded() {
    // The service manager answers for units it has never heard of too; only a
    // running service has anything to stop.
    return platform::isRunning(environment_.launchctl->print(agentLabel));
}

LegacyCleanup::KeychainDeletion LegacyCleanup::deleteLegacyKeychainItems(const QString& service, const QString& account) {
    using Outcome = platform::SecretStore::OneRemoval::Outcome;
    KeychainDeletion row;
    // Each call removes at most one item; e.g. three matching items give three deleted outcomes,
    // and the fourth call's other outcome ends the row with deleted = 3. After ten deletions the
    // loop ends with last still deleted.
    while (row.deleted < maxDeletionsPerItem) {
        row.last = platform::secretStore().removeOne(service, account);
        if (row.last.outcome != Outcome::deleted) break;
        ++row.deleted;
    }
    // Only failed is logged here; unanswered is left to the caller.
    if (row.last.outcome == Outcome::failed)
        LogUtils::error(logPrefix + QStringLiteral("ștergere keychain eșuată — ") + service + u'/' + account +
                        QStringLiteral(", OSStatus ") + QString::number(row.last.status));
    return row;
}

QStringList LegacyCleanup::installedLegacyApplications() {
    QStringList kept;
    // Kept in the order the workspace returns them.
    for (const QString& path : environment_.workspace->applicationsWithIdentifier(bundleIdentifier)) {
        if (!QFileInfo::exists(path)) continue;
        // Where that cannot be told, the entry is offered anyway.
        if (environment_.workspace->isInWritableLocation(path) == false) continue;
        kept << path;
    }
    return kept;
}

void LegacyCleanup::offerMoveToTrashOnce() {
    const auto defaults = platform::preferences();
    if (defaults->value(trashAskedKey).toBool()) return;
    const QStringList applications = installedLegacyApplications();
    // Not asked yet: a copy that shows up later is still offered.
    if (applications.isEmpty()) return;
    // Set and written out before the alert opens, so quitting while it is open does not bring the
    // offer back.
    defaults->setValue(trashAskedKey, true);
    defaults->sync();

    auto* alert = new QMessageBox(QMessageBox::Warning, QString(), L(QStringLiteral("legacy.trash.title")));
    // The box deletes itself on close, so nothing else frees it.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setTextFormat(Qt::PlainText);
    alert->setInformativeText(
        formatText(L(QStringLiteral("legacy.trash.body")), {applications.join(QLatin1Char('\n'))}));
    // The paths are file names: never rich text.
    if (auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    QPushButton* confirm = alert->addButton(L(QStringLiteral("legacy.trash.confirm")), QMessageBox::AcceptRole);
    QPushButton* keep = alert->addButton(L(QStringLiteral("legacy.trash.keep")), QMessageBox::RejectRole);
    // Return confirms, Escape keeps.
    alert->setDefaultButton(confirm);
    alert->setEscapeButton(keep);

    platform::Workspace* workspace = environment_.workspace;
    platform::Launchctl* launchctl = environment_.launchctl;
    // The lambda copies the pointers and the list, since it runs after this method has returned;
    // with alert as context object the connection ends with the box.
    QObject::connect(alert, &QMessageBox::finished, alert, [alert, confirm, workspace, launchctl, applications] {
        if (alert->clickedButton() == confirm) {
            moveToTrash(workspace, applications);
            // Moving the entry leaves the service and the autostart entry able to start it, so
            // both are switched off as well.
            keepFromStartingAtLogIn(launchctl, agentLabel, bundleIdentifier);
        } else {
            LogUtils::info(logPrefix + QStringLiteral("utilizatorul a păstrat aplicația veche"));
        }
    });
    // open() returns at once, so the answer arrives only through finished.
    alert->open();
    platform::bringToFront(alert);
}

platform::files::TreeRemoval LegacyCleanup::removeInsideHome(const QString& root, const QString& name) {
    const QString home = qEnvironmentVariable("HOME");
    // No home gives a default removal, which reports that nothing existed.
    if (home.isEmpty()) return {};
    const QString homeFolder = QFileInfo(home).canonicalFilePath();
    const QString parent = QFileInfo(root).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so a missing root or home also
    // gives nothing.
    if (homeFolder.isEmpty() || parent.isEmpty()) return {};
    const QString target = parent + u'/' + name;
    // A home of "/" holds nothing by this test: no path begins with "//".
    if (!target.startsWith(homeFolder + u'/')) return {};
    return platform::files::removeTree(target);
}
