// The whole agent from outside, as a person and an application meet it: the
// real program in a fresh home, on a private X display with a window manager
// and a tray, with a session bus and an unlocked keyring of its own, against
// the fake signing service running as a program. An application signs with
// pkcs11-tool through the built module; the PIN and the SMS code are typed
// into the real panel with xdotool; OpenSSL checks the signature.
#include "tests/endtoend/World.h"

using namespace endtoend;

// Road 1: an application signs with the remembered session's certificate; a
// cancel in the panel reaches it as CKR_FUNCTION_CANCELED; an application that
// is killed while the panel waits closes the panel, which says why.
TEST_F(EndToEnd, AnApplicationSignsThroughThePanelAndCancelsAndGivesUp) {
    ASSERT_EQ(world.start(true), QString());
    world.signInBeforehand(false);
    QProcess& agent = world.startSocketActivatedAgent();
    ASSERT_EQ(agent.state(), QProcess::Running);
    EXPECT_FALSE(world.log().contains(QStringLiteral("KorvalithHelper pornit"))) << "the agent starts with the first request";

    {
        SCOPED_TRACE("signed");
        signWithPinAndSmsCode();
        EXPECT_TRUE(world.logLines().contains(QStringLiteral("[INFO] Semnare reușită: 256 bytes"))) << world.log().toStdString();
    }
    {
        SCOPED_TRACE("cancelled in the panel");
        QProcess& application = world.startSigning();
        // pkcs11-tool asks once more, in several parts, when the one-part
        // signature fails: the person cancels both.
        for (int request = 1; request <= 2; ++request) {
            const QString panel = world.awaitPanel();
            ASSERT_FALSE(panel.isEmpty()) << "request " << request;
            world.desktop.activate(panel);
            world.desktop.keys({QStringLiteral("Escape")});
            ASSERT_TRUE(spinUntil([&] {
                return world.logLines().count(QStringLiteral("[INFO] Semnare anulată de utilizator")) == request;
            })) << "request " << request;
        }
        ASSERT_TRUE(application.waitForFinished(60000)) << world.log().toStdString();
        EXPECT_NE(application.exitCode(), 0);
        EXPECT_TRUE(application.readAll().contains("CKR_FUNCTION_CANCELED"));
        EXPECT_EQ(world.logLines().count(QStringLiteral("[INFO] Semnare anulată de utilizator")), 2);
    }
    {
        SCOPED_TRACE("the application killed while the panel waits");
        QProcess& application = world.startSigning();
        const QString panel = world.awaitPanel();
        ASSERT_FALSE(panel.isEmpty());
        application.kill();
        application.waitForFinished(10000);
        EXPECT_TRUE(world.desktop.awaitHidden(panel)) << "the panel stays";
        EXPECT_TRUE(world.awaitLog(QStringLiteral("[ERROR] XPC: extensia a renunțat la cererea de semnare — închid panoul")));
        EXPECT_TRUE(world.awaitLog(QStringLiteral("[INFO] Semnare anulată — aplicația solicitantă nu mai așteaptă")));
        // What is left under the panel's title is the message saying why.
        QStringList shown;
        EXPECT_TRUE(spinUntil([&] {
            shown = world.desktop.windowsTitled(panelTitle);
            return shown.size() == 1 && shown.first() != panel;
        })) << shown.join(u' ').toStdString();
    }

    // The socket belongs to its owner (here the activator, at log-in the
    // service manager): a stop leaves it where it is.
    ::kill(pid_t(agent.processId()), SIGTERM);
    ASSERT_TRUE(world.awaitAgentEnd());
    EXPECT_EQ(agent.exitCode(), 0);
    EXPECT_TRUE(QFile::exists(world.socketPath()));
}

