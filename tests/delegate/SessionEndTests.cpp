// The end of the user's session: at quit and at power-off (SIGTERM), with and
// without stay-signed-in, with and without certificates, and a quit that
// comes before the start-up.
#include "tests/delegate/DelegateFixture.h"

#include "tests/support/QtPrinters.h"

#include <QDeadlineTimer>
#include <gtest/gtest.h>

using namespace delegatetest;

namespace {

const QString stoppedLines[] = {QStringLiteral("INFO XPC: listener oprit"), QStringLiteral("INFO KorvalithHelper oprit")};
const QString unpublishedLine = QStringLiteral("INFO Removed token configuration 'korvalith'.");

enum class Ending { quit, powerOff };

struct EndCase {
    const char* name;
    Ending ending;
    bool staySignedIn;
    bool certificate;  // one certificate is stored and published
    QStringList lines;  // the session's end, as logged
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SessionEnd : public DelegateTest, public ::testing::WithParamInterface<EndCase> {};

}  // namespace

TEST_P(SessionEnd, KeepsOnlyWhatStaySignedInKeeps) {
    const EndCase& c = GetParam();
    if (c.certificate) storeCertificate();
    signIn(c.staySignedIn);
    AppDelegate& agent = start();
    storeOneTimeCode();
    RemoteSessionStore::setCredentialCount(3);
    ASSERT_TRUE(tokenConfigurationExists());
    const auto sessionBefore = RemoteSessionStore::load();
    LogCapture log;

    if (c.ending == Ending::quit) agent.applicationWillTerminate();
    else powerOff.request();

    QStringList expected = c.lines;
    if (c.ending == Ending::quit) expected << stoppedLines[0] << stoppedLines[1];
    EXPECT_EQ(log.lines(), expected);
    EXPECT_FALSE(markerExists());
    EXPECT_FALSE(PersistentOtpStore::expiry());
    EXPECT_FALSE(clientHoldsAnAccessToken()) << "the tokens in memory outlived the session";
    if (c.staySignedIn) {
        EXPECT_EQ(RemoteSessionStore::load(), sessionBefore);
        EXPECT_EQ(RemoteSessionStore::credentialCount(), 3);
    } else {
        EXPECT_FALSE(RemoteSessionStore::load());
        EXPECT_EQ(RemoteSessionStore::credentialCount(), 0);
    }
    const bool certificateStays = c.certificate && c.staySignedIn;
    EXPECT_EQ(CertificateManager::allContainerNames().size(), certificateStays ? 1 : 0);
    EXPECT_EQ(publishedNames().size(), certificateStays ? 1u : 0u);
    // Without a certificate the token is not touched at all.
    EXPECT_EQ(tokenConfigurationExists(), certificateStays || !c.certificate);
    // Power-off leaves the socket listening and asks for the ordinary quit.
    EXPECT_EQ(agent.xpcService().isListening(), c.ending == Ending::powerOff);
    EXPECT_EQ(quits, c.ending == Ending::powerOff ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionEnd,
    ::testing::Values(
        EndCase{"QuitSignedIn", Ending::quit, false, true,
                {QStringLiteral("INFO Ștergere certificate (închidere helper): 1 certificat(e)"), unpublishedLine}},
        EndCase{"QuitStaysSignedIn", Ending::quit, true, true,
                {QStringLiteral("INFO Rămâne conectat (închidere helper) — păstrez sesiunea și certificatul")}},
        EndCase{"QuitWithoutCertificate", Ending::quit, false, false, {}},
        EndCase{"PowerOffSignedIn", Ending::powerOff, false, true,
                {QStringLiteral("INFO Ștergere certificate (logout / oprire sesiune): 1 certificat(e)"), unpublishedLine}},
        EndCase{"PowerOffStaysSignedIn", Ending::powerOff, true, true,
                {QStringLiteral("INFO Rămâne conectat (logout / oprire sesiune) — păstrez sesiunea și certificatul")}},
        EndCase{"PowerOffWithoutCertificate", Ending::powerOff, false, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGTERM at log-out: the session's end, then the ordinary quit it asked for;
// each runs once, and a further request changes nothing.
TEST_F(DelegateTest, PowerOffThenTheQuitItAsksForEachRunOnce) {
    storeCertificate();
    signIn(false);
    AppDelegate& agent = start();
    LogCapture log;

    powerOff.request();
    ASSERT_EQ(quits, 1);
    powerOff.request();
    EXPECT_EQ(quits, 1);
    agent.applicationWillTerminate();  // what the quit does

    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("INFO Ștergere certificate (logout / oprire sesiune): 1 certificat(e)"),
                                        unpublishedLine, stoppedLines[0], stoppedLines[1]}));
    EXPECT_FALSE(agent.xpcService().isListening());
    EXPECT_FALSE(QFile::exists(SigningXPCService::socketPath()));
}

TEST_F(DelegateTest, AQuitBeforeTheStartUpOnlyLogs) {
    storeCertificate();
    signIn(false);
    writeMarker();
    TokenProvisioner::provision();
    LogCapture log;

    make().applicationWillTerminate();

    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO KorvalithHelper oprit înainte de finalizarea pornirii")});
    EXPECT_TRUE(markerExists());
    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{container});
    EXPECT_EQ(publishedNames(), std::vector<std::string>{container.toStdString()});
    EXPECT_TRUE(RemoteSessionStore::load());
    EXPECT_FALSE(delegate->launchCompleted());
}

// The menu's sign-out ends the session even for a user who stays signed in.
TEST_F(DelegateTest, EndingTheSessionOnRequestIgnoresStaySignedIn) {
    storeCertificate();
    signIn(true);
    AppDelegate& agent = start();
    LogCapture log;

    agent.endSession(AppDelegate::userRequestReason);

    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("INFO Ștergere certificate (cerere utilizator): 1 certificat(e)"),
                                        unpublishedLine}));
    EXPECT_FALSE(RemoteSessionStore::load());
    EXPECT_TRUE(CertificateManager::allContainerNames().isEmpty());
    EXPECT_TRUE(publishedNames().empty());
    EXPECT_TRUE(markerExists()) << "the agent's session goes on";
}

