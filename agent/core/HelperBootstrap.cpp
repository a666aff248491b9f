/*
 * Brings the signing agent up for this install and then exits, and also carries the start-at-login
 * switch that the menu and the welcome window use. run() takes a file lock, exports the session's
 * display variables and registers the token module in the user's NSS databases. It then compares a
 * fingerprint of the executable with the one kept in preferences. When they match and the agent is
 * enabled, it only kickstarts and notifies; otherwise it boots the agent out, registers it again
 * with retries, stores the new fingerprint and waits for a stable PID. All system access goes
 * through the pointers in Environment.
 */
#include "agent/core/HelperBootstrap.h"

#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/util/Strict.h"
#include "agent/foundation/util/TextFormat.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/clock/Clock.h"
#include "platform/distributed/DistributedNotificationCenter.h"
#include "platform/launchctl/Launchctl.h"
#include "platform/nss/TokenDatabases.h"
#include "platform/paths/Paths.h"
#include "platform/reopen/ReopenService.h"
#include "platform/servicemanagement/LoginItemsSettings.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "platform/settings/Preferences.h"
#include "platform/urlopener/UrlOpener.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QVariant>
#include <array>
#include <charconv>
#include <memory>

using namespace std::chrono_literals;
using Status = platform::ManagedService::Status;

