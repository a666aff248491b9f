/*
 * Tests of the signature panel's step-up path, driven through the panel fixture's fake browser,
 * fake service and clock. The StepUp fixture starts each test from the same point: a session whose
 * second factor is valid for ten more seconds, the panel loaded with the offer shown, and a PIN
 * typed. Confirming runs a browser sign-in. browserConfirmsFor makes the fake browser's open move
 * the service's second-factor validity, and the panel reads that value once the sign-in returns.
 * Tests then check the waiting row, the window level, the status text and colour, the stored
 * refresh token, and the request counts on the challenge and token paths.
 */
#include "platform/windows/WindowLevel.h"
#include "tests/signaturepanel/PanelFixture.h"
#include "tests/support/LogCapture.h"

using namespace paneltest;

namespace {

const QString waiting = QStringLiteral("Finish the sign-in in your browser…");

// A stale session: the offer shows, and the test drives the browser.
class StepUp : public PanelTest {
protected:
    void SetUp() override {
        // Set before setUp so the loaded session already expires its second factor in ten seconds,
        // which is what makes the panel show the step-up offer instead of the session note.
        service.setSessionSecondFactorValidUntil(clock.now().addSecs(10));
        setUp();
        presentLoaded();
        // A failing ASSERT in SetUp skips the test body, since every test below starts from the
        // offer being shown.
        ASSERT_EQ(sessionLabel()->text(), stepUpOffer);
        // The PIN is in place so that tests which press Sign after the step-up need no further
        // input.
        typePin(QStringLiteral("1234"));
    }

