// The agent's start-up: the order of its steps, the check for a run that
// ended without its cleanup, publication and its background loop, the
// bootstrap's resync request and the reopen.
#include "tests/delegate/DelegateFixture.h"

#include "agent/core/LegacyCleanup.h"
#include "agent/foundation/CredentialListCache.h"
#include "agent/foundation/CredentialStore.h"
#include "tests/fakes/RawSigningClient.h"
#include "tests/support/FifoTrap.h"
#include "tests/support/QtPrinters.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>

using namespace delegatetest;
using testsupport::spinUntil;

namespace {

const QString uncleanLine = QStringLiteral("INFO Sesiunea anterioară nu s-a închis curat — curăț certificatele rămase");
const QString readyLine = QStringLiteral("INFO KorvalithHelper gata — XPC pe ro.mirovance.korvalith.helper.xpc");

// The lines of the start-up itself and of the services it starts, in the order
// they were logged; the others (publication details, notifications) left out.
QStringList startupLines(const QStringList& lines) {
    QStringList kept;
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("INFO KorvalithHelper")) || line.startsWith(QLatin1String("INFO Sesiunea")) ||
            line.startsWith(QLatin1String("INFO XPC:")) || line.startsWith(QLatin1String("INFO Politică update:")) ||
            line.startsWith(QLatin1String("INFO Published")) || line.startsWith(QLatin1String("ERROR")))
            kept << line;
    }
    return kept;
}

}  // namespace

TEST_F(DelegateTest, StartsItsServicesInOrderAndLeavesTheMarker) {
    storeCertificate();
    LogCapture log;
    AppDelegate& agent = start();

    const QStringList lines = startupLines(log.lines());
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("INFO KorvalithHelper pornit (PID %1)").arg(QCoreApplication::applicationPid())))
        << lines.join(u'\n').toStdString();
    // The update check starts before the socket listens, the token is
    // published after it, and the ready line comes last.
    const QStringList order{QStringLiteral("INFO XPC: listener pornit pe ro.mirovance.korvalith.helper.xpc"),
                            QStringLiteral("INFO Published 2 keychain item(s) to token 'korvalith'."), readyLine};
    qsizetype at = 0;
    for (const QString& line : order) {
        const qsizetype found = lines.indexOf(line, at);
        EXPECT_GE(found, at) << line.toStdString() << " out of order in\n" << lines.join(u'\n').toStdString();
        at = found + 1;
    }
    EXPECT_LT(lines.indexOf(QRegularExpression(QStringLiteral("^INFO Politică update:.*"))), lines.indexOf(order[0]));
    EXPECT_EQ(lines.last(), readyLine);

    EXPECT_TRUE(agent.launchCompleted());
    EXPECT_TRUE(agent.xpcService().isListening());
    EXPECT_TRUE(markerExists());
    EXPECT_EQ(QFileInfo(AppDelegate::sessionMarkerURL()).size(), 0);
    EXPECT_EQ(publishedNames(), std::vector<std::string>{container.toStdString()});
    EXPECT_EQ(center.authorizationRequests, 1);
    EXPECT_TRUE(platform::preferences()->value(LegacyCleanup::prefsCopiedKey).toBool());
    EXPECT_TRUE(platform::preferences()->value(QStringLiteral("KorvalithRememberedPINPurged")).toBool());
    EXPECT_TRUE(reopen.listening());
    EXPECT_FALSE(agent.applicationShouldTerminateAfterLastWindowClosed());
}

// A FIFO and a device named like certificates: the agent opens neither the
// blocking way, starts, publishes the real certificate and answers.
TEST_F(DelegateTest, SpecialFilesInItsFoldersDoNotHoldTheStart) {
    storeCertificate();
    const QString folder = CertificateManager::certificateDir() + u'/';
    const FifoTrap certificateFifo(folder + QStringLiteral("fifo.cer"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), folder + QStringLiteral("device.cer")));
    ASSERT_TRUE(certificateFifo.made());
    LogCapture log;

    AppDelegate& agent = start();
    agent.menuBarController().rebuildMenu();

    EXPECT_FALSE(certificateFifo.sprung());
    EXPECT_TRUE(log.lines().contains(readyLine));
    EXPECT_EQ(publishedNames(), std::vector<std::string>{container.toStdString()});
    RawSigningClient client;
    client.send(RawSigningClient::requestFrame("not-published", digestBase64(), sha256.toStdString()));
    EXPECT_TRUE(client.awaitReply());
}

