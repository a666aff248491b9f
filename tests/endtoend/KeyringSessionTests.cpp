// The real agent and the keyring that holds its remembered session, on the
// distribution's own session bus: a keyring that is stopped comes back
// locked at the next call, as on a desktop. A user who stays signed in signs
// while the keyring is away, with the session the agent holds; and a keyring
// daemon replaced while the agent runs answers the agent's next decision.
#include "tests/endtoend/World.h"

using namespace endtoend;

namespace {

class StayingUserWithTheKeyringAway : public EndToEnd, public ::testing::WithParamInterface<AwayCase> {};

}  // namespace

// A user who stays signed in and signed a moment before: with the keyring
// away the next signature goes through all the same, with the session the
// agent holds, and so does the one after the keyring is back. The stored
// session is as it was.
TEST_P(StayingUserWithTheKeyringAway, SignsWithTheSessionTheAgentHolds) {
    const Away away = GetParam().away;
    ASSERT_EQ(world.start(false), QString());
    world.signInBeforehand(false);
    world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    {
        SCOPED_TRACE("signed a moment before");
        signWithPinAndSmsCode();
    }
    // Stays signed in from here on; the first signature opened the session
    // without a presence check, which this desktop has no reader for.
    world.rememberMe();
    const QString session = world.storedSession();
    ASSERT_EQ(session, QStringLiteral("ana.popescu@example.test cred-ana-1 1"));

    ASSERT_TRUE(sendAway(world, away));
    {
        SCOPED_TRACE("the keyring away");
        signWithPinAndSmsCode();
    }
    EXPECT_TRUE(world.desktop.windowsTitled(World::unlockPromptTitle).isEmpty()) << "the panel asked for the keyring's password";

    ASSERT_EQ(bringBack(world, away), QString());
    {
        SCOPED_TRACE("the keyring back");
        signWithPinAndSmsCode();
    }
    EXPECT_EQ(world.storedSession(), session);
    EXPECT_EQ(world.logLines().filter(QStringLiteral("Semnare reușită")).size(), 3) << world.log().toStdString();
}

