/*
 * Tests that a service answer held back while its presentation ends has no effect on the requests
 * that follow. holdAnswers keeps the service's replies for one path. A presentation is then ended
 * and the next one shown, and releaseHeldAnswers lets the old reply through. The late reply must
 * add no result, show no status, start no code step, mark no requirements as loaded and trigger no
 * signing. results collects one entry per ended presentation.
 */
#include "tests/signaturepanel/PanelFixture.h"
#include "tests/support/LogCapture.h"

using namespace paneltest;

namespace {

// A step whose answer is still in transit when its presentation ends, and
// arrives while the next request is on screen.
class LateResult : public PanelTest {
protected:
    // Ends the first presentation by the close button and presents the next.
    void closeAndPresentNext() {
        // Closing the window counts as a cancel, so exactly one cancelled result is expected
        // before the next present().
        controller->window()->close();
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(results.front().isCancelled());
        present();
        ASSERT_TRUE(controller->isPresenting());
    }
    // Releases the oldest held authorisation and waits until the panel has had it.
    void deliverHeldAuthorisation() {
        const LogCapture log;
        // Retries until a held answer exists, because the request may still be on its way to the
        // fake service.
        ASSERT_TRUE(testsupport::spinUntil([&] { return service.releaseHeldAnswers(1) > 0; })) << "no answer was held";
        // The panel handles the answer asynchronously. The HTTP 200 log line for authorize shows
        // it has been processed, not merely released.
        ASSERT_TRUE(testsupport::spinUntil([&] {
            return !log.lines().filter(QStringLiteral("INFO REST /v2/credentials/authorize → HTTP 200")).isEmpty();
        }));
        // Time for whatever it would send next to arrive.
        testsupport::spinUntil([] { return false; }, 100ms);
    }
    void deliverHeldAnswers() {
        // Releases every held answer, then waits briefly so that anything they would set off has
        // time to run.
        ASSERT_TRUE(testsupport::spinUntil([&] { return service.releaseHeldAnswers() > 0; }))
            << "no answer was held";
        settle();
        testsupport::spinUntil([] { return false; }, 50ms);
    }
};

TEST_F(LateResult, ALateSignatureCompletesNothing) {
    setUp(QStringLiteral("PIN"));
    presentLoaded();
    typePin(QStringLiteral("1234"));
    // Holds the signature reply so that it arrives only after the first presentation has ended.
    service.holdAnswers(Service::signHashPath);
    clickSign();
    ASSERT_TRUE(testsupport::spinUntil([&] { return requestsTo(Service::signHashPath) == 1; }));
    closeAndPresentNext();
    typePin(QStringLiteral("1234"));
    // The earlier step still runs, but the panel belongs to the new request.
    EXPECT_TRUE(signButton()->isEnabled());
    EXPECT_TRUE(cancelButton()->isEnabled());

    // The late signature must leave the result count at one, the status blank and the buttons
    // enabled.
    deliverHeldAnswers();
    EXPECT_EQ(results.size(), 1u) << "the late signature completed a request";
    EXPECT_TRUE(controller->isPresenting());
    EXPECT_EQ(status(), QString());
    EXPECT_TRUE(signButton()->isEnabled());
    EXPECT_TRUE(cancelButton()->isEnabled());

    // The new presentation still signs normally and adds its own second result.
    signAndSettle();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results.back().asSigned(), nullptr);
}

TEST_F(LateResult, ALateFailureShowsNothing) {
    setUp(QStringLiteral("PIN"));
    presentLoaded();
    // PIN "0000" makes the held answer a failure, which must show no status text on the next
    // request.
    typePin(QStringLiteral("0000"));
    service.holdAnswers(Service::authorizePath);
    clickSign();
    ASSERT_TRUE(testsupport::spinUntil([&] { return requestsTo(Service::authorizePath) == 1; }));
    closeAndPresentNext();
    deliverHeldAnswers();
    EXPECT_EQ(status(), QString());
    EXPECT_FALSE(controller->isOTPStep());
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(LateResult, ALateSmsCodeLeavesTheNextRequestInThePinStep) {
    setUp();
    presentLoaded();
    typePin(QStringLiteral("1234"));
    // The held answer is the one that would start the SMS code step.
    service.holdAnswers(Service::challengePath);
    clickSign();
    ASSERT_TRUE(testsupport::spinUntil([&] { return requestsTo(Service::challengePath) == 1; }));
    closeAndPresentNext();
    deliverHeldAnswers();
    EXPECT_FALSE(controller->isOTPStep());
    EXPECT_FALSE(find("otpStack")->isVisibleTo(controller->window()));
    EXPECT_EQ(status(), QString());
    // No timer of that code runs for this request.
    EXPECT_TRUE(sendSMSButton()->isEnabled());
    // Advancing the clock past the length of a code timer would change the status if the late
    // answer had started one.
    tick(301);
    EXPECT_EQ(status(), QString());
}

TEST_F(LateResult, LateRequirementsDoNotDecideForTheNextRequest) {
    // The first request's answer says the PIN alone suffices; by the next
    // request the service no longer says so.
    service.setSessionSecondFactorValidUntil(clock.now().addSecs(600));
    setUp();
    service.holdAnswers(Service::infoPath);
    present();
    ASSERT_TRUE(testsupport::spinUntil([&] { return requestsTo(Service::infoPath) == 1; }));
    service.setSessionSecondFactorValidUntil(std::nullopt);
    closeAndPresentNext();
    ASSERT_TRUE(testsupport::spinUntil([&] { return controller->areAuthRequirementsLoaded(); }));
    deliverHeldAnswers();
    // A visible session row would mean the next request took the late answer's word.
    EXPECT_FALSE(sessionRow()->isVisibleTo(controller->window()));

    typePin(QStringLiteral("1234"));
    signAndSettle();
    EXPECT_TRUE(results.size() == 1u) << "signed with the PIN alone on another request's word";
    // A challenge request shows the next request still asks for the SMS code.
    EXPECT_EQ(requestsTo(Service::challengePath), 1);
    EXPECT_TRUE(controller->isOTPStep());
}

TEST_F(LateResult, LateRequirementsDoNotCountAsLoadedForTheNextRequest) {
    setUp();
    // Holds both info answers, the first request's and the next one's.
    service.holdAnswers(Service::infoPath, 2);
    present();
    ASSERT_TRUE(testsupport::spinUntil([&] { return requestsTo(Service::infoPath) == 1; }));
    closeAndPresentNext();
    ASSERT_TRUE(testsupport::spinUntil([&] { return requestsTo(Service::infoPath) == 2; }));
    // Only the first request's answer arrives.
    ASSERT_EQ(service.releaseHeldAnswers(1), 1);
    testsupport::spinUntil([] { return false; }, 100ms);
    EXPECT_FALSE(controller->areAuthRequirementsLoaded());
    EXPECT_TRUE(results.size() == 1u);
}

// The ways a presentation ends while its authorisation is still out.
struct Ending {
    const char* name;
    // Ends the presentation through one of the panel's ways while its authorisation is held.
    void (*end)(RestSignatureWindowController& panel);
};
void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.name; }

class AnEndedPresentation : public LateResult, public ::testing::WithParamInterface<Ending> {};

TEST_P(AnEndedPresentation, FreesThePanelAndItsLateAuthorisationSignsNothing) {
    setUp(QStringLiteral("PIN"));
    // With two credentials the change-certificate button is offered, which the CertificateChanged
    // ending uses.
    RemoteSessionStore::setCredentialCount(2);  // offers the change of certificate
    presentLoaded();
    typePin(QStringLiteral("1234"));
    service.holdAnswers(Service::authorizePath);
    clickSign();
    ASSERT_TRUE(testsupport::spinUntil([&] { return requestsTo(Service::authorizePath) == 1; }));
    ASSERT_TRUE(controller->isBusy());

    GetParam().end(*controller);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results.front().isCancelled());
    EXPECT_FALSE(controller->isBusy()) << "the ended presentation still holds the panel";

    // The next request starts free: Sign follows the PIN, no spinner, and it
    // can be cancelled at once, Escape included.
    present();
    EXPECT_FALSE(controller->isBusy());
    EXPECT_FALSE(find("spinner")->isVisible());
    // A free panel keeps Sign disabled until a PIN is typed.
    EXPECT_FALSE(signButton()->isEnabled());
    typePin(QStringLiteral("1234"));
    EXPECT_TRUE(signButton()->isEnabled());
    EXPECT_TRUE(cancelButton()->isEnabled());
    // Escape cancels at once, which shows the panel no longer waits on the old step.
    QTest::keyClick(controller->window(), Qt::Key_Escape);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results.back().isCancelled());

    // The old authorisation comes back while a third request is on screen.
    presentLoaded();
    typePin(QStringLiteral("1234"));
    deliverHeldAuthorisation();
    // The released old authorisation must not lead to a sign-hash request.
    EXPECT_EQ(requestsTo(Service::signHashPath), 0) << "the ended presentation's authorisation was used to sign";
    EXPECT_EQ(results.size(), 2u);
    EXPECT_TRUE(controller->isPresenting());
    EXPECT_EQ(status(), QString());
    EXPECT_TRUE(signButton()->isEnabled());

    signAndSettle();
    ASSERT_EQ(results.size(), 3u);
    ASSERT_NE(results.back().asSigned(), nullptr);
    // The signature is checked against the credential's certificate, so it comes from this
    // request's own authorisation.
    EXPECT_TRUE(fakes::verifyDigestSignature(service.certificateDer(credentialID), sha256, digestFor(sha256),
                                             results.back().asSigned()->signature));
    EXPECT_EQ(requestsTo(Service::signHashPath), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, AnEndedPresentation,
    ::testing::Values(
        Ending{"CloseButton", [](RestSignatureWindowController& panel) { panel.window()->close(); }},
        Ending{"Abandoned", [](RestSignatureWindowController& panel) { panel.abandonRequest(); }},
        Ending{"SessionEnded", [](RestSignatureWindowController& panel) { panel.sessionEnded(); }},
        Ending{"CertificateChanged",
               [](RestSignatureWindowController& panel) {
                   // Ends the presentation by opening the change sheet and confirming the change.
                   QTest::mouseClick(panel.window()->findChild<QPushButton*>(QStringLiteral("changeButton")),
                                     Qt::LeftButton);
                   ASSERT_NE(panel.changeCertificateSheet(), nullptr);
                   QTest::mouseClick(
                       panel.changeCertificateSheet()->findChild<QPushButton*>(QStringLiteral("confirmChangeButton")),
                       Qt::LeftButton);
               }}),
    [](const auto& info) { return std::string(info.param.name); });

// The next request's own step is not ended by the answer of the one before.
TEST_F(LateResult, TheLateAnswerLeavesTheNextRequestsStepRunning) {
    setUp(QStringLiteral("PIN"));
    presentLoaded();
    typePin(QStringLiteral("1234"));
    // Holds two authorisations: the ended request's and the next request's.
    service.holdAnswers(Service::authorizePath, 2);
    clickSign();
    ASSERT_TRUE(testsupport::spinUntil([&] { return requestsTo(Service::authorizePath) == 1; }));
    closeAndPresentNext();
    ASSERT_TRUE(testsupport::spinUntil([&] { return controller->areAuthRequirementsLoaded(); }));
    typePin(QStringLiteral("1234"));
    clickSign();
    ASSERT_TRUE(testsupport::spinUntil([&] { return requestsTo(Service::authorizePath) == 2; }));

    // The panel must stay busy, with Sign and Cancel disabled, because its own authorisation is
    // still held.
    deliverHeldAuthorisation();  // the first request's
    EXPECT_TRUE(controller->isBusy());
    EXPECT_TRUE(find("spinner")->isVisible());
    EXPECT_FALSE(cancelButton()->isEnabled());
    EXPECT_FALSE(signButton()->isEnabled());
    EXPECT_EQ(requestsTo(Service::signHashPath), 0);

    // Releasing the next request's answer lets that request go on to sign once.
    service.releaseHeldAnswers();
    settle();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results.back().asSigned(), nullptr);
    EXPECT_EQ(requestsTo(Service::signHashPath), 1);
}

TEST_F(LateResult, OneResultPerPresentationWhateverComesAfter) {
    setUp(QStringLiteral("PIN"));
    presentLoaded();
    typePin(QStringLiteral("1234"));
    signAndSettle();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_NE(results.front().asSigned(), nullptr);
    // Every other way of ending, after the end.
    controller->abandonRequest();
    controller->window()->close();
    QTest::mouseClick(cancelButton(), Qt::LeftButton);
    QTest::keyClick(controller->window(), Qt::Key_Escape);
    clickSign();
    testsupport::spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(controller->abandonedAlert(), nullptr);
}

}  // namespace