    void confirm() { QTest::mouseClick(find<QPushButton>("confirmSignInButton"), Qt::LeftButton); }
    void waitForTheEnd() {
        // spinUntil returns false if the step-up is still running when it gives up, and the ASSERT
        // then stops the test rather than checking a panel that is still waiting.
        ASSERT_TRUE(testsupport::spinUntil([&] { return !controller->isStepUpRunning(); })) << "the step-up never ended";
    }
    // What the browser sign-in confirms, as the service then reports it.
    void browserConfirmsFor(int seconds) {
        // The validity changes only when the browser opens, that is during the sign-in. In these
        // tests 600 seconds counts as renewed and 30 as still too short.
        browser.onOpen = [this, seconds](const QUrl&) {
            service.setSessionSecondFactorValidUntil(clock.now().addSecs(seconds));
        };
    }
    std::optional<QString> storedRefreshToken() const {
        const auto session = RemoteSessionStore::load();
        // With no stored session the result is nullopt, so before-and-after comparisons still
        // work.
        return session ? session->refreshToken : std::nullopt;
    }
    // The tests expect this to be false while the browser is in front and true again once the
    // step-up ends.
    bool floating() const { return platform::windowLevel(controller->window()) == platform::WindowLevel::floating; }
};

TEST_F(StepUp, SameUserRenewsTheSessionSoThePinAloneSigns) {
    browserConfirmsFor(600);
    // Read before confirm, so a different token afterwards shows that the sign-in's tokens were
    // stored.
    const auto refreshBefore = storedRefreshToken();
    confirm();
    // While the browser is in front: waiting row, Sign held back, the panel at the normal level.
    EXPECT_TRUE(controller->isStepUpRunning());
    EXPECT_EQ(sessionLabel()->text(), waiting);
    EXPECT_TRUE(find("stopWaitingButton")->isVisibleTo(controller->window()));
    EXPECT_FALSE(find("confirmSignInButton")->isVisibleTo(controller->window()));
    EXPECT_FALSE(signButton()->isEnabled());
    EXPECT_FALSE(floating());
    waitForTheEnd();

    // The login hint is read fully decoded so that an encoded '@' still compares equal to the
    // default user's email.
    EXPECT_EQ(QUrlQuery(browser.opened.value(0)).queryItemValue(QStringLiteral("login_hint"), QUrl::FullyDecoded),
              service.defaultUser().email);
    EXPECT_TRUE(floating());
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_EQ(sessionLabel()->text(), sessionNote);
    EXPECT_EQ(status(), QString());
    EXPECT_TRUE(signButton()->isEnabled());
    EXPECT_NE(storedRefreshToken(), refreshBefore) << "the new tokens were adopted";

    signAndSettle();
    expectSigned();
    // No challenge request: the renewed second factor let the PIN sign alone, without an SMS code.
    EXPECT_EQ(requestsTo(Service::challengePath), 0);
}

TEST_F(StepUp, ConfirmedButStillTooShortAsksForTheCode) {
    browserConfirmsFor(30);
    confirm();
    waitForTheEnd();
    // Thirty seconds is confirmed but judged too short, so the status is green, the offer row is
    // hidden, and Sign then makes one challenge request and reaches the OTP step.
    EXPECT_EQ(status(), QStringLiteral("Your sign-in was confirmed, but an SMS code is still needed for this signature."));
    EXPECT_EQ(statusColor(), certificatewindowstyle::green(controller->window()->palette()));
    EXPECT_FALSE(sessionRow()->isVisibleTo(controller->window())) << "the stepUpOffer is withdrawn";
    signAndSettle();
    EXPECT_EQ(requestsTo(Service::challengePath), 1);
    EXPECT_TRUE(controller->isOTPStep());
}

TEST_F(StepUp, AnotherUserChangesNothing) {
    // A second user is registered with the fake service, and the browser is then told to sign in
    // as that user instead of the default one.
    service.addUser({QStringLiteral("9f1e2d3c-0000-4000-8000-00000000beef"), QStringLiteral("ion.ionescu@example.test"),
                     QStringLiteral("ion.ionescu"), QStringLiteral("parola-Ion-1")});
    browser.signInAs = QStringLiteral("ion.ionescu@example.test");
    browserConfirmsFor(600);
    const auto refreshBefore = storedRefreshToken();
    LogCapture log;
    confirm();
    waitForTheEnd();
    EXPECT_EQ(status(), QStringLiteral("You signed in as a different user. Nothing was changed."));
    EXPECT_EQ(statusColor(), certificatewindowstyle::red(controller->window()->palette()));
    // Exactly one log line, and the unchanged refresh token below shows the other user's tokens
    // were discarded.
    EXPECT_EQ(log.count(QStringLiteral("INFO Step-up: signed in as another user; tokens discarded")), 1);
    EXPECT_EQ(storedRefreshToken(), refreshBefore);
    // The offer comes back: another try, or Sign for the code.
    EXPECT_EQ(sessionLabel()->text(), stepUpOffer);
    EXPECT_TRUE(find("confirmSignInButton")->isVisibleTo(controller->window()));
    EXPECT_TRUE(floating());
}

TEST_F(StepUp, StopWaitingReturnsToTheOfferSilently) {
    // With follows off, the browser never completes the redirect, so the step-up stays running
    // until Stop waiting is pressed.
    browser.follows = false;
    confirm();
    ASSERT_TRUE(controller->isStepUpRunning());
    QTest::mouseClick(find<QPushButton>("stopWaitingButton"), Qt::LeftButton);
    waitForTheEnd();
    // An empty status: stopping is not reported as a failure.
    EXPECT_EQ(status(), QString());
    EXPECT_EQ(sessionLabel()->text(), stepUpOffer);
    EXPECT_TRUE(find("confirmSignInButton")->isVisibleTo(controller->window()));
    EXPECT_TRUE(floating());
    EXPECT_TRUE(signButton()->isEnabled());
}

TEST_F(StepUp, ARefusedSignInShowsWhyAndOffersAgain) {
    // The service answers the authorization with access_denied and a description, and the panel
    // shows that description in red.
    service.setAuthorizationError(QStringLiteral("access_denied"), QStringLiteral("The user said no"));
    confirm();
    waitForTheEnd();
    EXPECT_TRUE(status().contains(QStringLiteral("The user said no")));
    EXPECT_EQ(statusColor(), certificatewindowstyle::red(controller->window()->palette()));
    EXPECT_EQ(sessionLabel()->text(), stepUpOffer);
    // The offer has been seen: Sign goes for the code.
    signAndSettle();
    EXPECT_EQ(requestsTo(Service::challengePath), 1);
}

TEST_F(StepUp, ClosingThePanelEndsTheSignInAndTheNextRequestSeesNothingOfIt) {
    browser.follows = false;
    confirm();
    ASSERT_EQ(browser.opened.size(), 1);
    // Closing the window ends the request with a cancelled result while the browser's sign-in is
    // still open.
    controller->window()->close();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results.front().isCancelled());
    EXPECT_FALSE(controller->isStepUpRunning());

    // The same controller presents a new request, and the first sign-in's late redirect must not
    // touch it.
    present();
    // The person finishes in the browser a moment later: the sign-in is gone.
    browser.follows = true;
    // The first request's page is replayed, and this time the browser follows through to the
    // redirect.
    browser.open(browser.opened.first());
    testsupport::spinUntil([&] { return browser.pagesLoaded > 0; });
    // A predicate that never holds just runs the event loop for 100 ms, which gives any late
    // callback time to arrive before the checks.
    testsupport::spinUntil([] { return false; }, 100ms);
    EXPECT_TRUE(controller->isPresenting());
    EXPECT_FALSE(controller->isStepUpRunning());
    EXPECT_EQ(status(), QString());
    EXPECT_TRUE(floating());
    // The token endpoint saw a single request, so the late redirect led to no code exchange.
    EXPECT_EQ(service.requestsTo(Service::tokenPath).size(), 1) << "only the test's own sign-in reached the token endpoint";
}

TEST_F(StepUp, AnEarlierRequestsStepUpLeavesTheNextOneAlone) {
    browserConfirmsFor(600);
    // Token answers are held, so the first step-up's code exchange stays pending while the next
    // request starts.
    service.holdAnswers(Service::tokenPath);
    const auto refreshBefore = storedRefreshToken();
    confirm();
    // Two token requests: one made before confirm, as the previous test's count of one shows, plus
    // this step-up's exchange, which is now held.
    ASSERT_TRUE(testsupport::spinUntil([&] { return service.requestsTo(Service::tokenPath).size() == 2; }));
    controller->window()->close();
    ASSERT_EQ(results.size(), 1u);

    // The next request runs a step-up of its own while the first one's code exchange answers.
    service.setSessionSecondFactorValidUntil(clock.now().addSecs(10));
    presentLoaded();
    browser.follows = false;
    confirm();
    ASSERT_TRUE(controller->isStepUpRunning());
    // Exactly one held answer is released: the first step-up's code exchange.
    ASSERT_EQ(service.releaseHeldAnswers(), 1);
    ASSERT_TRUE(testsupport::spinUntil([&] { return storedRefreshToken() != refreshBefore; }))
        << "the same user's tokens are adopted even after the panel moved on";
    testsupport::spinUntil([] { return false; }, 100ms);
    // The second request's own step-up is untouched. It still shows the waiting row at the normal
    // level with no status, and no second result was delivered.
    EXPECT_TRUE(controller->isStepUpRunning());
    EXPECT_EQ(sessionLabel()->text(), waiting);
    EXPECT_FALSE(floating());
    EXPECT_EQ(status(), QString());
    EXPECT_EQ(results.size(), 1u);
}

// This test uses the plain fixture because the stored session must be rewritten between setUp and
// presenting.
TEST_F(PanelTest, StepUpWithoutAKnownEmailRestsOnTheSubjects) {
    service.setSessionSecondFactorValidUntil(clock.now().addSecs(10));
    setUp();
    const auto session = RemoteSessionStore::load();
    // The session is saved again with an empty first argument, keeping the credential ID and
    // refresh token, so the panel knows no email for the step-up.
    RemoteSessionStore::save(QString(), credentialID, session->refreshToken, false);
    browser.onOpen = [this](const QUrl&) { service.setSessionSecondFactorValidUntil(clock.now().addSecs(600)); };
    presentLoaded();
    QTest::mouseClick(find<QPushButton>("confirmSignInButton"), Qt::LeftButton);
    ASSERT_TRUE(testsupport::spinUntil([&] { return !controller->isStepUpRunning(); }));
    // With no email known, no login_hint is sent, yet the renewed second factor still ends in the
    // note that no SMS code is needed.
    EXPECT_FALSE(QUrlQuery(browser.opened.value(0)).hasQueryItem(QStringLiteral("login_hint")));
    EXPECT_EQ(sessionLabel()->text(), QStringLiteral("No SMS code needed: you confirmed your sign-in recently."));
    EXPECT_EQ(status(), QString());
}

}  // namespace