// A user who stays signed in, whose agent read the session at its start and
// holds no tokens yet, signs with the keyring away: after the PIN the panel
// says the keyring is unavailable and nothing goes to the service; the log
// names the keyring and no request. Once the keyring is back the same panel
// signs, the fingerprint unlocking the session.
TEST_P(StayingUserWithTheKeyringAway, WithNothingInMemoryThePanelNamesTheKeyringAndSendsNothing) {
    const Away away = GetParam().away;
    ASSERT_EQ(world.start(false), QString());
    ASSERT_EQ(world.addFingerprintReader(), QString());
    world.signInBeforehand(true);
    world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    ASSERT_TRUE(sendAway(world, away));
    const qsizetype linesBefore = world.logLines().size();

    const QString keyringLine = QStringLiteral("[ERROR] Sesiunea memorată nu poate fi citită — depozitul de secrete nu răspunde (");
    const auto keyringLines = [&] {
        const QStringList lines = world.logLines().mid(linesBefore);
        return std::count_if(lines.begin(), lines.end(), [&](const QString& line) { return line.startsWith(keyringLine); });
    };

    QProcess& application = world.startSigning();
    const QString panel = world.awaitPanel();
    ASSERT_FALSE(panel.isEmpty()) << world.log().toStdString();
    // The panel asks for the credential's requirements as it shows, and meets the keyring first.
    ASSERT_TRUE(spinUntil([&] { return keyringLines() == 1; }, 30s)) << world.log().toStdString();
    world.desktop.typeInto(panel, pin);
    world.desktop.keys({QStringLiteral("Return")});
    ASSERT_TRUE(spinUntil([&] { return keyringLines() == 2; }, 30s)) << world.log().toStdString();
    EXPECT_TRUE(world.logLines().mid(linesBefore).filter(QStringLiteral("REST")).isEmpty()) << world.log().toStdString();
    EXPECT_TRUE(world.desktop.windowsTitled(World::unlockPromptTitle).isEmpty()) << "the panel asked for the keyring's password";

    ASSERT_EQ(bringBack(world, away), QString());
    world.desktop.activate(panel);
    world.desktop.keys({QStringLiteral("Return")});  // Sign again: the service sends the code
    const QString code = world.awaitSmsCode();
    ASSERT_FALSE(code.isEmpty()) << world.log().toStdString();
    // The panel at its code step: the agent has the service's answer.
    ASSERT_TRUE(spinUntil([&] {
        return !world.logLines().mid(linesBefore).filter(QStringLiteral("REST /v2/credentials/getChallenge → HTTP 200")).isEmpty();
    })) << world.log().toStdString();
    world.desktop.typeInto(panel, code);
    world.desktop.keys({QStringLiteral("Return")});
    ASSERT_TRUE(application.waitForFinished(60000)) << world.log().toStdString();
    EXPECT_EQ(application.exitCode(), 0) << world.log().toStdString();
    EXPECT_EQ(world.verifySignature().exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, StayingUserWithTheKeyringAway, ::testing::ValuesIn(awayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// After a crash the start reads the session, which connects the agent to the
// keyring daemon of that moment. That daemon is then replaced by another,
// unlocked: the stop asks the one that took over, decides, and removes the
// marker, instead of leaving the session undecided.
TEST_F(EndToEnd, AKeyringReplacedWhileTheAgentRunsAnswersTheStop) {
    ASSERT_EQ(world.start(false), QString());
    ASSERT_NO_FATAL_FAILURE(crashAfterSigningIn(true));
    qsizetype linesBefore = world.logLines().size();
    QProcess& agent = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
    const World::Kept before = world.kept();
    ASSERT_EQ(before.certificates.size(), 1);

    ASSERT_TRUE(world.stopKeyring());
    ASSERT_EQ(world.startKeyringAgain(), QString());
    linesBefore = world.logLines().size();
    ::kill(pid_t(agent.processId()), SIGTERM);

    ASSERT_TRUE(world.awaitAgentEnd()) << world.log().toStdString();
    EXPECT_EQ(agent.exitCode(), 0);
    const QStringList after = world.logLines().mid(linesBefore);
    EXPECT_TRUE(after.filter(QStringLiteral("Sesiune nedecisă")).isEmpty()) << world.log().toStdString();
    EXPECT_TRUE(after.contains(
        QStringLiteral("[INFO] Rămâne conectat (logout / oprire sesiune) — păstrez sesiunea și certificatul")))
        << world.log().toStdString();
    EXPECT_FALSE(world.markerExists());
    EXPECT_TRUE(world.kept() == before) << "the certificates or the token changed";
    EXPECT_EQ(world.storedSession(), QStringLiteral("ana.popescu@example.test cred-ana-1 1"));
}

namespace {

// What comes while the sign-in's saves wait on a keyring that does not answer.
enum class WhileTheSaveWaits { trayMenu, stop };
void PrintTo(WhileTheSaveWaits w, std::ostream* os) { *os << (w == WhileTheSaveWaits::stop ? "AStop" : "TheTrayMenu"); }

class SignInWithTheKeyringSilent : public EndToEnd, public ::testing::WithParamInterface<WhileTheSaveWaits> {};

}  // namespace

// A sign-in in the browser while the keyring does not answer (SIGSTOP): while
// the sign-in's saves wait on the keyring the tray menu opens, and a stop
// (SIGTERM, the unit's time-out) ends the agent. The session the agent could
// not store is held, and it reaches the keyring once the keyring goes on and
// the agent next reads the session.
TEST_P(SignInWithTheKeyringSilent, HoldsNothingUpAndTheSessionReachesTheKeyringLater) {
    ASSERT_EQ(world.start(true), QString());
    world.holdBrowser();
    QProcess& agent = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    ASSERT_TRUE(world.pickFromMenu(5)) << "no tray icon or no menu";  // Sign in…
    const QUrl page = world.awaitOpenedPage();
    ASSERT_TRUE(page.isValid()) << world.log().toStdString();
    ASSERT_TRUE(world.bus().pauseKeyring());

    world.openInBrowser(page);
    // The certificate is written just before the session is.
    ASSERT_TRUE(spinUntil([&] { return !world.storedCertificates().isEmpty(); }, 90s))
        << world.log().toStdString() << readAll(world.home.file(QStringLiteral("chromium.log"))).toStdString();
    if (GetParam() == WhileTheSaveWaits::stop) {
        ::kill(pid_t(agent.processId()), SIGTERM);
        ASSERT_TRUE(agent.waitForFinished(12000)) << world.log().toStdString();
        EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(agent.exitCode(), 0);
        EXPECT_EQ(world.logLines().filter(QStringLiteral("Sesiune nedecisă")).size(), 1) << world.log().toStdString();
        ASSERT_TRUE(world.bus().resumeKeyring());
        return;
    }
    const QString held = QStringLiteral("[ERROR] Sesiunea nu a ajuns în depozitul de secrete (");
    ASSERT_TRUE(spinUntil([&] { return !world.logLines().filter(held).isEmpty(); }, 30s)) << world.log().toStdString();
    // The sign-in's later saves wait on the keyring meanwhile; the menu opens.
    const std::optional<QRect> icon = world.trayIcon();
    ASSERT_TRUE(icon);
    const QStringList before = world.visibleAgentWindows();
    world.desktop.click(icon->center(), 1);
    EXPECT_TRUE(spinUntil([&] { return world.visibleAgentWindows().size() > before.size(); }))
        << "the tray does not answer";
    world.desktop.keys({QStringLiteral("Escape")});
    ASSERT_TRUE(spinUntil([&] { return world.visibleAgentWindows().size() == before.size(); }));
    ASSERT_TRUE(spinUntil([&] { return !world.logLines().filter(QStringLiteral("Certificat activ")).isEmpty(); }, 60s));
    ASSERT_TRUE(spinUntil([&] {
        return world.pkcs11Tool({QStringLiteral("-O")}).output.contains(QStringLiteral("label:      ") + label);
    }, 60s)) << "not published";

    ASSERT_TRUE(world.bus().resumeKeyring());
    // The menu reads the session: the keyring's first answer takes the held one.
    world.desktop.click(icon->center(), 1);
    ASSERT_TRUE(spinUntil([&] { return world.visibleAgentWindows().size() > before.size(); }));
    world.desktop.keys({QStringLiteral("Escape")});
    EXPECT_TRUE(spinUntil([&] { return world.storedSession() == QStringLiteral("ana.popescu@example.test cred-ana-1 0"); }, 30s))
        << world.storedSession().toStdString() << '\n' << world.log().toStdString();

    ::kill(pid_t(agent.processId()), SIGTERM);
    ASSERT_TRUE(world.awaitAgentEnd()) << world.log().toStdString();
    EXPECT_EQ(agent.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(While, SignInWithTheKeyringSilent,
                         ::testing::Values(WhileTheSaveWaits::trayMenu, WhileTheSaveWaits::stop),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });
