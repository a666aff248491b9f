// The agent's own quit, in a running event loop: a stop at log-out and the
// menu's Quit end the loop at once, whatever windows are open and whatever
// they answer when asked to close.
#include "tests/delegate/DelegateFixture.h"

#include "tests/fakes/RawSigningClient.h"
#include "tests/support/QtPrinters.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QScopeGuard>
#include <QTimer>
#include <atomic>
#include <future>
#include <gtest/gtest.h>

using namespace delegatetest;
using testsupport::spinUntil;

namespace {

// A window that never agrees to close, as one that waits for an answer would.
class RefusingWindow final : public QDialog {
protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

enum class Asker { powerOff, menuQuit };
enum class OnScreen {
    aWindowThatRefusesToClose,
    // The two windows of the agent's own that were on screen when a stop was lost.
    welcomeWindowAndAbandonedAlert,
};

struct QuitCase {
    const char* name;
    Asker asker;
    OnScreen windows;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class AgentQuit : public DelegateTest, public ::testing::WithParamInterface<QuitCase> {};

}  // namespace

TEST_P(AgentQuit, EndsTheEventLoopWhateverTheWindowsAnswer) {
    const QuitCase& c = GetParam();
    storeCertificate();
    signIn(false);
    AppDelegate::Environment environment = this->environment();
    environment.quit = nullptr;  // the agent's own
    delegate = std::make_unique<AppDelegate>(environment);
    launch(*delegate);

    RefusingWindow refusing;
    if (c.windows == OnScreen::aWindowThatRefusesToClose) {
        refusing.show();
    } else {
        delegate->welcomeController().show();
        auto client = std::make_unique<RawSigningClient>();
        client->send(RawSigningClient::requestFrame(container.toStdString(), digestBase64(), sha256.toStdString()));
        ASSERT_TRUE(spinUntil([&] { return delegate->signController().isPresenting(); }));
        client.reset();  // the application gives up
        ASSERT_TRUE(spinUntil([&] { return !delegate->signController().isPresenting(); }));
        ASSERT_NE(delegate->signController().abandonedAlert(), nullptr);
        ASSERT_TRUE(delegate->signController().abandonedAlert()->isVisible());
        ASSERT_TRUE(delegate->welcomeController().window()->isVisible());
    }

    QTimer::singleShot(0, delegate.get(), [&] {
        if (c.asker == Asker::powerOff) powerOff.request();
        else menuItem(delegate->menuBarController(), "menu.quit")->trigger();
    });
    // A lost quit leaves the loop running: this ends it, with another status.
    QTimer lost;
    lost.setSingleShot(true);
    QObject::connect(&lost, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    lost.start(10000);

    EXPECT_EQ(QApplication::exec(), 0) << "the quit was lost";
}

INSTANTIATE_TEST_SUITE_P(
    Windows, AgentQuit,
    ::testing::Values(QuitCase{"PowerOffWithAWindowThatRefuses", Asker::powerOff, OnScreen::aWindowThatRefusesToClose},
                      QuitCase{"MenuQuitWithAWindowThatRefuses", Asker::menuQuit, OnScreen::aWindowThatRefusesToClose},
                      QuitCase{"PowerOffWithTheWelcomeWindowAndTheAbandonedAlert", Asker::powerOff,
                               OnScreen::welcomeWindowAndAbandonedAlert}),
    [](const auto& info) { return std::string(info.param.name); });

// The token module's registration in the NSS databases runs beside the agent.
// At the end it is asked to stop, and waited for only a short while: one that
// does not stop in time is left behind.
TEST_F(DelegateTest, TheRegistrationBesideTheAgentIsAskedToStopAndWaitedForBriefly) {
    for (const bool stops : {true, false}) {
        SCOPED_TRACE(stops ? "it stops" : "it goes on");
        testsupport::ScratchDir prefix;
        const QString module = writeTokenModule(prefix);
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> entered{false};
        nss.whileRegistering = [&](std::stop_token stop) {
            entered = true;
            if (stops) spinUntil([&] { return stop.stop_requested(); }, std::chrono::seconds(30));
            else released.wait_for(std::chrono::seconds(30));
        };
        // Whatever fails below, the registration ends before what it uses goes.
        const auto ending = qScopeGuard([&] {
            release.set_value();
            delegate.reset();
        });
        startWithTokenModule(module);
        ASSERT_TRUE(spinUntil([&] { return entered.load(); }));

        EXPECT_EQ(delegate->stopBackgroundWork(std::chrono::milliseconds(500)), stops);
    }
}

// At the end, the update checks and the publication's background loop end
// with the rest: no tick, no check and no attempt comes after.
TEST_F(DelegateTest, TheEndStopsTheUpdateCheckAndThePublicationLoop) {
    QFile::remove(userModules() + QStringLiteral("/") + TokenProvisioner::driverIdentifier + QStringLiteral(".module"));
    storeCertificate();
    clock.held = std::chrono::seconds(15);  // the loop waits before each attempt until let go
    start();
    ASSERT_TRUE(spinUntil([] { return TokenProvisioner::backgroundResyncActive; }));
    const QString tick = QStringLiteral("INFO Politică update:");
    {
        LogCapture log;
        time.advance(UpdatePolicyMonitor::checkInterval);
        ASSERT_EQ(log.lines().filter(tick).size(), 1) << "the hourly check runs before the end";
    }
    LogCapture log;

    EXPECT_TRUE(delegate->stopBackgroundWork(std::chrono::milliseconds(500)));

    EXPECT_FALSE(TokenProvisioner::backgroundResyncActive);
    updater.checkForUpdates();
    EXPECT_FALSE(updater.isChecking());
    EXPECT_EQ(updater.resultBox(), nullptr);
    registerDriver();
    clock.held.reset();
    time.advance(UpdatePolicyMonitor::checkInterval);
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(log.lines().filter(tick).isEmpty()) << log.text().toStdString();
    EXPECT_FALSE(log.lines().contains(QStringLiteral("INFO CTK: înregistrare reușită din bucla de fundal")));
    EXPECT_TRUE(publishedNames().empty());
}
