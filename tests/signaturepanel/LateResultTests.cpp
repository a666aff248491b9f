#include "tests/signaturepanel/PanelFixture.h"

using namespace paneltest;

namespace {

// A step whose answer is still in transit when its presentation ends, and
// arrives while the next request is on screen.
class LateResult : public PanelTest {
protected:
    // Ends the first presentation by the close button and presents the next.
    void closeAndPresentNext() {
        controller->window()->close();
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(results.front().isCancelled());
        present();
        ASSERT_TRUE(controller->isPresenting());
    }
    void deliverHeldAnswers() {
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
    service.holdAnswers(Service::signHashPath);
    clickSign();
    ASSERT_TRUE(testsupport::spinUntil([&] { return requestsTo(Service::signHashPath) == 1; }));
    closeAndPresentNext();
    typePin(QStringLiteral("1234"));
    // The earlier step still runs: the new request cannot start its own yet.
    EXPECT_FALSE(signButton()->isEnabled());
    EXPECT_FALSE(cancelButton()->isEnabled());

    deliverHeldAnswers();
    EXPECT_EQ(results.size(), 1u) << "the late signature completed a request";
    EXPECT_TRUE(controller->isPresenting());
    EXPECT_EQ(status(), QString());
    EXPECT_TRUE(signButton()->isEnabled());
    EXPECT_TRUE(cancelButton()->isEnabled());

    signAndSettle();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results.back().asSigned(), nullptr);
}

TEST_F(LateResult, ALateFailureShowsNothing) {
    setUp(QStringLiteral("PIN"));
    presentLoaded();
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
    EXPECT_FALSE(sessionRow()->isVisibleTo(controller->window()));

    typePin(QStringLiteral("1234"));
    signAndSettle();
    EXPECT_TRUE(results.size() == 1u) << "signed with the PIN alone on another request's word";
    EXPECT_EQ(requestsTo(Service::challengePath), 1);
    EXPECT_TRUE(controller->isOTPStep());
}

TEST_F(LateResult, LateRequirementsDoNotCountAsLoadedForTheNextRequest) {
    setUp();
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
