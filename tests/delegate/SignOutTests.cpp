// The decisions a keyring that is away must not undo: a sign-out from the
// menu, and a refresh token the service rotated.
#include "tests/delegate/DelegateFixture.h"

#include "tests/support/QtPrinters.h"
#include "tests/support/UnwritableFolder.h"

#include <QDeadlineTimer>
#include <gtest/gtest.h>

using namespace delegatetest;

namespace {

const QString stayLine = QStringLiteral("INFO Rămâne conectat (%1) — păstrez sesiunea și certificatul");

// How the keyring refuses to delete the stored session at the sign-out.
enum class Refusal {
    locked,  // a prompt would unlock it, and the menu shows none
    error,   // it answers, and refuses
    silent,  // it answers nothing
};

// When it takes the deletion after all.
enum class AnswersAgain { laterInTheRun, atTheStop, atTheNextStart };

struct SignOutCase {
    const char* name;
    Refusal refusal;
    AnswersAgain answers;
};

void PrintTo(const SignOutCase& c, std::ostream* os) { *os << c.name; }

class SignOutWithTheKeyringRefusing : public DelegateTest, public ::testing::WithParamInterface<SignOutCase> {
protected:
    void refuse(Refusal refusal) {
        switch (refusal) {
        case Refusal::locked: secrets.locked = true; break;
        case Refusal::error: secrets.failRemovals = -25293; break;
        case Refusal::silent:
            secrets.unanswered = QStringLiteral("no answer in time: search failed");
            secrets.failRemovals = -1;
            break;
        }
    }
    void answerAgain() {
        secrets.locked = false;
        secrets.failRemovals = 0;
        secrets.unanswered.clear();
    }
    // The session as the agent's own code reads it, as the menu does: without a prompt.
    static std::optional<RemoteSessionStore::Session> readSession() {
        const platform::SecretStoreBudget withoutPrompt(std::chrono::seconds(1));
        return RemoteSessionStore::load();
    }
};

}  // namespace

