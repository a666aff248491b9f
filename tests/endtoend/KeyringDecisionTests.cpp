// Two decisions that a keyring away at the wrong moment must not undo, with
// the real agent on the distribution's own session bus: a sign-out from the
// tray menu, and a refresh token the service rotated.
#include "tests/endtoend/World.h"
#include "tests/support/UnwritableFolder.h"

using namespace endtoend;

namespace {

const QString staysLine = QStringLiteral("[INFO] Rămâne conectat (logout / oprire sesiune) — păstrez sesiunea și certificatul");
const QString signOutRefusedLine =
    QStringLiteral("[ERROR] Ștergerea sesiunii memorate a eșuat (cerere utilizator) — următoarea pornire o reia");
// What the menu's sign-out may hold the tray at most: its keyring calls'
// budget, and room for a machine busy with other work.
constexpr auto signOutBound = 10s;

struct SignOutCase {
    const char* name;
    Away away;
    bool backBeforeTheStop;  // else only before the next start
};

void PrintTo(const SignOutCase& c, std::ostream* os) { *os << c.name; }

class SignOutWithTheKeyringAway : public EndToEnd, public ::testing::WithParamInterface<SignOutCase> {};

}  // namespace

// A user who stays signed in signs out from the tray while the keyring cannot
// delete the stored session. The tray is held a moment at most and no
// password is asked for; the stop (SIGTERM at log-out) never keeps the old
// session as "stay signed in", and the keyring's first answer, at the stop or
// at the next start, deletes it.
TEST_P(SignOutWithTheKeyringAway, NeverStaysSignedInAndIsDeletedOnceTheKeyringAnswers) {
    const SignOutCase& c = GetParam();
    ASSERT_EQ(world.start(true), QString());
    world.signInBeforehand(true);
    QProcess& agent = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    ASSERT_TRUE(world.trayIcon()) << "no icon in the tray";
    ASSERT_TRUE(sendAway(world, c.away));
    qsizetype linesBefore = world.logLines().size();

    // The keyring away, the menu shows no session: Sign out…, Language,
    // Start at login, Check for Updates…, Quit.
    ASSERT_TRUE(world.pickFromMenu(5)) << "no tray icon or no menu";
    QElapsedTimer signingOut;
    signingOut.start();

    EXPECT_TRUE(world.awaitLog(signOutRefusedLine, linesBefore, signOutBound))
        << "not signed out within " << signingOut.elapsed() << " ms\n" << world.log().toStdString();
    EXPECT_TRUE(world.desktop.windowsTitled(World::unlockPromptTitle).isEmpty()) << "the sign-out asked for the keyring's password";
    EXPECT_TRUE(spinUntil([&] { return world.storedCertificates().isEmpty(); })) << "the certificate stays";

    if (c.backBeforeTheStop) {
        ASSERT_EQ(bringBack(world, c.away), QString());
    }
    linesBefore = world.logLines().size();
    EXPECT_TRUE(stopsWithinTheBudget(world, agent)) << world.log().toStdString();
    EXPECT_FALSE(world.logLines().mid(linesBefore).contains(staysLine)) << world.log().toStdString();
    if (c.backBeforeTheStop) {
        EXPECT_EQ(world.storedSessionItem(), QStringLiteral("absent")) << "the stop did not delete it";
        EXPECT_FALSE(world.markerExists());
    } else {
        EXPECT_TRUE(world.markerExists()) << "the next start has nothing to finish";
        ASSERT_EQ(bringBack(world, c.away), QString());
        EXPECT_EQ(world.storedSessionItem(), QStringLiteral("present"));
        linesBefore = world.logLines().size();
        QProcess& next = world.startAgent();
        ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
        EXPECT_EQ(world.storedSessionItem(), QStringLiteral("absent")) << "the next start did not delete it";
        EXPECT_TRUE(stopsWithinTheBudget(world, next)) << world.log().toStdString();
    }
    EXPECT_EQ(world.storedSession(), QStringLiteral("none"));
}