// Road 2: a first run. Sign in from the tray menu in the browser, and sign
// with the certificate that brings.
TEST_F(EndToEnd, AFirstRunSignsInFromTheTrayMenuAndThenSigns) {
    ASSERT_EQ(world.start(true), QString());
    world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    EXPECT_TRUE(world.storedCertificates().isEmpty());

    // Signed out the menu ends: Sign in…, Language, Start at login, Check for Updates…, Quit.
    ASSERT_TRUE(world.pickFromMenu(5)) << "no tray icon or no menu";

    ASSERT_TRUE(spinUntil([&] { return !world.storedCertificates().isEmpty(); }, 90s))
        << world.log().toStdString() << readAll(world.home.file(QStringLiteral("chromium.log"))).toStdString();
    EXPECT_EQ(world.storedCertificates(), QStringList{label + QStringLiteral(".cer")});
    EXPECT_TRUE(spinUntil([&] {
        return world.pkcs11Tool({QStringLiteral("-O")}).output.contains(QStringLiteral("label:      ") + label);
    })) << "not published";
    EXPECT_EQ(world.storedSession(), QStringLiteral("ana.popescu@example.test cred-ana-1 0"));

    signWithPinAndSmsCode();
}

// Another local user finds no port of the agent to connect to but the
// sign-in's own listener on the loopback interface, and that one only while a
// sign-in waits for the browser: the agent's calls to the service listen on
// nothing, before a sign-in, after it, and after a signature.
TEST_F(EndToEnd, TheAgentListensOnTcpOnlyWhileASignInWaits) {
    ASSERT_EQ(world.start(true), QString());
    world.holdBrowser();
    world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    EXPECT_TRUE(world.agentListeningTcp().isEmpty());

    ASSERT_TRUE(world.pickFromMenu(5)) << "no tray icon or no menu";  // Sign in…
    const QUrl page = world.awaitOpenedPage();
    ASSERT_TRUE(page.isValid()) << world.log().toStdString();
    const QUrl redirect(QUrlQuery(page).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    const auto waiting = world.agentListeningTcp();
    ASSERT_FALSE(waiting.isEmpty()) << "the sign-in does not listen";
    for (const auto& socket : waiting) {
        EXPECT_TRUE(socket.address.isLoopback()) << socket.address.toString().toStdString();
        EXPECT_EQ(socket.port, redirect.port());
    }

    world.openInBrowser(page);
    ASSERT_TRUE(spinUntil([&] { return !world.storedCertificates().isEmpty(); }, 90s))
        << world.log().toStdString() << readAll(world.home.file(QStringLiteral("chromium.log"))).toStdString();
    EXPECT_TRUE(spinUntil([&] { return world.agentListeningTcp().isEmpty(); }));
    ASSERT_TRUE(spinUntil([&] {
        return world.pkcs11Tool({QStringLiteral("-O")}).output.contains(QStringLiteral("label:      ") + label);
    })) << "not published";
    signWithPinAndSmsCode();
    const auto after = world.agentListeningTcp();
    EXPECT_TRUE(after.isEmpty()) << after.first().address.toString().toStdString() << ':' << after.first().port;
}

// Quit without stay-signed-in: the certificate, the token and the session go.
TEST_F(EndToEnd, QuitFromTheMenuEndsTheSession) {
    ASSERT_EQ(world.start(true), QString());
    world.signInBeforehand(false);
    QProcess& agent = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    ASSERT_TRUE(world.pkcs11Tool({QStringLiteral("-L")}).output.contains(QStringLiteral("token label        : korvalith")));

    ASSERT_TRUE(world.pickFromMenu(1)) << "no tray icon or no menu";

    ASSERT_TRUE(world.awaitAgentEnd()) << world.log().toStdString();
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    const QStringList lines = world.logLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO] Ștergere certificate (închidere helper): 1 certificat(e)"))) << world.log().toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("[INFO] KorvalithHelper oprit"));
    EXPECT_TRUE(world.storedCertificates().isEmpty());
    EXPECT_FALSE(world.pkcs11Tool({QStringLiteral("-L")}).output.contains(QStringLiteral("korvalith"))) << "the token stays";
    EXPECT_EQ(world.storedSession(), QStringLiteral("none"));
    EXPECT_FALSE(world.markerExists());
    EXPECT_FALSE(QFile::exists(world.socketPath())) << "the agent's own socket stays behind";
}