// --- a secret store that does not answer ---------------------------------------

namespace {

struct SilentStoreCase {
    const char* name;
    Ending ending;
    bool staySignedIn;
};

void PrintTo(const SilentStoreCase& c, std::ostream* os) { *os << c.name; }

class SessionEndWithASilentStore : public DelegateTest, public ::testing::WithParamInterface<SilentStoreCase> {};

}  // namespace

// Whether the user stays signed in is not known: nothing the session holds
// goes, the marker stays, and the next start decides once the store answers.
TEST_P(SessionEndWithASilentStore, KeepsEverythingAndLeavesTheDecisionToTheNextStart) {
    const SilentStoreCase& c = GetParam();
    storeCertificate();
    signIn(c.staySignedIn);
    AppDelegate& agent = start();
    storeOneTimeCode();
    RemoteSessionStore::setCredentialCount(3);
    const auto itemsBefore = secrets.items;
    const auto tokenBefore = testsupport::readAll(tokenconfiguration::path());
    ASSERT_FALSE(tokenBefore.isEmpty());
    secrets.unanswered = QStringLiteral("no secret service");
    LogCapture log;

    if (c.ending == Ending::quit) agent.applicationWillTerminate();
    else powerOff.request();

    const QString reason = c.ending == Ending::quit ? AppDelegate::quitReason : AppDelegate::powerOffReason;
    QStringList expected{QStringLiteral("ERROR Sesiune nedecisă (%1) — depozitul de secrete nu răspunde (no secret service); "
                                        "păstrez sesiunea și certificatul")
                             .arg(reason)};
    if (c.ending == Ending::quit) expected << stoppedLines[0] << stoppedLines[1];
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(CertificateManager::allContainerNames(), QStringList{container});
    EXPECT_EQ(testsupport::readAll(tokenconfiguration::path()), tokenBefore);
    EXPECT_EQ(RemoteSessionStore::credentialCount(), 3);
    EXPECT_TRUE(markerExists());
    // The one-time code and the tokens in memory go whatever the answer;
    // every other stored item stays as it was.
    EXPECT_FALSE(clientHoldsAnAccessToken());
    auto itemsKept = itemsBefore;
    ASSERT_EQ(itemsKept.erase({QString::fromUtf8(PersistentOtpStore::kService), QString::fromUtf8(PersistentOtpStore::kAccount)}), 1u);
    EXPECT_EQ(secrets.items, itemsKept);
    secrets.unanswered.clear();

    // The store answers at the next start, which decides as the user chose:
    // one who did not stay is signed out whole.
    delegate.reset();
    start();
    EXPECT_EQ(CertificateManager::allContainerNames().size(), c.staySignedIn ? 1 : 0);
    EXPECT_EQ(publishedNames().size(), c.staySignedIn ? 1u : 0u);
    EXPECT_EQ(RemoteSessionStore::load().has_value(), c.staySignedIn);
    EXPECT_EQ(RemoteSessionStore::credentialCount(), c.staySignedIn ? 3 : 0);
}