INSTANTIATE_TEST_SUITE_P(Ways, SignOutWithTheKeyringAway,
                         ::testing::Values(SignOutCase{"KilledUntilTheStop", Away::killed, true},
                                           SignOutCase{"KilledUntilTheNextStart", Away::killed, false},
                                           SignOutCase{"SilentUntilTheStop", Away::silent, true},
                                           SignOutCase{"SilentUntilTheNextStart", Away::silent, false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

class RotationWithTheKeyringAway : public EndToEnd, public ::testing::WithParamInterface<AwayCase> {};

}  // namespace

// The service rotates refresh tokens and ends a token's whole family when a
// spent one comes back; its access tokens are never reused, so every call
// rotates. A user who stays signed in signs with the keyring away: the
// rotated tokens cannot be stored then. The keyring comes back, nothing more
// is signed, and the stop at log-out keeps the session: it stores the live
// token before it forgets the tokens in memory, so the next log-in signs.
TEST_P(RotationWithTheKeyringAway, TheLiveTokenIsStoredByTheStopAndTheNextLogInSigns) {
    const Away away = GetParam().away;
    world.serviceArguments = {QStringLiteral("--rotate-refresh-tokens"), QStringLiteral("--access-token-lifetime"),
                              QStringLiteral("45")};
    ASSERT_EQ(world.start(false), QString());
    ASSERT_EQ(world.addFingerprintReader(), QString());
    world.signInBeforehand(true);
    QProcess& agent = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    {
        SCOPED_TRACE("the keyring up");
        signWithPinAndSmsCode();
    }
    ASSERT_TRUE(sendAway(world, away));
    {
        SCOPED_TRACE("the keyring away");
        signWithPinAndSmsCode();
    }
    ASSERT_EQ(bringBack(world, away), QString());
    qsizetype linesBefore = world.logLines().size();

    EXPECT_TRUE(stopsWithinTheBudget(world, agent)) << world.log().toStdString();
    ASSERT_TRUE(world.logLines().mid(linesBefore).contains(staysLine)) << world.log().toStdString();

    linesBefore = world.logLines().size();
    QProcess& next = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
    {
        SCOPED_TRACE("the next log-in");
        signWithPinAndSmsCode();
    }
    EXPECT_TRUE(stopsWithinTheBudget(world, next)) << world.log().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ways, RotationWithTheKeyringAway, ::testing::ValuesIn(awayCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

const QString notRecordedLine = QStringLiteral(
    "[ERROR] Ștergerea sesiunii memorate a eșuat (cerere utilizator) și nu poate fi notată pentru pornirea următoare — "
    "o reiau la fiecare răspuns al depozitului de secrete");

class SignOutNoFolderTakes : public EndToEnd, public ::testing::WithParamInterface<AwayCase> {};

}  // namespace

// A user who stays signed in signs out while the keyring is away and the
// agent's folder cannot be written, so no marker tells the next start. The
// log says so; the end holds for the rest of the run: once the keyring is
// back, the stop at log-out deletes the session instead of staying signed in.
TEST_P(SignOutNoFolderTakes, HoldsForTheRunAndTheStopDeletesTheSession) {
    const Away away = GetParam().away;
    ASSERT_EQ(world.start(true), QString());
    world.signInBeforehand(true);
    QProcess& agent = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    ASSERT_TRUE(world.trayIcon()) << "no icon in the tray";
    testsupport::UnwritableFolder folder(world.home.file(QStringLiteral("data/Korvalith")));
    if (!folder.why().empty()) GTEST_SKIP() << "no folder this test cannot write: " << folder.why();
    ASSERT_TRUE(sendAway(world, away));
    qsizetype linesBefore = world.logLines().size();

    ASSERT_TRUE(world.pickFromMenu(5)) << "no tray icon or no menu";  // Sign out

    EXPECT_TRUE(world.awaitLog(notRecordedLine, linesBefore, signOutBound)) << world.log().toStdString();
    ASSERT_EQ(bringBack(world, away), QString());
    linesBefore = world.logLines().size();
    EXPECT_TRUE(stopsWithinTheBudget(world, agent)) << world.log().toStdString();
    EXPECT_FALSE(world.logLines().mid(linesBefore).contains(staysLine)) << world.log().toStdString();
    EXPECT_EQ(world.storedSessionItem(), QStringLiteral("absent")) << "the stop kept the session";
    folder.restore();
    EXPECT_EQ(world.storedSession(), QStringLiteral("none"));
}

INSTANTIATE_TEST_SUITE_P(Ways, SignOutNoFolderTakes,
                         ::testing::Values(AwayCase{"Killed", Away::killed}, AwayCase{"Silent", Away::silent}),
                         [](const auto& info) { return std::string(info.param.name); });