namespace {

// Registration is tried at most five times with a 300 ms pause between tries and none after the
// last, so a run that fails every time sleeps four times, 1.2 s in all.
constexpr int registrationAttempts = 5;
constexpr auto registrationRetryDelay = 300ms;
// The pause between two launchctl print queries in waitForStablePID.
constexpr auto pollInterval = 500ms;

// A signed decimal 32-bit number and nothing else.
std::optional<qint32> parseInt32(QStringView text) {
    // from_chars skips no whitespace and the end != last test refuses anything after the digits,
    // so " 12", "12 " and "12x" give none, "-7" gives -7, and a value beyond the qint32 range
    // gives result_out_of_range and none.
    const QByteArray bytes = text.toLatin1();
    if (text.isEmpty() || bytes.size() != text.size()) return std::nullopt;
    const char* first = bytes.constData();
    const char* last = first + bytes.size();
    if (*first == '+') ++first;  // from_chars takes "-" but not "+"
    // After one leading '+' something must remain: "+" alone and "++3" are refused here.
    if (first == last || *first == '+') return std::nullopt;
    qint32 value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// Where the install put the token module, for the prefix the program runs from.
QString modulePathUnder(const QString& prefix) {
    // A relative install path is joined to the prefix, e.g. lib/module.so under prefix /opt/app
    // gives /opt/app/lib/module.so; an absolute path, or an empty prefix, returns the path
    // unchanged.
    const QString installed = QStringLiteral(KORVALITH_MODULE_INSTALL_PATH);
    if (QDir::isAbsolutePath(installed) || prefix.isEmpty()) return installed;
    return prefix + QLatin1Char('/') + installed;
}

// Turns the reason a database was left alone into a localized sentence; the kinds that carry tool
// output, a status or a file name put reason.detail into the template.
QString why(const platform::nss::Outcome::Reason& reason, AppLanguage language) {
    using Kind = platform::nss::Outcome::Reason::Kind;
    const auto text = [&](const char* key) { return Localizer::localized(QString::fromLatin1(key), language); };
    switch (reason.kind) {
    case Kind::noDatabaseYet:
        break;  // not a reason to leave a database alone: the profile has none (describe())
    case Kind::oldFormat:
        return text("nss.reason.oldFormat");
    case Kind::cannotMakeFolder:
        return text("nss.reason.cannotMakeFolder");
    case Kind::inUse:
        return text("nss.reason.inUse");
    case Kind::readOnly:
        return text("nss.reason.readOnly");
    case Kind::toolSaid:
        return formatText(text("nss.reason.toolSaid"), {reason.detail});
    case Kind::toolStatus:
        return formatText(text("nss.reason.toolStatus"), {reason.detail});
    case Kind::toolNotStarted:
        return formatText(text("nss.reason.toolNotStarted"), {reason.detail});
    case Kind::toolTimedOut:
        return formatText(text("nss.reason.toolTimedOut"), {reason.detail});
    case Kind::toolCrashed:
        return formatText(text("nss.reason.toolCrashed"), {reason.detail});
    case Kind::oddFile:
        return formatText(text("nss.reason.oddFile"), {reason.detail});
    case Kind::stopping:
        return text("nss.reason.stopping");
    }
    // Reached for noDatabaseYet, which describe() handles before calling here, and for any value
    // outside the listed kinds: the raw detail is then shown untranslated.
    return reason.detail;
}

// What happened to one database, in `language`.
QString describe(const platform::nss::Outcome& outcome, AppLanguage language) {
    using Result = platform::nss::Outcome::Result;
    // Each case fills one localized template whose first argument is the database directory.
    const auto line = [&](const char* key, QStringList arguments) {
        return formatText(Localizer::localized(QString::fromLatin1(key), language), arguments);
    };
    switch (outcome.result) {
    case Result::registered:
        return line("nss.added", {outcome.directory});
    case Result::replaced:
        return line("nss.replaced", {outcome.directory});
    case Result::unchanged:
        return line("nss.unchanged", {outcome.directory});
    case Result::removed:
        return line("nss.removed", {outcome.directory});
    case Result::absent:
        return line("nss.absent", {outcome.directory});
    case Result::skipped:
        // skipped falls through to the reason lines below.
        break;
    }
    // A profile its application has not used is no trouble: it reads as the usual case it is.
    if (outcome.reason.kind == platform::nss::Outcome::Reason::Kind::noDatabaseYet)
        return line("nss.noDatabaseYet", {outcome.directory});
    // e.g. a read-only database gives the nss.leftAlone template with its directory and the
    // readOnly sentence.
    return line("nss.leftAlone", {outcome.directory, why(outcome.reason, language)});
}

// The log keeps its one language, Romanian; whoever ran the step reads the
// lines in the interface's, chosen as for the windows.
QStringList logOutcomes(const QList<platform::nss::Outcome>& outcomes) {
    // Read once, so all returned lines of one call share one language.
    const AppLanguage language = Localizer::shared().currentLanguage();
    QStringList lines;
    for (const platform::nss::Outcome& outcome : outcomes) {
        // Each outcome is described twice: the Romanian text goes to the log, the other is
        // returned, in the same order as the outcomes.
        LogUtils::info(describe(outcome, AppLanguage::romanian));
        lines << describe(outcome, language);
    }
    return lines;
}

}  // namespace

// Braced initialization follows the field order of Environment, from clock to reopen; reordering
// the struct's fields without this list would put values into the wrong members.
HelperBootstrap::Environment HelperBootstrap::Environment::system() {
    return {&platform::Clock::system(),
            &platform::Launchctl::system(),
            &platform::ServiceManagement::system(),
            &platform::DistributedNotificationCenter::system(),
            platform::bundle::installPrefix(),
            platform::bundle::executablePath(),
            &platform::nss::TokenDatabases::system(),
            installedModulePath(),
            &platform::ReopenService::system()};
}

HelperBootstrap::HelperBootstrap() : HelperBootstrap(Environment::system()) {}

HelperBootstrap::HelperBootstrap(Environment environment) : environment_(std::move(environment)) {}

// Reads the prefix on each call, the same one Environment::system() stores as bundlePath.
QString HelperBootstrap::installedModulePath() { return modulePathUnder(platform::bundle::installPrefix()); }

int HelperBootstrap::run() { return run(false); }

int HelperBootstrap::runFromLauncher() { return run(true); }

// Every path returns 0: failures are only logged, and whether a fingerprint is stored decides
// whether the next start repeats the registration.
int HelperBootstrap::run(bool fromLauncher) {
    // A second concurrent bootstrap leaves at once, so two never boot out and register the agent
    // at the same time.
    if (!acquireLock()) {
        LogUtils::info(QStringLiteral("Bootstrap: deja rulează altă instanță — ies"));
        return 0;
    }
    // Whatever starts the agent below, it should find this session's display.
    environment_.launchctl->importEnvironment(displayVariables);
    // Runs on every start, before the fingerprint check, so a profile made since the last start
    // gets the module too; the returned lines are dropped here, the log has them.
    registerTokenModule();

    const std::unique_ptr<platform::ManagedService> agent =
        environment_.serviceManagement->agent(agentPlistName);
    const std::optional<QString> fingerprint = bundleFingerprint();
    const QVariant stored = platform::preferences()->value(fingerprintKey);

    // All four must hold for the fast path; an unknown or absent executable, or no stored value as
    // on a first start, always leads to full re-registration.
    if (agent->status() == Status::enabled && fingerprint && stored.isValid() && stored.toString() == *fingerprint) {
        LogUtils::info(QStringLiteral("Bootstrap: bundle neschimbat — sar peste re-înregistrare"));
        migrateLoginItemOnce();
        kickstart();
        // Sent only on this path; an agent registered anew below is kickstarted but not notified.
        environment_.notifications->post(resyncNotificationName);
        // Only an agent that runs already answers; one the kickstart is
        // starting shows its welcome window instead.
        if (fromLauncher && environment_.reopen && !environment_.reopen->requestReopen())
            LogUtils::info(QStringLiteral("Bootstrap: agentul nu rulează încă — nu deschid meniul"));
        return 0;
    }

    LogUtils::info(QStringLiteral("Bootstrap: bundle modificat sau prima pornire — reînregistrez agentul"));
    // The old service is stopped before its registration is removed and written anew.
    bootout();
    agent->unregisterService();  // a failure is ignored: registering writes everything anew

    platform::ManagedService::Result registration;
    // Stops at the first success; registration keeps the last result so its error can be logged.
    for (int attempt = 1; attempt <= registrationAttempts; ++attempt) {
        registration = agent->registerService();
        if (registration.ok) break;
        if (attempt < registrationAttempts) environment_.clock->sleepBlocking(registrationRetryDelay);
    }
    // No fingerprint is stored on this path, so the next start tries the full registration again;
    // the login item is still migrated.
    if (!registration.ok) {
        LogUtils::error(QStringLiteral("LaunchAgent: înregistrare eșuată — ") + registration.errorDescription);
        migrateLoginItemOnce();
        return 0;
    }
    LogUtils::info(QStringLiteral("LaunchAgent înregistrat (status=%1)").arg(int(agent->status())));
    migrateLoginItemOnce();
    // Stored before the wait; should the wait fail, the removal after it takes the value back.
    if (fingerprint) platform::preferences()->setValue(fingerprintKey, *fingerprint);

    kickstart();
    // Up to 60 s for a PID that stays the same for 2 s, kickstarting again after 5 s without any
    // PID.
    if (waitForStablePID(60s, 2s, 5s)) return 0;
    platform::preferences()->remove(fingerprintKey);  // so that the next start registers again
    LogUtils::error(QStringLiteral("Bootstrap: helper-ul nu a pornit în 60s — las launchd să continue să încerce"));
    return 0;
}

bool HelperBootstrap::acquireLock() {
    const QString folder = platform::paths::temporary();
    // A refused folder gives no lock rather than one at the root.
    if (folder.isEmpty()) return true;
    const QString path = folder + QLatin1Char('/') + lockFileName;
    // Only a lock held by another process refuses; any other failure to lock lets this process go
    // on. The lock stays in lock_ until the object is destroyed.
    return lock_.tryLock(path, 0644) != platform::FileLock::Result::heldElsewhere;
}

std::optional<QString> HelperBootstrap::bundleFingerprint() const {
    // An empty path or a missing file gives none, which always forces re-registration.
    if (environment_.executablePath.isEmpty()) return std::nullopt;
    const QFileInfo executable(environment_.executablePath);
    if (!executable.exists()) return std::nullopt;
    const QDateTime modified = executable.lastModified();
    // Milliseconds since the epoch over 1000, e.g. 1000500 ms gives 1000.5; an invalid time counts
    // as 0, written "0.0".
    const double seconds = modified.isValid() ? double(modified.toMSecsSinceEpoch()) / 1000.0 : 0.0;
    // Five fields joined by '|': prefix, byte size, modification seconds, and short version and
    // build from the bundle; a change in any one makes the string differ from the stored one.
    return QStringList{environment_.bundlePath, QString::number(executable.size()), formatSeconds(seconds),
                       platform::bundle::string(QStringLiteral("CFBundleShortVersionString")),
                       platform::bundle::string(QStringLiteral("CFBundleVersion"))}
        .join(QLatin1Char('|'));
}

// Registers the main application as login item at most once per user, and only when it is not
// enabled already.
void HelperBootstrap::migrateLoginItemOnce() {
    {
        const auto preferences = platform::preferences();
        if (preferences->value(loginItemMigratedKey, false).toBool()) return;
        // Set first: a failure below is not tried again at the next start.
        preferences->setValue(loginItemMigratedKey, true);
    }
    const auto loginItem = environment_.serviceManagement->mainApp();
    // An item already on is left as it is; the flag above is set all the same.
    if (loginItem->status() == Status::enabled) return;
    const auto result = loginItem->registerService();
    if (result.ok) {
        LogUtils::info(QStringLiteral("Login item: migrare — înregistrat implicit la prima pornire"));
    } else {
        LogUtils::error(QStringLiteral("Login item: migrare eșuată — ") + result.errorDescription);
    }
}

// Only a launchctl that could not be started is logged; whether the agent then runs is what
// waitForStablePID checks.
void HelperBootstrap::kickstart() {
    const platform::Launchctl::Run run = environment_.launchctl->kickstart(helperLabel);
    if (!run.launched) LogUtils::error(QStringLiteral("LaunchAgent: kickstart eșuat — ") + run.launchError);
}

void HelperBootstrap::bootout() {
    const platform::Launchctl::Run run = environment_.launchctl->bootout(helperLabel);
    if (!run.launched) {
        LogUtils::error(QStringLiteral("LaunchAgent: bootout eșuat — ") + run.launchError);
        return;
    }
    // 0 and notLoadedStatus are expected, the latter when nothing was loaded, as on a first start;
    // other statuses are logged as info only, since registration follows anyway.
    if (run.exitStatus != 0 && run.exitStatus != platform::Launchctl::notLoadedStatus) {
        LogUtils::info(QStringLiteral("LaunchAgent bootout → cod %1").arg(run.exitStatus));
    }
}

// Asks launchctl print for the helper; none when the service is not running, the output is not
// valid UTF-8, or no line yields a number.
std::optional<qint32> HelperBootstrap::runningPID() {
    const platform::Launchctl::Run run = environment_.launchctl->print(helperLabel);
    if (!platform::isRunning(run)) return std::nullopt;
    const std::optional<QString> output = strict::decodeUtf8(run.standardOutput);
    if (!output) return std::nullopt;
    // Lines are trimmed of blanks and tabs; the first "pid = " line holding a valid number wins,
    // e.g. "\tpid = 4321" gives 4321, while "pid = ?" is skipped and the search goes on.
    for (const QString& rawLine : output->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringView line = trimBlanksAndTabs(rawLine);
        if (!line.startsWith(QLatin1String("pid = "))) continue;
        // 6 is the length of "pid = ".
        if (const auto pid = parseInt32(line.mid(6))) return pid;
    }
    return std::nullopt;
}

// Polls every 500 ms until one PID has been seen at consecutive polls for at least stableFor; a
// PID that changes or vanishes starts the count again.
bool HelperBootstrap::waitForStablePID(std::chrono::milliseconds timeout, std::chrono::milliseconds stableFor,
                                       std::chrono::milliseconds rekickAfter) {
    platform::Clock& clock = *environment_.clock;
    const auto start = clock.monotonic();
    const auto deadline = start + timeout;
    auto lastKick = start;  // the caller has just kickstarted
    auto stableSince = start;
    std::optional<qint32> lastPid;
    // True at first, so the first PID seen starts a stable period rather than being compared with
    // none.
    bool previousHadNoPid = true;
    // A zero or negative timeout fails without a single query.
    if (!(clock.monotonic() < deadline)) return false;
    for (;;) {
        const std::optional<qint32> pid = runningPID();
        const auto now = clock.monotonic();
        if (!pid) {
            // With rekickAfter 5 s and a poll every 500 ms, about ten empty polls pass between
            // kickstarts.
            if (now - lastKick >= rekickAfter) {
                LogUtils::info(QStringLiteral("Bootstrap: helper-ul nu rulează încă — kickstart din nou"));
                kickstart();
                // Taken after kickstart returns, so the time the kickstart itself took does not
                // count toward the next one.
                lastKick = clock.monotonic();
            }
        } else if (previousHadNoPid || pid != lastPid) {
            stableSince = now;
            lastPid = pid;
        } else if (now - stableSince >= stableFor) {
            LogUtils::info(QStringLiteral("Bootstrap: helper-ul rulează stabil (PID %1)").arg(*pid));
            return true;
        }
        clock.sleepBlocking(pollInterval);
        // Checked after each sleep: once the deadline is past no further query is made, even if it
        // would have confirmed stability.
        if (!(clock.monotonic() < deadline)) return false;
        // Updated only here, after the sleep, so the next round compares with this round's result.
        previousHadNoPid = !pid;
    }
}

// Registers or unregisters the main application as login item; false when that call fails.
bool HelperBootstrap::setStartAtLogin(bool enable) {
    const auto loginItem = environment_.serviceManagement->mainApp();
    const auto result = enable ? loginItem->registerService() : loginItem->unregisterService();
    if (!result.ok) {
        LogUtils::error(QStringLiteral("Login item: schimbare eșuată — ") + result.errorDescription);
        return false;
    }
    const Status status = loginItem->status();
    LogUtils::info(QStringLiteral("Login item %1 (status=%2)")
                       .arg(enable ? QStringLiteral("activat") : QStringLiteral("dezactivat"))
                       .arg(int(status)));
    // Switching on counts only when the status afterwards reads enabled, so a successful
    // registration that leaves it otherwise still returns false; switching off counts on any
    // successful call.
    return status == Status::enabled || !enable;
}

QStringList HelperBootstrap::registerTokenModule(std::stop_token stop) {
    // Without the module beside the program (a build tree, an install of the
    // agent alone) there is nothing to register.
    if (!environment_.tokenDatabases || !QFileInfo(environment_.modulePath).isFile()) {
        // Returned without being logged, and no database is touched.
        return {formatText(L(QStringLiteral("nss.notInstalled")), {environment_.modulePath})};
    }
    // stop is handed on, so a requested stop ends the walk over the databases.
    return logOutcomes(environment_.tokenDatabases->registerModule(environment_.modulePath, std::move(stop)));
}

QStringList HelperBootstrap::unregisterTokenModule() {
    // Without databases: no lines and nothing logged; unlike registration, the module file need
    // not exist.
    if (!environment_.tokenDatabases) return {};
    return logOutcomes(environment_.tokenDatabases->unregisterModule());
}

// Gives the fingerprint a text that depends only on the value, e.g. 1000.5 gives "1000.5" and
// 1000.0 gives "1000.0".
QString HelperBootstrap::formatSeconds(double seconds) {
    // Fixed notation of the largest double needs about 310 characters, so 512 is enough.
    std::array<char, 512> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                            std::chars_format::fixed);
    // A failure gives the same text as an unknown modification time.
    if (error != std::errc()) return QStringLiteral("0.0");
    QString text = QString::fromLatin1(buffer.data(), end - buffer.data());
    // to_chars writes whole values without a point, so "1000" becomes "1000.0".
    if (!text.contains(QLatin1Char('.'))) text += QStringLiteral(".0");
    return text;
}

bool startsAtLogin(platform::ServiceManagement& services) {
    // Any status other than enabled counts as off.
    return services.mainApp()->status() == Status::enabled;
}

bool switchStartAtLogin(bool enable, platform::ServiceManagement& services, platform::UrlOpener& opener) {
    // A temporary bootstrap with the system services but the caller's service management; it never
    // runs, so it takes no lock.
    HelperBootstrap::Environment environment = HelperBootstrap::Environment::system();
    environment.serviceManagement = &services;
    if (HelperBootstrap(environment).setStartAtLogin(enable)) return true;
    // Opens the login items settings for the user to act there; the switch still reports false.
    opener.open(platform::loginItemsSettingsUrl());
    return false;
}