// A FIFO in the marker's place counts as the marker of an unclean run, and is
// replaced by the file without waiting for a reader.
TEST_F(DelegateTest, AFifoInTheMarkersPlaceIsReplacedWithoutWaiting) {
    CertificateManager::createDirectoriesIfNeeded();
    const FifoTrap markerFifo(AppDelegate::sessionMarkerURL());
    ASSERT_TRUE(markerFifo.made());
    LogCapture log;
    AppDelegate& agent = start();
    EXPECT_FALSE(markerFifo.sprung());
    EXPECT_TRUE(log.lines().contains(uncleanLine));
    EXPECT_TRUE(agent.xpcService().isListening());
    EXPECT_TRUE(QFileInfo(AppDelegate::sessionMarkerURL()).isFile());
}

// --- a run that ended without its cleanup -------------------------------------

struct UncleanCase {
    const char* name;
    bool marker;        // the previous run left its marker
    bool signedIn;      // a session is stored
    bool staySignedIn;  // and it stays signed in
    bool cleaned;
};

void PrintTo(const UncleanCase& c, std::ostream* os) { *os << c.name; }

class UncleanRun : public DelegateTest, public ::testing::WithParamInterface<UncleanCase> {};

TEST_P(UncleanRun, IsCleanedUpUnlessTheUserStaysSignedIn) {
    const UncleanCase& c = GetParam();
    storeCertificate();
    if (c.signedIn) signIn(c.staySignedIn);
    storeOneTimeCode();
    if (c.signedIn) {
        RemoteSessionStore::setCredentialCount(2);
        CredentialListCache::save({rest::CredentialInfo{credentialID}, rest::CredentialInfo{QStringLiteral("cred-ana-2")}});
    }
    if (c.marker) writeMarker();
    // What the previous run had published.
    TokenProvisioner::provision();
    const auto sessionBefore = RemoteSessionStore::load();

    LogCapture log;
    start();

    EXPECT_EQ(log.lines().contains(uncleanLine), c.cleaned) << log.text().toStdString();
    if (c.cleaned) {
        EXPECT_TRUE(CertificateManager::allContainerNames().isEmpty());
        EXPECT_TRUE(publishedNames().empty());
        EXPECT_FALSE(PersistentOtpStore::expiry());
        EXPECT_FALSE(clientHoldsAnAccessToken()) << "the tokens in memory outlived the cleanup";
        // A user who did not stay is signed out whole: with the stored session
        // (and its refresh token) go the credential count and the list cache.
        EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
        EXPECT_EQ(RemoteSessionStore::credentialCount(), 0);
        EXPECT_TRUE(CredentialListCache::load().isEmpty());
        // The unpublishing comes before the new publication at start-up.
        const QStringList lines = log.lines();
        EXPECT_LT(lines.indexOf(uncleanLine), lines.indexOf(QStringLiteral("INFO Published 0 keychain item(s) to token 'korvalith'.")));
    } else {
        EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{container});
        EXPECT_EQ(publishedNames(), std::vector<std::string>{container.toStdString()});
        EXPECT_TRUE(PersistentOtpStore::expiry());
        EXPECT_EQ(clientHoldsAnAccessToken(), c.signedIn);
        EXPECT_EQ(RemoteSessionStore::load(), sessionBefore);
        EXPECT_EQ(RemoteSessionStore::credentialCount(), c.signedIn ? 2 : 0);
        EXPECT_EQ(CredentialListCache::load().size(), c.signedIn ? 2 : 0);
    }
    EXPECT_TRUE(markerExists());
}