// A crash leaves the marker; the next start ends the session the crash left
// undecided, whole: the certificates, the token and the stored session.
TEST_F(EndToEnd, AfterAKillTheNextStartCleansUp) {
    ASSERT_EQ(world.start(false), QString());
    ASSERT_NO_FATAL_FAILURE(crashAfterSigningIn(false));
    ASSERT_TRUE(world.markerExists());
    ASSERT_FALSE(world.storedCertificates().isEmpty());
    const qsizetype linesBefore = world.logLines().size();

    world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();

    EXPECT_TRUE(world.logLines().mid(linesBefore).contains(uncleanLine));
    EXPECT_TRUE(world.storedCertificates().isEmpty());
    EXPECT_FALSE(world.pkcs11Tool({QStringLiteral("-O")}).output.contains(label)) << "still published";
    EXPECT_EQ(world.storedSession(), QStringLiteral("none")) << "a refresh token outlived the sign-out";
    EXPECT_TRUE(world.markerExists()) << "the new run's marker";
}

// Log-out: SIGTERM ends the session the power-off way, then the agent quits.
TEST_F(EndToEnd, SigtermEndsTheSessionThenQuits) {
    ASSERT_EQ(world.start(false), QString());
    world.signInBeforehand(false);
    QProcess& agent = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    ASSERT_TRUE(QFile::exists(world.socketPath()));
    const qsizetype linesBefore = world.logLines().size();

    ::kill(pid_t(agent.processId()), SIGTERM);

    ASSERT_TRUE(world.awaitAgentEnd());
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    // The session's end once (the quit after it finds nothing left), then the quit.
    const QStringList after = world.logLines().mid(linesBefore);
    EXPECT_EQ(after.mid(after.size() - 4),
              (QStringList{QStringLiteral("[INFO] Ștergere certificate (logout / oprire sesiune): 1 certificat(e)"),
                           QStringLiteral("[INFO] Removed token configuration 'korvalith'."),
                           QStringLiteral("[INFO] XPC: listener oprit"), QStringLiteral("[INFO] KorvalithHelper oprit")}))
        << world.log().toStdString();
    EXPECT_EQ(after.filter(QStringLiteral("Ștergere certificate")).size(), 1);
    EXPECT_TRUE(world.storedCertificates().isEmpty());
    EXPECT_FALSE(world.markerExists());
    EXPECT_FALSE(QFile::exists(world.socketPath()));
}

// --- the edges of the desktop session -------------------------------------------

namespace {

struct KeyringCase {
    const char* name;
    Moment when;
    bool staySignedIn;
};

void PrintTo(const KeyringCase& c, std::ostream* os) { *os << c.name; }

class KeyringGone : public EndToEnd, public ::testing::WithParamInterface<KeyringCase> {};

class DisplayGone : public EndToEnd, public ::testing::WithParamInterface<bool> {};

}  // namespace