// A user who stays signed in signs out while the keyring will not delete
// the stored session. The menu is held one short budget at most and asks for
// no password; from then on nothing reads the old session, no stop keeps it
// as "stay signed in", and the keyring's first answer deletes it.
TEST_P(SignOutWithTheKeyringRefusing, NeverReadsAsStayingAndIsDeletedAtTheKeyringsFirstAnswer) {
    const SignOutCase& c = GetParam();
    storeCertificate();
    signIn(true);
    AppDelegate& agent = start();
    QAction* signOut = menuItem(agent.menuBarController(), "menu.signOut");
    ASSERT_NE(signOut, nullptr);
    refuse(c.refusal);
    secrets.deadlines.clear();
    LogCapture log;

    signOut->trigger();

    const QDeadlineTimer latest(AppDelegate::sessionEndSecretStoreBudget);
    EXPECT_TRUE(log.lines().contains(
        QStringLiteral("ERROR Ștergerea sesiunii memorate a eșuat (cerere utilizator) — următoarea pornire o reia")))
        << log.text().toStdString();
    EXPECT_EQ(secrets.prompts, 0) << "the sign-out asked for the keyring's password";
    ASSERT_FALSE(secrets.deadlines.empty());
    for (const std::optional<qint64>& deadline : secrets.deadlines) {
        ASSERT_TRUE(deadline.has_value()) << "a call outside a budget";
        EXPECT_LE(*deadline, latest.deadline());
    }
    EXPECT_TRUE(storedSessionItem()) << "the keyring deleted it after all";
    EXPECT_EQ(readSession(), std::nullopt) << "the session read after the sign-out";
    EXPECT_TRUE(CertificateManager::allContainerNames().isEmpty());
    EXPECT_EQ(menuItem(agent.menuBarController(), "menu.rememberMe"), nullptr);

    switch (c.answers) {
    case AnswersAgain::laterInTheRun:
        answerAgain();
        EXPECT_EQ(readSession(), std::nullopt);
        EXPECT_FALSE(storedSessionItem()) << "not deleted at the keyring's first answer";
        agent.applicationWillTerminate();
        break;
    case AnswersAgain::atTheStop:
        answerAgain();
        powerOff.request();
        EXPECT_FALSE(storedSessionItem()) << "not deleted by the stop";
        break;
    case AnswersAgain::atTheNextStart:
        powerOff.request();
        EXPECT_TRUE(storedSessionItem());
        EXPECT_TRUE(markerExists()) << "the next start has nothing to finish";
        answerAgain();
        delegate.reset();
        start();
        EXPECT_FALSE(storedSessionItem()) << "not deleted by the next start";
        break;
    }
    EXPECT_FALSE(log.lines().contains(stayLine.arg(AppDelegate::quitReason)));
    EXPECT_FALSE(log.lines().contains(stayLine.arg(AppDelegate::powerOffReason)));
    EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
    EXPECT_FALSE(QFile::exists(RemoteSessionStore::endedMarkerPath()));
    rest->clearTokenCache();  // as after a restart
    EXPECT_TRUE(testsupport::finish(rest->accessToken()).error) << "the session opened again without a password";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SignOutWithTheKeyringRefusing,
    ::testing::Values(SignOutCase{"LockedThenAnsweringLater", Refusal::locked, AnswersAgain::laterInTheRun},
                      SignOutCase{"LockedUntilTheStop", Refusal::locked, AnswersAgain::atTheStop},
                      SignOutCase{"LockedUntilTheNextStart", Refusal::locked, AnswersAgain::atTheNextStart},
                      SignOutCase{"RefusingThenAnsweringLater", Refusal::error, AnswersAgain::laterInTheRun},
                      SignOutCase{"RefusingUntilTheStop", Refusal::error, AnswersAgain::atTheStop},
                      SignOutCase{"RefusingUntilTheNextStart", Refusal::error, AnswersAgain::atTheNextStart},
                      SignOutCase{"SilentThenAnsweringLater", Refusal::silent, AnswersAgain::laterInTheRun},
                      SignOutCase{"SilentUntilTheStop", Refusal::silent, AnswersAgain::atTheStop},
                      SignOutCase{"SilentUntilTheNextStart", Refusal::silent, AnswersAgain::atTheNextStart}),
    [](const auto& info) { return std::string(info.param.name); });

// A new sign-in after a sign-out whose deletion the keyring refused stores
// its own session in the old one's place, and that one is read again.
TEST_F(DelegateTest, ASignInAfterARefusedSignOutIsRemembered) {
    storeCertificate();
    signIn(true);
    AppDelegate& agent = start();
    secrets.failRemovals = -25293;
    agent.endSession(AppDelegate::userRequestReason);
    ASSERT_EQ(RemoteSessionStore::load(), std::nullopt);

    signIn(false);

    EXPECT_EQ(RemoteSessionStore::load()->email, service.defaultUser().email);
    EXPECT_FALSE(RemoteSessionStore::load()->staySignedIn);
}

// The service rotates refresh tokens and ends a token's whole family when a
// spent one comes back. Tokens rotated while the keyring was away reach it at
// the stop whose read it answers, before the stop forgets the tokens in
// memory: the next start opens the session with the live one.
TEST_F(DelegateTest, ARotationTheKeyringMissedIsStoredByTheStopThatReachesIt) {
    service.settings.rotateRefreshTokens = true;
    service.settings.accessTokenLifetime = std::nullopt;  // every call refreshes
    storeCertificate();
    signIn(true);
    start();
    secrets.unanswered = QStringLiteral("no answer in time: search failed");
    for (int call = 0; call < 2; ++call) ASSERT_FALSE(testsupport::finish(rest->accessToken()).error);
    secrets.unanswered.clear();
    LogCapture log;

    powerOff.request();

    EXPECT_TRUE(log.lines().contains(stayLine.arg(AppDelegate::powerOffReason))) << log.text().toStdString();
    delegate.reset();
    start();
    const auto opened = testsupport::finish(rest->accessToken());
    EXPECT_FALSE(opened.error) << "the stored token was spent";
    EXPECT_EQ(presence.reasons, QStringList{QStringLiteral("unlock your Korvalith session")});
}