INSTANTIATE_TEST_SUITE_P(Matrix, UncleanRun,
                         ::testing::Values(UncleanCase{"MarkerNotSignedIn", true, false, false, true},
                                           UncleanCase{"MarkerSignedIn", true, true, false, true},
                                           UncleanCase{"MarkerStaysSignedIn", true, true, true, false},
                                           UncleanCase{"NoMarkerSignedIn", false, true, false, false},
                                           UncleanCase{"NoMarkerStaysSignedIn", false, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class UncleanRunWithASilentStore : public DelegateTest, public ::testing::WithParamInterface<bool> {};

// Whether the user stays signed in is not known at this start: the
// certificates stay, published, and the quit decides once the store answers.
TEST_P(UncleanRunWithASilentStore, KeepsTheCertificatesUntilTheStoreAnswers) {
    const bool staySignedIn = GetParam();
    storeCertificate();
    signIn(staySignedIn);
    writeMarker();
    TokenProvisioner::provision();
    secrets.unanswered = QStringLiteral("the item is locked and was not unlocked");

    LogCapture log;
    AppDelegate& agent = start();

    EXPECT_FALSE(log.lines().contains(uncleanLine)) << log.text().toStdString();
    EXPECT_TRUE(log.lines().contains(QStringLiteral("ERROR Sesiunea anterioară nu s-a închis curat, dar depozitul de "
                                                    "secrete nu răspunde (the item is locked and was not unlocked) — "
                                                    "păstrez certificatele până la un răspuns")))
        << log.text().toStdString();
    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{container});
    EXPECT_EQ(publishedNames(), std::vector<std::string>{container.toStdString()});
    EXPECT_TRUE(markerExists());

    secrets.unanswered.clear();
    agent.applicationWillTerminate();
    EXPECT_EQ(CertificateManager::allContainerNames().size(), staySignedIn ? 1 : 0);
    EXPECT_EQ(publishedNames().size(), staySignedIn ? 1u : 0u);
    EXPECT_FALSE(markerExists());
}

INSTANTIATE_TEST_SUITE_P(StaySignedIn, UncleanRunWithASilentStore, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Staying" : "NotStaying"); });

// The check of the previous run asks the store first without a prompt and
// within a budget: a store that does not answer holds the start for that
// budget only, and only a keyring that answers that it is locked is asked
// again, with its prompt, where the person unlocks it.
struct FirstAnswerCase {
    const char* name;
    bool locked;         // the keyring is locked (and the person unlocks it)
    QString unanswered;  // else the store does not answer, for this reason
    bool decided;
};

void PrintTo(const FirstAnswerCase& c, std::ostream* os) { *os << c.name; }

class UncleanRunFirstAnswer : public DelegateTest, public ::testing::WithParamInterface<FirstAnswerCase> {};

TEST_P(UncleanRunFirstAnswer, OnlyALockedKeyringIsAskedWithItsPrompt) {
    const FirstAnswerCase& c = GetParam();
    storeCertificate();
    signIn(false);
    writeMarker();
    secrets.locked = c.locked;
    secrets.unanswered = c.unanswered;
    secrets.lookups.clear();

    LogCapture log;
    start();

    // The session's lookups: whether each ran under a budget, so could not prompt.
    std::vector<bool> budgeted;
    for (const auto& [item, underBudget] : secrets.lookups)
        if (item.first == QLatin1String(RemoteSessionStore::kService)) budgeted.push_back(underBudget);
    ASSERT_FALSE(budgeted.empty());
    EXPECT_TRUE(budgeted.front()) << "the first question could prompt";
    EXPECT_EQ(std::count(budgeted.begin(), budgeted.end(), false), c.locked ? 1 : 0);
    EXPECT_EQ(secrets.prompts, c.locked ? 1 : 0);
    EXPECT_EQ(log.lines().contains(uncleanLine), c.decided) << log.text().toStdString();
    EXPECT_EQ(CertificateManager::allContainerNames().isEmpty(), c.decided);
    EXPECT_TRUE(markerExists());
}

INSTANTIATE_TEST_SUITE_P(
    Stores, UncleanRunFirstAnswer,
    ::testing::Values(FirstAnswerCase{"Unlocked", false, {}, true},
                      FirstAnswerCase{"LockedAndUnlockedAtThePrompt", true, {}, true},
                      FirstAnswerCase{"Silent", false, QStringLiteral("no answer in time: search failed"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The check of the previous run may wait on the keyring's prompt for its
// password. A stop meanwhile ends the start-up at once, without the answer:
// nothing is decided or started, and the lookup that still waits is left to
// end by itself.
TEST_F(DelegateTest, AStopWhileTheStartUpWaitsOnTheKeyringEndsItUndecided) {
    storeCertificate();
    signIn(false);
    writeMarker();
    TokenProvisioner::provision();
    std::promise<void> answer;
    const std::shared_future<void> answered = answer.get_future().share();
    std::atomic<bool> asking{false};
    secrets.whileLookingUp = [&] {
        asking = true;
        answered.wait_for(std::chrono::seconds(10));
    };
    // The person answers; the agent then goes, and with it the lookup. Also
    // whatever fails below, so that the lookup ends before what it uses goes.
    bool answeredYet = false;
    const auto answerAndEnd = [&] {
        if (!std::exchange(answeredYet, true)) answer.set_value();
        delegate.reset();
        secrets.whileLookingUp = nullptr;
    };
    const auto ending = qScopeGuard(answerAndEnd);
    QTimer stop;
    QObject::connect(&stop, &QTimer::timeout, [&] {
        if (!asking) return;
        stop.stop();
        powerOff.request();
    });
    stop.start(1);
    LogCapture log;
    QElapsedTimer took;
    took.start();

    make().applicationDidFinishLaunching();

    EXPECT_LT(took.elapsed(), 5000) << "the start-up waited for the answer";
    EXPECT_FALSE(delegate->launchCompleted());
    EXPECT_EQ(startupLines(log.lines()),
              (QStringList{QStringLiteral("INFO KorvalithHelper pornit (PID %1)").arg(QCoreApplication::applicationPid()),
                           QStringLiteral("INFO KorvalithHelper oprit înainte de finalizarea pornirii")}));
    EXPECT_FALSE(delegate->xpcService().isListening());
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(reopen.listening());

    answerAndEnd();
    EXPECT_TRUE(markerExists());
    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{container});
    EXPECT_EQ(publishedNames(), std::vector<std::string>{container.toStdString()});
    EXPECT_TRUE(RemoteSessionStore::load());
}

// The keyring asks for its password while the check of the previous run
// waits, and a stop comes: the lookup is called off, which takes its prompt
// off the screen, and the start-up waits for that, briefly.
TEST_F(DelegateTest, AStopWhileTheStartUpWaitsOnTheKeyringCallsTheLookupOff) {
    storeCertificate();
    signIn(false);
    writeMarker();
    std::atomic<bool> asking{false};
    std::atomic<bool> withdrawn{false};
    secrets.whileLookingUp = [&] {
        asking = true;
        // The person has not answered yet.
        const QDeadlineTimer patience(10000);
        while (!platform::SecretStoreStop::requested() && !patience.hasExpired()) QThread::msleep(5);
        if (!platform::SecretStoreStop::requested()) return;
        QThread::msleep(200);  // the store takes the prompt away
        withdrawn = true;
    };
    // Whatever fails below, the lookup ends before what it uses goes.
    const auto ending = qScopeGuard([&] {
        delegate.reset();
        secrets.whileLookingUp = nullptr;
    });
    QTimer stop;
    QObject::connect(&stop, &QTimer::timeout, [&] {
        if (!asking) return;
        stop.stop();
        powerOff.request();
    });
    stop.start(1);
    QElapsedTimer took;
    took.start();

    make().applicationDidFinishLaunching();

    EXPECT_LT(took.elapsed(), 5000);
    EXPECT_FALSE(delegate->launchCompleted());
    EXPECT_TRUE(withdrawn.load()) << "the start-up ended before the lookup was called off and its prompt gone";
}

// The cleanup of what the predecessor left waits on a keyring that does not
// answer: the agent is ready meanwhile, and a stop, at the end or at a
// power-off, ends the cleanup at once.
TEST_F(DelegateTest, TheCleanupGoesBesideTheStartUpAndAStopEndsIt) {
    for (const bool byPowerOff : {false, true}) {
        SCOPED_TRACE(byPowerOff ? "power-off" : "end of the agent");
        const FakeSecretStore::Key item{QStringLiteral("ro.mirovance.helper.credentials"), QStringLiteral("tesmerin-user")};
        secrets.items[item] = "old";
        std::atomic<bool> waiting{false};
        std::atomic<bool> onMainThread{false};
        std::atomic<bool> sawTheStop{false};
        secrets.whileRemoving = [&] {
            onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            waiting = true;
            const QDeadlineTimer patience(10000);
            while (!platform::SecretStoreStop::requested() && !patience.hasExpired()) QThread::msleep(5);
            sawTheStop = platform::SecretStoreStop::requested();
        };
        // Whatever fails below, the cleanup ends before what it uses goes.
        const auto ending = qScopeGuard([&] {
            delegate.reset();
            secrets.whileRemoving = nullptr;
        });
        LogCapture log;

        make().applicationDidFinishLaunching();

        EXPECT_TRUE(log.lines().contains(readyLine));
        ASSERT_TRUE(spinUntil([&] { return waiting.load(); }));
        EXPECT_FALSE(onMainThread.load());
        QElapsedTimer took;
        took.start();
        if (byPowerOff) powerOff.request();
        EXPECT_TRUE(delegate->stopBackgroundWork(std::chrono::seconds(5)));
        EXPECT_LT(took.elapsed(), 2000);
        EXPECT_TRUE(sawTheStop.load());
        EXPECT_EQ(secrets.items.count(item), 1u);
        EXPECT_TRUE(log.lines().filter(QStringLiteral("Tesmerin")).isEmpty()) << log.text().toStdString();
    }
}

// With the keyring locked, as after an automatic log-in, the start asks
// nobody for its password: the predecessor's items and a remembered PIN wait
// for a start where the keyring is open.
TEST_F(DelegateTest, ALockedKeyringIsNotUnlockedForTheCleanup) {
    const FakeSecretStore::Key predecessors{QStringLiteral("ro.mirovance.helper.credentials"), QStringLiteral("tesmerin-user")};
    const FakeSecretStore::Key rememberedPin{QStringLiteral("ro.mirovance.korvalith.helper.credentials"), QStringLiteral("korvalith-user")};
    secrets.items[predecessors] = "old";
    secrets.items[rememberedPin] = R"({"cnp":"1800101221144","pin":"1234"})";
    secrets.locked = true;

    start();

    EXPECT_EQ(secrets.prompts, 0);
    EXPECT_EQ(secrets.items.count(predecessors), 1u);
    EXPECT_EQ(secrets.items.count(rememberedPin), 1u);
    EXPECT_FALSE(platform::preferences()->value(QStringLiteral("KorvalithRememberedPINPurged")).toBool());

    secrets.locked = false;
    delegate.reset();
    start();
    EXPECT_EQ(secrets.items.count(predecessors), 0u);
    EXPECT_EQ(secrets.items.count(rememberedPin), 0u);
    EXPECT_TRUE(platform::preferences()->value(QStringLiteral("KorvalithRememberedPINPurged")).toBool());
}

// The offer to move the predecessor to the Trash says its data has gone: it
// comes once the cleanup has ended.
TEST_F(DelegateTest, TheTrashOfferComesOnceTheCleanupHasEnded) {
    testsupport::ScratchDir applications;
    const QString entry = applications.file(QStringLiteral("ro.mirovance.vqz.desktop"));
    testsupport::writeAll(entry, "[Desktop Entry]\nType=Application\nName=Tesmerin\n");
    workspace.applications[LegacyCleanup::bundleIdentifier] = {entry};
    secrets.items[{QStringLiteral("ro.mirovance.helper.credentials"), QStringLiteral("tesmerin-user")}] = "old";
    std::promise<void> answer;
    const std::shared_future<void> answered = answer.get_future().share();
    std::atomic<bool> waiting{false};
    secrets.whileRemoving = [&] {
        waiting = true;
        answered.wait_for(std::chrono::seconds(10));
    };
    bool answeredYet = false;
    const auto answerOnce = [&] {
        if (!std::exchange(answeredYet, true)) answer.set_value();
    };
    const auto ending = qScopeGuard([&] {
        answerOnce();
        delegate.reset();
        secrets.whileRemoving = nullptr;
    });
    const auto trashOffer = [] {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(window) && window->isVisible()) return true;
        return false;
    };

    make().applicationDidFinishLaunching();
    ASSERT_TRUE(spinUntil([&] { return waiting.load(); }));
    spinUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(trashOffer()) << "offered while the cleanup still runs";

    answerOnce();
    EXPECT_TRUE(spinUntil(trashOffer));
    for (QWidget* window : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(window)) window->close();
}

// --- publication -----------------------------------------------------------------

TEST_F(DelegateTest, AFailedPublicationAtStartUpStartsOneBackgroundLoopThatPublishesLater) {
    QFile::remove(userModules() + QStringLiteral("/") + TokenProvisioner::driverIdentifier + QStringLiteral(".module"));
    storeCertificate();
    clock.held = std::chrono::seconds(15);  // the loop waits before each attempt until let go
    LogCapture log;
    // Without start(), which lets the event loop run until the cleanup beside the start-up has ended.
    make().applicationDidFinishLaunching();

    EXPECT_TRUE(log.lines().contains(QStringLiteral("ERROR CTK: sincronizare la pornire eșuată — ") +
                                     userMessage(TokenProvisioner::ProvisioningError({}))))
        << log.text().toStdString();
    EXPECT_EQ(log.lines().last(), readyLine) << "start-up goes on";
    // The loop starts from the event loop, not during the start-up.
    EXPECT_FALSE(TokenProvisioner::backgroundResyncActive);
    ASSERT_TRUE(spinUntil([] { return TokenProvisioner::backgroundResyncActive; }));

    // A resync request meanwhile fails too, and starts no second loop.
    distributed.deliver(TokenProvisioner::ctkResyncNotification);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("INFO CTK: resincronizare cerută de bootstrapper")));
    EXPECT_EQ(log.lines().filter(QStringLiteral("ERROR CTK: resincronizare eșuată — ")).size(), 1);
    spinUntil([] { return false; }, std::chrono::milliseconds(100));

    registerDriver();
    clock.held.reset();
    ASSERT_TRUE(spinUntil([] { return !TokenProvisioner::backgroundResyncActive; }));
    EXPECT_EQ(log.lines().count(QStringLiteral("INFO CTK: înregistrare reușită din bucla de fundal")), 1)
        << "one loop, whatever asked for one";
    EXPECT_EQ(publishedNames(), std::vector<std::string>{container.toStdString()});
}

TEST_F(DelegateTest, TheBootstrapsResyncRequestPublishesWhatIsStoredNow) {
    start();
    EXPECT_TRUE(publishedNames().empty());
    storeCertificate();
    LogCapture log;

    distributed.deliver(TokenProvisioner::ctkResyncNotification);

    EXPECT_EQ(log.lines().value(0), QStringLiteral("INFO CTK: resincronizare cerută de bootstrapper"));
    EXPECT_EQ(publishedNames(), std::vector<std::string>{container.toStdString()});
    EXPECT_FALSE(TokenProvisioner::backgroundResyncActive);
}

// --- windows at start-up, reopen -------------------------------------------------

// Started by hand, without the bootstrap, the agent still puts the token module
// in the NSS databases; NSS's tools run beside it, not before it is ready.
TEST_F(DelegateTest, TheTokenModuleGoesIntoNssDatabasesWithoutHoldingUpTheStart) {
    testsupport::ScratchDir prefix;
    const QString module = writeTokenModule(prefix);
    const QString database = prefix.file(QStringLiteral(".pki/nssdb"));
    nss.outcomes = {{database, platform::nss::Outcome::Result::registered, {}}};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    std::atomic<bool> onMainThread{false};
    nss.whileRegistering = [&](std::stop_token) {
        onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        entered = true;
        released.wait_for(std::chrono::seconds(30));
    };
    bool releasedAlready = false;
    const auto releaseOnce = [&] {
        if (!std::exchange(releasedAlready, true)) release.set_value();
    };
    // Whatever fails below, the registration ends before what it uses goes.
    const auto ending = qScopeGuard([&] {
        releaseOnce();
        delegate.reset();
    });
    const QString addedLine = nssAddedLine(database);
    LogCapture log;

    startWithTokenModule(module);

    ASSERT_TRUE(spinUntil([&] { return entered.load(); }));
    EXPECT_FALSE(onMainThread.load());
    EXPECT_TRUE(log.lines().contains(readyLine));
    EXPECT_FALSE(log.lines().contains(addedLine));
    releaseOnce();
    EXPECT_TRUE(spinUntil([&] { return log.lines().contains(addedLine); }));
    delegate.reset();  // waits for the registration
    EXPECT_EQ(nss.registered, QStringList{module});
}

// The registration begins once the agent is ready, so its lines come after
// the ready line even when the start-up's last steps take their time (here
// the session bus, just before the ready line) and NSS answers at once.
TEST_F(DelegateTest, TheReadyLineComesBeforeTheNssLine) {
    testsupport::ScratchDir prefix;
    const QString module = writeTokenModule(prefix);
    const QString database = prefix.file(QStringLiteral(".pki/nssdb"));
    nss.outcomes = {{database, platform::nss::Outcome::Result::registered, {}}};
    std::atomic<bool> registering{false};
    nss.whileRegistering = [&](std::stop_token) { registering = true; };
    reopen.whileListening = [&] {
        const QDeadlineTimer patience(1000);
        while (!registering && !patience.hasExpired()) QThread::msleep(5);
    };
    const QString addedLine = nssAddedLine(database);
    LogCapture log;

    startWithTokenModule(module);

    ASSERT_TRUE(spinUntil([&] { return log.lines().contains(addedLine); })) << log.text().toStdString();
    const QStringList lines = log.lines();
    EXPECT_LT(lines.indexOf(readyLine), lines.indexOf(addedLine)) << log.text().toStdString();
    delegate.reset();
}

TEST_F(DelegateTest, TheWelcomeWindowShowsUnlessTheUserAskedNotToSeeIt) {
    for (const bool suppressed : {true, false}) {
        SCOPED_TRACE(suppressed ? "suppressed" : "shown");
        platform::preferences()->setValue(WelcomeWindowController::suppressWelcomeKey, suppressed);
        AppDelegate& agent = start();
        QDialog* welcome = agent.welcomeController().window();
        EXPECT_EQ(welcome && welcome->isVisible(), !suppressed);
        delegate.reset();
    }
}

TEST_F(DelegateTest, ASecondLaunchReachesTheRunningAgent) {
    start();
    LogCapture log;
    ASSERT_TRUE(reopen.requestReopen());
    EXPECT_TRUE(spinUntil([&] {
        return log.lines().contains(QStringLiteral("INFO Reopen primit (hasVisibleWindows=false) — deschid meniul"));
    })) << log.text().toStdString();
}

TEST_F(DelegateTest, WithoutTheSessionBusNameTheAgentStillStartsAndSaysSo) {
    reopen.available = false;
    LogCapture log;
    AppDelegate& agent = start();
    EXPECT_TRUE(log.lines().contains(
        QStringLiteral("ERROR Reopen: numele pe magistrala de sesiune nu e disponibil — lansatorul nu ajunge la agent")));
    EXPECT_TRUE(agent.xpcService().isListening());
    EXPECT_EQ(log.lines().last(), readyLine);
}

// An agent that is not asked for a window carries none: the panel, the
// welcome window and the choosers are made at their first use.
TEST_F(DelegateTest, TheWindowsAreMadeWhenFirstNeeded) {
    AppDelegate& agent = start();
    const QWidgetList atStart = QApplication::topLevelWidgets();
    const QWidget* made[] = {agent.signController().window(), agent.welcomeController().window(),
                             agent.menuBarController().selectionController().win(),
                             agent.menuBarController().importController().selectionController().win()};
    for (const QWidget* window : made) {
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(atStart.contains(window)) << window->objectName().toStdString() << " made at start-up";
    }
}