// The stored session of a user who did not stay cannot be deleted (the
// keyring refuses): the stop says so and keeps the marker, so that the next
// start deletes it, and with it nothing is left that signs in again.
namespace {

class UndeletableSession : public DelegateTest, public ::testing::WithParamInterface<Ending> {};

}  // namespace


TEST_P(UndeletableSession, IsDeletedByTheNextStart) {
    const Ending ending = GetParam();
    storeCertificate();
    signIn(false);
    AppDelegate& agent = start();
    secrets.failRemovals = -25293;
    LogCapture log;

    if (ending == Ending::quit) agent.applicationWillTerminate();
    else powerOff.request();

    const QString reason = ending == Ending::quit ? AppDelegate::quitReason : AppDelegate::powerOffReason;
    EXPECT_TRUE(log.lines().contains(
        QStringLiteral("ERROR Ștergerea sesiunii memorate a eșuat (%1) — următoarea pornire o reia").arg(reason)))
        << log.text().toStdString();
    EXPECT_TRUE(CertificateManager::allContainerNames().isEmpty());
    EXPECT_TRUE(storedSessionItem()) << "the store refused, yet the item is gone";
    EXPECT_EQ(RemoteSessionStore::load(), std::nullopt) << "a session that ended reads as one";
    EXPECT_TRUE(markerExists());

    secrets.failRemovals = 0;
    delegate.reset();
    start();
    EXPECT_FALSE(storedSessionItem());
    EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Endings, UndeletableSession, ::testing::Values(Ending::quit, Ending::powerOff),
                         [](const auto& info) { return std::string(info.param == Ending::quit ? "Quit" : "PowerOff"); });