// The keyring ends before the agent's end of session, or before the start
// that follows a crash: whether the user stays signed in is not known, so the
// certificates, the token and the marker stay as they were. The first start
// after the keyring is back decides as the user chose.
TEST_P(KeyringGone, NothingIsDeletedOnAGuessAndTheNextStartDecides) {
    const KeyringCase& c = GetParam();
    // Without activation the bus does not start a new keyring for the agent.
    ASSERT_EQ(world.start(c.when == Moment::quit, testsupport::PrivateSessionBus::Activation::none), QString());
    world.signInBeforehand(c.staySignedIn);
    QProcess* agent = &world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    const World::Kept before = world.kept();
    ASSERT_EQ(before.certificates.size(), 1);
    ASSERT_FALSE(before.token.isEmpty());
    qsizetype linesBefore = world.logLines().size();

    switch (c.when) {
    case Moment::quit:
        ASSERT_TRUE(world.stopKeyring());
        ASSERT_TRUE(world.pickFromMenu(1)) << "no tray icon or no menu";
        break;
    case Moment::powerOff:
        ASSERT_TRUE(world.stopKeyring());
        ::kill(pid_t(agent->processId()), SIGTERM);
        break;
    case Moment::startAfterACrash:
        world.killAgent();
        ASSERT_TRUE(world.stopKeyring());
        linesBefore = world.logLines().size();
        agent = &world.startAgent();
        ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
        break;
    }
    if (c.when != Moment::startAfterACrash) {
        ASSERT_TRUE(world.awaitAgentEnd()) << world.log().toStdString();
        EXPECT_EQ(agent->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(agent->exitCode(), 0);
    }

    const QStringList after = world.logLines().mid(linesBefore);
    const QString undecided = undecidedLine(c.when);
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const QString& line) { return line.startsWith(undecided); }))
        << world.log().toStdString();
    expectNothingDeletedOnAGuess(after, before);

    world.killAgent();
    ASSERT_EQ(world.startKeyringAgain(), QString());
    linesBefore = world.logLines().size();
    world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();

    EXPECT_EQ(world.logLines().mid(linesBefore).contains(uncleanLine), !c.staySignedIn) << world.log().toStdString();
    EXPECT_EQ(world.storedCertificates().size(), c.staySignedIn ? 1 : 0);
    EXPECT_EQ(world.pkcs11Tool({QStringLiteral("-O")}).output.contains(label), c.staySignedIn);
    EXPECT_EQ(world.storedSession(), c.staySignedIn ? QStringLiteral("ana.popescu@example.test cred-ana-1 1") : QStringLiteral("none"));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KeyringGone,
    ::testing::Values(KeyringCase{"BeforeQuitSignedIn", Moment::quit, false},
                      KeyringCase{"BeforeQuitStaysSignedIn", Moment::quit, true},
                      KeyringCase{"BeforePowerOffSignedIn", Moment::powerOff, false},
                      KeyringCase{"BeforePowerOffStaysSignedIn", Moment::powerOff, true},
                      KeyringCase{"BeforeTheStartAfterACrashSignedIn", Moment::startAfterACrash, false},
                      KeyringCase{"BeforeTheStartAfterACrashStaysSignedIn", Moment::startAfterACrash, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The X server ends under the agent before any stop reaches it, as at a
// log-out: the session ends as at quit, and the agent with success.
TEST_P(DisplayGone, TheSessionEndsAsAtQuitAndTheAgentWithSuccess) {
    const bool staySignedIn = GetParam();
    ASSERT_EQ(world.start(false), QString());
    world.signInBeforehand(staySignedIn);
    QProcess& agent = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    const World::Kept before = world.kept();
    const qsizetype linesBefore = world.logLines().size();

    ASSERT_TRUE(world.desktop.stopServer());

    ASSERT_TRUE(world.awaitAgentEnd()) << world.log().toStdString();
    expectTheSessionEndedAsAtQuit(agent, world.logLines().mid(linesBefore), staySignedIn, before);
}

INSTANTIATE_TEST_SUITE_P(StaySignedIn, DisplayGone, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Staying" : "NotStaying"); });

// --- a keyring that comes back locked -----------------------------------------------

namespace {

struct LockedCase {
    const char* name;
    Moment when;
    bool killed;  // killed and started again by the bus; else started again without its password
    bool staySignedIn;
    // At the start after a crash the keyring asks for its password: the
    // person types it, or dismisses the prompt.
    bool passwordAtThePrompt;
};

void PrintTo(const LockedCase& c, std::ostream* os) { *os << c.name; }

class KeyringLocked : public EndToEnd, public ::testing::WithParamInterface<LockedCase> {};

// A stop that ends sooner than the unit's stop time-out (15 s): the session's
// end holds it 3 s at most, where one unanswered D-Bus call alone takes 25 s.
constexpr auto stopDeadline = 12s;

}  // namespace

// On a desktop's own session bus the keyring that went comes back locked.
// A stop never prompts for it and deletes nothing on a guess: the
// certificates, the token and the stored session stay as they were, and so
// does the marker. Once the keyring is unlocked, the next start decides as
// the user chose. A start may ask for the keyring's password, once.
TEST_P(KeyringLocked, NothingIsDeletedOnAGuessAndTheUnlockedKeyringDecides) {
    const LockedCase& c = GetParam();
    ASSERT_EQ(world.start(c.when == Moment::quit), QString());
    world.signInBeforehand(c.staySignedIn);
    const QString session = QStringLiteral("ana.popescu@example.test cred-ana-1 %1").arg(c.staySignedIn ? 1 : 0);
    QProcess* agent = &world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    const World::Kept before = world.kept();
    ASSERT_EQ(before.certificates.size(), 1);
    ASSERT_FALSE(before.token.isEmpty());
    qsizetype linesBefore = world.logLines().size();

    switch (c.when) {
    case Moment::quit:
        ASSERT_TRUE(world.lockKeyring(c.killed));
        ASSERT_TRUE(world.pickFromMenu(1)) << "no tray icon or no menu";
        break;
    case Moment::powerOff:
        ASSERT_TRUE(world.lockKeyring(c.killed));
        ::kill(pid_t(agent->processId()), SIGTERM);
        break;
    case Moment::startAfterACrash:
        world.killAgent();
        ASSERT_TRUE(world.lockKeyring(c.killed));
        linesBefore = world.logLines().size();
        agent = &world.startAgent();
        if (c.passwordAtThePrompt) {
            const QString prompt = world.awaitUnlockPrompt();
            ASSERT_FALSE(prompt.isEmpty()) << "the keyring did not ask for its password";
            world.desktop.typeInto(prompt, QString::fromLatin1(testsupport::PrivateSessionBus::password));
            world.desktop.keys({QStringLiteral("Return")});
        } else {
            ASSERT_TRUE(world.dismissUnlockPrompt()) << "the keyring did not ask for its password";
        }
        ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
        EXPECT_TRUE(world.desktop.windowsTitled(World::unlockPromptTitle).isEmpty()) << "the start asked more than once";
        break;
    }
    if (c.when != Moment::startAfterACrash) {
        ASSERT_TRUE(agent->waitForFinished(int(std::chrono::milliseconds(stopDeadline).count()))) << world.log().toStdString();
        EXPECT_EQ(agent->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(agent->exitCode(), 0);
        EXPECT_TRUE(world.desktop.windowsTitled(World::unlockPromptTitle).isEmpty()) << "the stop asked for the password";
    }

    QStringList after = world.logLines().mid(linesBefore);
    const bool decidedAtTheStart = c.when == Moment::startAfterACrash && c.passwordAtThePrompt;
    if (!decidedAtTheStart) {
        const QString undecided = undecidedLine(c.when);
        EXPECT_EQ(std::count_if(after.begin(), after.end(), [&](const QString& line) { return line.startsWith(undecided); }), 1)
            << world.log().toStdString();
        expectNothingDeletedOnAGuess(after, before);

        world.killAgent();
        ASSERT_EQ(world.bus().unlockLoginKeyring(), QString());
        EXPECT_EQ(world.storedSession(), session) << "the stored session changed";
        linesBefore = world.logLines().size();
        world.startAgent();
        ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
        after = world.logLines().mid(linesBefore);
    }

    EXPECT_EQ(after.contains(uncleanLine), !c.staySignedIn) << world.log().toStdString();
    EXPECT_EQ(world.storedCertificates().size(), c.staySignedIn ? 1 : 0);
    if (c.staySignedIn) {
        EXPECT_TRUE(world.kept() == before) << "the certificates or the token changed";
    }
    EXPECT_EQ(world.pkcs11Tool({QStringLiteral("-O")}).output.contains(label), c.staySignedIn);
    EXPECT_EQ(world.storedSession(), c.staySignedIn ? session : QStringLiteral("none"));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KeyringLocked,
    ::testing::Values(LockedCase{"QuitKilledSignedIn", Moment::quit, true, false, false},
                      LockedCase{"QuitWithoutPasswordStaysSignedIn", Moment::quit, false, true, false},
                      LockedCase{"PowerOffKilledStaysSignedIn", Moment::powerOff, true, true, false},
                      LockedCase{"PowerOffWithoutPasswordSignedIn", Moment::powerOff, false, false, false},
                      LockedCase{"StartAfterACrashKilledSignedInPromptDismissed", Moment::startAfterACrash, true, false,
                                 false},
                      LockedCase{"StartAfterACrashWithoutPasswordStaysSignedInPasswordTyped", Moment::startAfterACrash,
                                 false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A keyring that stops answering (SIGSTOP) before a log-out: the whole stop
// ends within the unit's time-out, with one line for the session's end, and
// nothing the session holds is deleted.
TEST_F(EndToEnd, AKeyringThatStopsAnsweringHoldsTheStopOnlyForItsBudget) {
    ASSERT_EQ(world.start(false), QString());
    world.signInBeforehand(false);
    QProcess& agent = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    const World::Kept before = world.kept();
    ASSERT_TRUE(world.bus().pauseKeyring());
    const qsizetype linesBefore = world.logLines().size();

    ::kill(pid_t(agent.processId()), SIGTERM);

    ASSERT_TRUE(agent.waitForFinished(int(std::chrono::milliseconds(stopDeadline).count()))) << world.log().toStdString();
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    const QStringList after = world.logLines().mid(linesBefore);
    // The reason names the step the budget ran out in: the search, or the
    // connection when the agent had none to the keyring yet.
    const QStringList undecided = after.filter(QStringLiteral("Sesiune nedecisă"));
    ASSERT_EQ(undecided.size(), 1) << world.log().toStdString();
    const QString opening = undecidedLine(Moment::powerOff);
    const QString closing = QStringLiteral("); păstrez sesiunea și certificatul");
    const QString& line = undecided.first();
    ASSERT_TRUE(line.startsWith(opening) && line.endsWith(closing)) << line.toStdString();
    const QString reason = line.mid(opening.size(), line.size() - opening.size() - closing.size());
    EXPECT_TRUE(reason.startsWith(QStringLiteral("no answer in time"))) << reason.toStdString();
    EXPECT_EQ(after.mid(after.size() - 2),
              (QStringList{QStringLiteral("[INFO] XPC: listener oprit"), QStringLiteral("[INFO] KorvalithHelper oprit")}))
        << world.log().toStdString();
    EXPECT_TRUE(world.kept() == before) << "the certificates or the token changed";
    EXPECT_TRUE(world.markerExists());
    ASSERT_TRUE(world.bus().resumeKeyring());
    EXPECT_EQ(world.storedSession(), QStringLiteral("ana.popescu@example.test cred-ana-1 0"));
}

// --- every stop ends the agent ------------------------------------------------------

// Log-out with the welcome window open and the icon in a tray: an X event comes
// just before the stop, as the desktop's own do. Every stop ends the agent.
TEST_F(EndToEnd, SigtermEndsTheAgentWithTheWelcomeWindowOpenEveryTime) {
    ASSERT_EQ(world.start(true), QString());
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        const qsizetype linesBefore = world.logLines().size();
        QProcess& agent = world.startAgent();
        ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
        const QString welcome = world.welcomeWindow();
        ASSERT_FALSE(welcome.isEmpty()) << "no welcome window";
        ASSERT_TRUE(world.trayIcon()) << "no icon in the tray";
        const auto shown = world.desktop.viewableGeometry(welcome);
        ASSERT_TRUE(shown);
        world.desktop.movePointer(shown->center());

        EXPECT_TRUE(stopsWithinTheBudget(world, agent)) << world.log().toStdString();
        world.killAgent();
        if (HasFailure()) break;
    }
}

// Log-out while the signature panel waits for its PIN and "Check for
// Updates…" waits on a feed server that never answers: the stop ends the
// agent every time, and the application learns that its request ended.
TEST_F(EndToEnd, SigtermEndsTheAgentWithThePanelOpenAndAnUpdateCheckOut) {
    QTcpServer silentFeed;  // takes connections and never answers
    ASSERT_TRUE(silentFeed.listen(QHostAddress::LocalHost));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    // The checks' connections that have come since the last call, now held.
    const auto newChecks = [&] {
        qsizetype taken = 0;
        while (QTcpSocket* connection = silentFeed.nextPendingConnection()) {
            held.emplace_back(connection);
            ++taken;
        }
        return taken;
    };
    ASSERT_EQ(world.start(true), QString());
    world.useUpdateFeed(QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(silentFeed.serverPort())));
    world.signInBeforehand(true);  // the certificate stays for the next round
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const qsizetype linesBefore = world.logLines().size();
        QProcess& agent = world.startAgent();
        ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
        QProcess& application = world.startSigning();
        ASSERT_FALSE(world.awaitPanel().isEmpty()) << world.log().toStdString();
        // The hourly check made at the start holds a connection of its own.
        ASSERT_TRUE(spinUntil([&] { return newChecks() > 0; })) << "no hourly check";
        ASSERT_TRUE(world.pickFromMenu(2)) << "no tray icon or no menu";
        ASSERT_TRUE(spinUntil([&] { return newChecks() > 0; })) << "no update check";

        EXPECT_TRUE(stopsWithinTheBudget(world, agent)) << world.log().toStdString();
        EXPECT_TRUE(world.logLines().mid(linesBefore).contains(
            QStringLiteral("[INFO] Semnare anulată — sesiunea se încheie (logout / oprire sesiune)")))
            << world.log().toStdString();
        EXPECT_TRUE(application.waitForFinished(10000)) << "the application still waits";
        application.kill();
        application.waitForFinished(10000);
        world.killAgent();
        newChecks();
        held.clear();
        if (HasFailure()) break;
    }
}

// An application gives up while the panel waits, and the stop comes while the
// alert that says so is on screen, one to three seconds later, beside the
// welcome window and the icon in the tray.
TEST_F(EndToEnd, SigtermEndsTheAgentWhileTheAbandonedAlertShows) {
    ASSERT_EQ(world.start(true), QString());
    world.signInBeforehand(true);  // the certificate stays for the next round
    world.showWelcomeAgain();
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        const qsizetype linesBefore = world.logLines().size();
        QProcess& agent = world.startAgent();
        ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
        ASSERT_FALSE(world.welcomeWindow().isEmpty()) << "no welcome window";
        ASSERT_TRUE(world.trayIcon()) << "no icon in the tray";
        QProcess& application = world.startSigning();
        const QString panel = world.awaitPanel();
        ASSERT_FALSE(panel.isEmpty()) << world.log().toStdString();
        application.kill();
        application.waitForFinished(10000);
        QStringList shown;
        ASSERT_TRUE(spinUntil([&] {
            shown = world.desktop.windowsTitled(panelTitle);
            return shown.size() == 1 && shown.first() != panel;
        })) << "no alert";
        QThread::msleep(1000 * (1 + (round - 1) % 3));

        EXPECT_TRUE(stopsWithinTheBudget(world, agent)) << world.log().toStdString();
        world.killAgent();
        if (HasFailure()) break;
    }
}