namespace {

class SignOutNothingRecords : public DelegateTest, public ::testing::WithParamInterface<bool> {};

}  // namespace

// Signed out while the keyring is locked and the agent's folder cannot be
// written (no marker for the next start): the person is told, the log says
// so, and the end holds in memory for the rest of the run. A keyring that
// answers before the stop deletes the session there; one that never does
// leaves the stop saying that the next start will not know.
TEST_P(SignOutNothingRecords, IsToldAndHeldUntilTheKeyringAnswers) {
    const bool answersBeforeTheStop = GetParam();
    storeCertificate();
    signIn(true);
    AppDelegate& agent = start();
    QAction* signOut = menuItem(agent.menuBarController(), "menu.signOut");
    ASSERT_NE(signOut, nullptr);
    testsupport::UnwritableFolder folder(CertificateManager::appSupportDir());
    if (!folder.why().empty()) GTEST_SKIP() << "no folder this test cannot write: " << folder.why();
    secrets.locked = true;
    const std::size_t notices = center.added.size();
    LogCapture log;

    signOut->trigger();

    EXPECT_TRUE(log.lines().contains(QStringLiteral(
        "ERROR Ștergerea sesiunii memorate a eșuat (cerere utilizator) și nu poate fi notată pentru pornirea următoare — "
        "o reiau la fiecare răspuns al depozitului de secrete")))
        << log.text().toStdString();
    ASSERT_TRUE(testsupport::spinUntil([&] { return center.added.size() == notices + 1; })) << "the person was not told";
    EXPECT_EQ(center.added.back().subtitle, QStringLiteral("Sign-out not saved for the next start"));
    EXPECT_TRUE(storedSessionItem());

    if (answersBeforeTheStop) secrets.locked = false;
    agent.applicationWillTerminate();

    EXPECT_FALSE(log.lines().contains(stayLine.arg(AppDelegate::quitReason))) << log.text().toStdString();
    const QString notRecordedAtTheStop = QStringLiteral(
        "ERROR Deconectarea nu a putut fi notată pentru pornirea următoare (închidere helper) — depozitul de secrete nu a "
        "șters sesiunea și dosarul agentului nu poate fi scris");
    EXPECT_EQ(log.lines().contains(notRecordedAtTheStop), !answersBeforeTheStop) << log.text().toStdString();
    EXPECT_EQ(storedSessionItem().has_value(), !answersBeforeTheStop);
    secrets.locked = false;
    EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Keyring, SignOutNothingRecords, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "AnswersBeforeTheStop" : "NeverAnswers"); });

// "Remember me" unchecked while the keyring is locked, and the agent stops
// before the keyring answers: the stop follows the person's choice and ends
// the session rather than stay signed in on the stored flag.
TEST_F(DelegateTest, AChoiceNotToStayThatTheKeyringHasNotTakenEndsTheSessionAtTheStop) {
    storeCertificate();
    signIn(true);
    AppDelegate& agent = start();
    QAction* rememberMe = menuItem(agent.menuBarController(), "menu.rememberMe");
    ASSERT_NE(rememberMe, nullptr);
    secrets.locked = true;
    rememberMe->trigger();
    LogCapture log;

    agent.applicationWillTerminate();

    EXPECT_FALSE(log.lines().contains(stayLine.arg(AppDelegate::quitReason))) << log.text().toStdString();
    EXPECT_TRUE(log.lines().contains(QStringLiteral("INFO Ștergere certificate (închidere helper): 1 certificat(e)")))
        << log.text().toStdString();
    EXPECT_TRUE(CertificateManager::allContainerNames().isEmpty());
    secrets.locked = false;
    EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
    EXPECT_FALSE(storedSessionItem()) << "not deleted at the keyring's first answer";
}