INSTANTIATE_TEST_SUITE_P(Rows, SessionEndWithASilentStore,
                         ::testing::Values(SilentStoreCase{"QuitSignedIn", Ending::quit, false},
                                           SilentStoreCase{"QuitStaysSignedIn", Ending::quit, true},
                                           SilentStoreCase{"PowerOffSignedIn", Ending::powerOff, false},
                                           SilentStoreCase{"PowerOffStaysSignedIn", Ending::powerOff, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write cut short by a kill leaves copies of a certificate beside its file
// and beside the token: they go at the next start and at every session end,
// also one that finds no certificate left to delete.
TEST_F(DelegateTest, CopiesLeftByAnInterruptedWriteGoAtStartUpAndAtTheSessionsEnd) {
    const auto leaveCopies = [] {
        const QStringList paths{CertificateManager::certificateDir() + QStringLiteral("/") + container +
                                    QStringLiteral(".cer.Xy12Z9"),
                                tokenconfiguration::path() + QStringLiteral(".Ab34Cd")};
        for (const QString& path : paths) testsupport::writeAll(path, "a certificate's copy");
        return paths;
    };
    const auto gone = [](const QStringList& paths) {
        return std::none_of(paths.begin(), paths.end(), [](const QString& path) { return QFileInfo::exists(path); });
    };
    CertificateManager::createDirectoriesIfNeeded();
    QStringList copies = leaveCopies();
    AppDelegate& agent = start();
    EXPECT_TRUE(gone(copies)) << "left after the start";

    copies = leaveCopies();
    ASSERT_TRUE(CertificateManager::allContainerNames().isEmpty());
    agent.endSession(AppDelegate::userRequestReason);
    EXPECT_TRUE(gone(copies)) << "left after a sign-out without certificates";

    storeCertificate();
    signIn(false);
    copies = leaveCopies();
    agent.applicationWillTerminate();
    EXPECT_TRUE(gone(copies)) << "left after the quit";
    EXPECT_TRUE(CertificateManager::allContainerNames().isEmpty());
}

// --- a stop waits on no person and no silent store -------------------------------

namespace {

enum class Keyring { answers, locked, silent };

struct StopCase {
    const char* name;
    bool powerOff;  // SIGTERM: the power-off and then the quit it asks for; else the quit alone
    Keyring keyring;
    bool staySignedIn;
    QStringList lines;  // the session's end, as logged
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopDecidesOnce : public DelegateTest, public ::testing::WithParamInterface<StopCase> {};

QString undecided(const QString& reason, const QString& why) {
    return QStringLiteral("ERROR Sesiune nedecisă (%1) — depozitul de secrete nu răspunde (%2); păstrez sesiunea și certificatul")
        .arg(reason, why);
}

}  // namespace

// The session's end is decided once for a power-off and the quit after it,
// in one line; every secret-store call of that stop runs under one budget of
// stopSecretStoreBudget and none prompts, so a locked keyring is no answer.
// Once the keyring answers, the next start decides as the user chose.
TEST_P(StopDecidesOnce, WithinOneBudgetAndWithoutAPrompt) {
    const StopCase& c = GetParam();
    storeCertificate();
    signIn(c.staySignedIn);
    AppDelegate& agent = start();
    const QByteArray tokenBefore = testsupport::readAll(tokenconfiguration::path());
    secrets.deadlines.clear();
    secrets.locked = c.keyring == Keyring::locked;
    if (c.keyring == Keyring::silent) secrets.unanswered = QStringLiteral("no secret service");
    LogCapture log;

    const QDeadlineTimer earliest(AppDelegate::stopSecretStoreBudget);
    if (c.powerOff) {
        powerOff.request();
        ASSERT_EQ(quits, 1);
    }
    agent.applicationWillTerminate();
    const QDeadlineTimer latest(AppDelegate::stopSecretStoreBudget);

    const QStringList expected = c.lines + QStringList{stoppedLines[0], stoppedLines[1]};
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(secrets.prompts, 0);
    ASSERT_FALSE(secrets.deadlines.empty());
    for (const std::optional<qint64>& deadline : secrets.deadlines) {
        ASSERT_TRUE(deadline.has_value()) << "a call outside the stop's budget";
        EXPECT_EQ(*deadline, *secrets.deadlines.front()) << "more than one budget";
        EXPECT_GE(*deadline, earliest.deadline());
        EXPECT_LE(*deadline, latest.deadline());
    }
    const bool decided = c.keyring == Keyring::answers;
    const bool certificateStays = !decided || c.staySignedIn;
    EXPECT_EQ(markerExists(), !decided);
    EXPECT_EQ(CertificateManager::allContainerNames().size(), certificateStays ? 1 : 0);
    if (certificateStays) {
        EXPECT_EQ(testsupport::readAll(tokenconfiguration::path()), tokenBefore);
    }
    if (decided) return;

    secrets.locked = false;
    secrets.unanswered.clear();
    delegate.reset();
    LogCapture next;
    start();
    EXPECT_EQ(next.lines().contains(QStringLiteral("INFO Sesiunea anterioară nu s-a închis curat — curăț certificatele rămase")),
              !c.staySignedIn);
    EXPECT_EQ(CertificateManager::allContainerNames().size(), c.staySignedIn ? 1 : 0);
    EXPECT_EQ(publishedNames().size(), c.staySignedIn ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StopDecidesOnce,
    ::testing::Values(
        StopCase{"PowerOffSignedIn", true, Keyring::answers, false,
                 {QStringLiteral("INFO Ștergere certificate (logout / oprire sesiune): 1 certificat(e)"), unpublishedLine}},
        StopCase{"PowerOffStaysSignedIn", true, Keyring::answers, true,
                 {QStringLiteral("INFO Rămâne conectat (logout / oprire sesiune) — păstrez sesiunea și certificatul")}},
        StopCase{"PowerOffLockedSignedIn", true, Keyring::locked, false,
                 {undecided(AppDelegate::powerOffReason, QStringLiteral("the item is locked"))}},
        StopCase{"PowerOffLockedStaysSignedIn", true, Keyring::locked, true,
                 {undecided(AppDelegate::powerOffReason, QStringLiteral("the item is locked"))}},
        StopCase{"PowerOffSilent", true, Keyring::silent, true,
                 {undecided(AppDelegate::powerOffReason, QStringLiteral("no secret service"))}},
        StopCase{"QuitLockedSignedIn", false, Keyring::locked, false,
                 {undecided(AppDelegate::quitReason, QStringLiteral("the item is locked"))}},
        StopCase{"QuitStaysSignedIn", false, Keyring::answers, true,
                 {QStringLiteral("INFO Rămâne conectat (închidere helper) — păstrez sesiunea și certificatul")}}),
    [](const auto& info) { return std::string(info.param.name); });
