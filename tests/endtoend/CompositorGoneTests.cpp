// The agent in a Wayland session: on a headless sway (reached by its socket's
// path), beside the same home, bus, keyring and fake signing service as the
// other end-to-end tests. The compositor killed under the agent is a log-out
// where the display goes first.
#include "tests/endtoend/World.h"
#include "tests/support/Sway.h"

using namespace endtoend;

namespace {

struct CompositorCase {
    const char* name;
    bool staySignedIn;
    bool panelOpen;  // an application waits on the signature panel
};

void PrintTo(const CompositorCase& c, std::ostream* os) { *os << c.name; }

class CompositorGone : public EndToEnd, public ::testing::WithParamInterface<CompositorCase> {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const QString missing = testsupport::Sway::missingTools();
        ASSERT_TRUE(missing.isEmpty()) << missing.toStdString() << " missing: run scripts/install-deps";
    }

    // The agent with the compositor as its only display, and Qt's platform
    // left to the agent's own choice.
    QProcess& startAgentOnWayland() {
        QProcessEnvironment environment = world.environment();
        for (const char* name : {"DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), sway.socket());
        environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        environment.insert(QStringLiteral("KORVALITH_AGENT"), QStringLiteral("1"));
        return world.desktop.launch(QStringLiteral(KORVALITH_BINARY), {}, environment, QProcess::ForwardedChannels);
    }

    testsupport::Sway sway;
};

}  // namespace

// The compositor ends under the agent, idle or with the signature panel open:
// the session ends as at quit (a user who did not stay signed in is signed
// out and the certificate unpublished), the socket and the marker go, and the
// agent ends with success, which its unit does not restart. As under X.
TEST_P(CompositorGone, TheSessionEndsAsAtQuitAndTheAgentWithSuccess) {
    const CompositorCase& c = GetParam();
    ASSERT_EQ(world.start(false), QString());
    ASSERT_EQ(sway.start(), QString());
    world.signInBeforehand(c.staySignedIn);
    QProcess& agent = startAgentOnWayland();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    const World::Kept before = world.kept();
    ASSERT_EQ(before.certificates.size(), 1);
    QProcess* application = nullptr;
    if (c.panelOpen) {
        application = &world.startSigning();
        ASSERT_TRUE(spinUntil([&] { return sway.windowTitles().contains(panelTitle); }, 30s))
            << "no panel on the compositor: " << sway.windowTitles().join(u'|').toStdString() << world.log().toStdString();
    }
    const qsizetype linesBefore = world.logLines().size();

    ASSERT_TRUE(sway.kill());

    ASSERT_TRUE(agent.waitForFinished(30000)) << "still running after its compositor went: " << world.log().toStdString();
    const QStringList after = world.logLines().mid(linesBefore);
    expectTheSessionEndedAsAtQuit(agent, after, c.staySignedIn, before);
    if (application) {
        // The waiting application learns that its signature was cancelled.
        ASSERT_TRUE(application->waitForFinished(30000));
        EXPECT_NE(application->exitCode(), 0);
        EXPECT_TRUE(after.contains(QStringLiteral("[INFO] Semnare anulată — sesiunea se încheie (închidere helper)")))
            << world.log().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Sway, CompositorGone,
                         ::testing::Values(CompositorCase{"NotStayingIdle", false, false},
                                           CompositorCase{"NotStayingWithThePanelOpen", false, true},
                                           CompositorCase{"StayingIdle", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });
