/*
 * Drives the signature panel end to end against the fixture's scripted service, fake clock and
 * fake presence check, to test how a signature gets authorised. The tests cover when the PIN alone
 * is enough because the session's second factor is still recent, and when an SMS code step is
 * required. They also cover the code's five-minute countdown and thirty-second resend lock, the
 * fallbacks when the service refuses, the text shown for each fault, and the busy state. Most
 * tests follow one order: set up the credential, present a loaded request, type the PIN, press
 * Sign, settle the event loop, then inspect widgets, recorded requests and results.
 */
#include "tests/signaturepanel/PanelFixture.h"
#include "tests/support/LogCapture.h"

using namespace paneltest;

namespace {


class Signing : public PanelTest {};

// With PIN as the only factor, the session row stays hidden and no SMS challenge is requested. The
// PIN is sent without its space and tab, with an empty challenge and one signature.
TEST_F(Signing, PinAloneWhenSmsIsNotAFactor) {
    setUp(QStringLiteral("PIN"));
    presentLoaded();
    EXPECT_FALSE(sessionRow()->isVisibleTo(controller->window()));
    pinField()->setText(QStringLiteral(" 1234\t"));
    // Return is the Sign button's key.
    QTest::keyClick(pinField(), Qt::Key_Return);
    settle();
    expectSigned();
    EXPECT_EQ(requestsTo(Service::challengePath), 0);
    EXPECT_EQ(lastAuthData(), (QMap<QString, QString>{{QStringLiteral("PIN"), QStringLiteral("1234")}}));
    EXPECT_EQ(lastAuthorize().value(QStringLiteral("challenge")).toString(), QString());
    EXPECT_EQ(lastAuthorize().value(QStringLiteral("numSignatures")).toInt(), 1);
}

// Each supported hash reaches the service with its own OID and the matching signing algorithm;
// SHA-1 shares the SHA-256 one.
TEST_F(Signing, EachHashIsSignedWithItsAlgorithm) {
    setUp(QStringLiteral("PIN"));
    const struct {
        QString oid;
        const char* signAlgo;
    } cases[] = {{sha256, "1.2.840.113549.1.1.11"}, {sha384, "1.2.840.113549.1.1.12"},
                 {sha512, "1.2.840.113549.1.1.13"}, {sha1, "1.2.840.113549.1.1.11"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oid.toStdString());
        // Cleared each round so that expectSigned sees only this round's result.
        results.clear();
        presentLoaded(request(c.oid));
        typePin(QStringLiteral("1234"));
        signAndSettle();
        expectSigned(c.oid);
        // Reads the body of the latest sign-hash call, which is the one this round made.
        const QJsonObject body = service.requestsTo(Service::signHashPath).last().json();
        EXPECT_EQ(body.value(QStringLiteral("signAlgo")).toString(), QString::fromLatin1(c.signAlgo));
        EXPECT_EQ(body.value(QStringLiteral("hashAlgorithmOID")).toString(), c.oid);
    }
}

// One known session validity, and what the panel should show and do with it.
struct SessionCase {
    const char* name;
    std::optional<int> validForSeconds;  // from now; nullopt: the service reports none
    bool rowShown;
    QString rowText;
    bool pinAlone;  // the first Sign press signs without a code
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class SessionFactor : public PanelTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionFactor, DecidesBetweenPinAloneAndTheCode) {
    const SessionCase& c = GetParam();
    // Left unset for the case where the service reports no validity.
    if (c.validForSeconds) service.setSessionSecondFactorValidUntil(clock.now().addSecs(*c.validForSeconds));
    setUp();
    presentLoaded();
    EXPECT_EQ(sessionRow()->isVisibleTo(controller->window()), c.rowShown);
    if (c.rowShown) {
        EXPECT_EQ(sessionLabel()->text(), c.rowText);
    }
    typePin(QStringLiteral("1234"));
    signAndSettle();
    if (c.pinAlone) {
        expectSigned();
        EXPECT_EQ(requestsTo(Service::challengePath), 0);
        EXPECT_FALSE(lastAuthData().contains(QStringLiteral("SMS")));
    } else {
        EXPECT_TRUE(results.empty());
        EXPECT_EQ(requestsTo(Service::challengePath), 1);
        EXPECT_TRUE(controller->isOTPStep());
    }
}


// The boundary is thirty seconds. 31 s ahead still allows the PIN alone. Exactly 30 s counts as
// stale and shows the offer instead of the note. With no known validity the row is hidden, but the
// panel still asks for a code.
INSTANTIATE_TEST_SUITE_P(
    Validity, SessionFactor,
    ::testing::Values(SessionCase{"NoneKnown", std::nullopt, false, {}, false},
                      SessionCase{"ThirtyOneSecondsAhead", 31, true, sessionNote, true},
                      SessionCase{"AnHourAhead", 3600, true, sessionNote, true},
                      SessionCase{"ExactlyThirtySecondsIsStale", 30, true, stepUpOffer, false},
                      SessionCase{"Expired", -60, true, stepUpOffer, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten seconds of validity is under the thirty-second margin, so the offer and its confirm button
// appear as soon as the request is shown. The first Sign press then asks for a code, and the row
// disappears in the code step.
TEST_F(Signing, StaleSessionOffersTheBrowserBeforeAnyPress) {
    service.setSessionSecondFactorValidUntil(clock.now().addSecs(10));
    setUp();
    presentLoaded();
    ASSERT_TRUE(sessionRow()->isVisibleTo(controller->window()));
    EXPECT_EQ(sessionLabel()->text(), stepUpOffer);
    EXPECT_TRUE(find("confirmSignInButton")->isVisibleTo(controller->window()));
    EXPECT_FALSE(find("stopWaitingButton")->isVisibleTo(controller->window()));
    typePin(QStringLiteral("1234"));
    signAndSettle();
    EXPECT_EQ(requestsTo(Service::challengePath), 1);
    EXPECT_TRUE(controller->isOTPStep());
    EXPECT_FALSE(sessionRow()->isVisibleTo(controller->window()));
}

// Sixty seconds shows the note. After 31 s only 29 remain, so the next press just turns the note
// into the offer without requesting a code; the press after that requests it.
TEST_F(Signing, AValidityThatLapsesUnderTheNoteTurnsIntoTheOfferFirst) {
    service.setSessionSecondFactorValidUntil(clock.now().addSecs(60));
    setUp();
    presentLoaded();
    ASSERT_EQ(sessionLabel()->text(), sessionNote);
    typePin(QStringLiteral("1234"));
    clock.advance(31s);
    clickSign();
    EXPECT_EQ(sessionLabel()->text(), stepUpOffer);
    EXPECT_EQ(requestsTo(Service::challengePath), 0);
    signAndSettle();
    EXPECT_EQ(requestsTo(Service::challengePath), 1);
    EXPECT_TRUE(controller->isOTPStep());
}

// Rebuilds the REST service with the same endpoints on the shared clock, plus a new panel, so the
// panel finds a remembered session that is still locked.
TEST_F(Signing, SignLoadsTheRequirementsWhenThePreloadHasNot) {
    setUp();
    // After a restart: a remembered stay-signed-in session whose tokens are not
    // in memory. The first call would ask for presence, so nothing is preloaded.
    RemoteSessionStore::setStaySignedIn(true);
    controller.reset();
    rest = std::make_unique<RestService>(
        RestService::Configuration{service.apiBaseUrl(), service.authBaseUrl(), service.settings.clientID, {}},
        RestService::Environment{&clock});
    makePanel();
    ASSERT_TRUE(rest->needsSessionUnlock());
    service.setSessionSecondFactorValidUntil(clock.now().addSecs(5));
    service.clearRequests();
    present();
    // Runs the event loop for 100 ms so that any preload would have had time to send its request.
    testsupport::spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(requestsTo(Service::infoPath), 0);
    EXPECT_FALSE(controller->areAuthRequirementsLoaded());

    // Refused presence: the stored session stays locked.
    presence.verdict = FakePresenceCheck::refused();
    typePin(QStringLiteral("1234"));
    signAndSettle();
    EXPECT_EQ(status(), QStringLiteral("Fingerprint verification was cancelled or failed. Try again, or sign out and sign in again."));
    EXPECT_FALSE(controller->areAuthRequirementsLoaded());

    // The next press asks again; the stale offer flashes up and the code is requested in the same press.
    presence.verdict = FakePresenceCheck::confirmed();
    // There are two presence requests in all, one per press. The five seconds of validity are
    // stale by now, so this same press loads the requirements and requests the code.
    signAndSettle();
    EXPECT_EQ(presence.reasons.size(), 2);
    EXPECT_TRUE(controller->areAuthRequirementsLoaded());
    EXPECT_EQ(requestsTo(Service::challengePath), 1);
    EXPECT_TRUE(controller->isOTPStep());
}

// Walks the whole code path: subtitle, countdown, resend lock, then the final authorisation
// carrying both factors and the service's challenge.
TEST_F(Signing, PinAndSmsCodeWithValidityAndResendLock) {
    setUp();
    presentLoaded();
    typePin(QStringLiteral("1234"));
    signAndSettle();
    ASSERT_TRUE(controller->isOTPStep());
    EXPECT_EQ(find<QLabel>("titleLabel")->text(), QStringLiteral("Enter the code we sent by SMS"));
    const QString hex = QString::fromLatin1(digestFor(sha256).toHex());
    // The subtitle shortens the digest to its first and last eight hex digits. A non-breaking
    // space joins them to the hash name, and a word joiner follows the ellipsis.
    EXPECT_EQ(find<QLabel>("subtitleLabel")->text(),
              QStringLiteral("Requested by Text Editor · Ana Popescu · SHA-256\u00a0") + hex.left(8) +
                  QStringLiteral("…\u2060") + hex.right(8));
    EXPECT_TRUE(otpField()->isEnabled());
    EXPECT_TRUE(otpField()->hasFocus());
    EXPECT_EQ(status(), QStringLiteral("SMS code sent. Valid for 5:00."));
    EXPECT_EQ(statusColor(), certificatewindowstyle::green(controller->window()->palette()));
    EXPECT_FALSE(sendSMSButton()->isEnabled());

    // Each tick is one second. After 1 s the status shows 4:59. The send button stays locked until
    // 30 s have passed, when 4:30 remains.
    tick(1);
    EXPECT_EQ(status(), QStringLiteral("SMS code sent. Valid for 4:59."));
    tick(28);
    EXPECT_FALSE(sendSMSButton()->isEnabled()) << "the resend lock lasts 30 s";
    tick(1);
    EXPECT_TRUE(sendSMSButton()->isEnabled());
    EXPECT_EQ(status(), QStringLiteral("SMS code sent. Valid for 4:30."));

    // Blanks around the code are trimmed before it is sent.
    typeCode(QStringLiteral(" ") + smsCode + QStringLiteral(" "));
    signAndSettle();
    expectSigned();
    EXPECT_EQ(lastAuthData(), (QMap<QString, QString>{{QStringLiteral("PIN"), QStringLiteral("1234")},
                                                      {QStringLiteral("SMS"), smsCode}}));
    EXPECT_EQ(lastAuthorize().value(QStringLiteral("challenge")).toString(), service.lastSms()->challenge);
}

TEST_F(Signing, TheCodeExpiresAfterFiveMinutes) {
    setUp();
    presentLoaded();
    typePin(QStringLiteral("1234"));
    signAndSettle();
    typeCode(smsCode);
    // After 299 s one second is left and the typed code is kept. At 300 s the expiry text replaces
    // the countdown, the field is cleared and the panel stays in the code step.
    tick(299);
    EXPECT_EQ(status(), QStringLiteral("SMS code sent. Valid for 0:01."));
    EXPECT_EQ(otpField()->text(), smsCode);
    tick(1);
    EXPECT_EQ(status(), QStringLiteral("The SMS code has expired. Request a new one."));
    EXPECT_EQ(statusColor(), certificatewindowstyle::green(controller->window()->palette()));
    EXPECT_EQ(otpField()->text(), QString());
    EXPECT_TRUE(controller->isOTPStep());
    // With both deadlines gone the timer stops: later ticks change nothing.
    statusLabel()->setText(QStringLiteral("untouched"));
    tick(5);
    EXPECT_EQ(statusLabel()->text(), QStringLiteral("untouched"));

    // An authorisation now goes without code and without challenge.
    signAndSettle();
    EXPECT_FALSE(lastAuthData().contains(QStringLiteral("SMS")));
    EXPECT_EQ(lastAuthorize().value(QStringLiteral("challenge")).toString(), QString());
}

// A red refusal for a five-digit code is not replaced by the expiry text when the five minutes run
// out, though the field is still cleared.
TEST_F(Signing, AnotherMessageKeepsTheStatusLineWhileTheCodeRunsOut) {
    setUp();
    presentLoaded();
    typePin(QStringLiteral("1234"));
    signAndSettle();
    typeCode(QStringLiteral("12345"));
    signAndSettle();
    const QString refusal = QStringLiteral("The OTP code must be 6 digits long.");
    EXPECT_EQ(status(), refusal);
    EXPECT_EQ(statusColor(), certificatewindowstyle::red(controller->window()->palette()));
    tick(300);
    EXPECT_EQ(status(), refusal);
    EXPECT_EQ(otpField()->text(), QString());
}

TEST_F(Signing, CodeLengthIsCountedInCharacters) {
    setUp();
    presentLoaded();
    typePin(QStringLiteral("1234"));
    signAndSettle();
    const struct {
        const char* code;
        bool refused;
    } cases[] = {{"12345", true}, {"1234567", true}, {"abcdef", false}, {" 12 45 ", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const int before = requestsTo(Service::authorizePath);
        otpField()->setText(QString::fromLatin1(c.code));
        signAndSettle();
        EXPECT_EQ(requestsTo(Service::authorizePath) - before, c.refused ? 0 : 1);
        if (c.refused) {
            EXPECT_EQ(status(), QStringLiteral("The OTP code must be 6 digits long."));
        }
        // Whenever the panel has left the code step, one more press requests a fresh code before
        // the next case is typed.
        if (!controller->isOTPStep()) signAndSettle();  // a refused code went back to the PIN step: ask again
    }
}

// Ten minutes of validity lets the panel try the PIN alone. The scripted second_factor_required
// refusal then makes it request one code, show the notice and log the fallback once.
TEST_F(Signing, PinOnlyRefusalFallsBackToTheSmsCode) {
    service.setSessionSecondFactorValidUntil(clock.now().addSecs(600));
    setUp();
    LogCapture log;
    presentLoaded();
    typePin(QStringLiteral("1234"));
    service.reactNext(Service::authorizePath,
                      Service::Reaction::error(400, QStringLiteral("second_factor_required"), QStringLiteral("An OTP is required")));
    signAndSettle();
    ASSERT_TRUE(controller->isOTPStep());
    EXPECT_EQ(requestsTo(Service::challengePath), 1);
    EXPECT_TRUE(find("otpNoticeLabel")->isVisibleTo(controller->window()));
    EXPECT_EQ(find<QLabel>("otpNoticeLabel")->text(),
              QStringLiteral("Your sign-in confirmation is no longer recent. We sent a code by SMS instead."));
    EXPECT_EQ(log.count(QStringLiteral("INFO PIN-only signing refused (apiError(second_factor_required, An OTP is "
                                       "required, 400)); falling back to SMS")),
              1);

    // Back in the PIN step the session's validity no longer counts.
    QTest::mouseClick(find<QToolButton>("backButton"), Qt::LeftButton);
    EXPECT_FALSE(sessionRow()->isVisibleTo(controller->window()));
    signAndSettle();
    EXPECT_EQ(requestsTo(Service::challengePath), 2);
    typeCode(smsCode);
    signAndSettle();
    expectSigned();
    EXPECT_EQ(lastAuthData().value(QStringLiteral("SMS")), smsCode);
}

// One failing authorisation: the credential's expression, whether a code is entered first, the
// PIN, an optional scripted answer, and the key of the expected text.
struct FaultCase {
    const char* name;
    std::optional<QString> authExpression;
    bool withCode;
    QString pin;
    std::optional<Service::Reaction> reaction;  // scripted answer of the authorisation
    QString textKey;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Fault : public PanelTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, ReturnsToThePinStepWithTheText) {
    const FaultCase& c = GetParam();
    setUp(c.authExpression);
    presentLoaded();
    typePin(c.pin);
    if (c.withCode) {
        signAndSettle();
        ASSERT_TRUE(controller->isOTPStep());
        typeCode(smsCode);
    }
    // Without a scripted reaction, the fake service judges the PIN itself, as it does with 9999.
    if (c.reaction) service.reactNext(Service::authorizePath, *c.reaction);
    signAndSettle();
    // After any fault the panel is back in the PIN step: nothing is signed, the text is red, the
    // code is cleared, the PIN is kept and Sign is enabled.
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(controller->isPresenting());
    EXPECT_FALSE(controller->isOTPStep());
    EXPECT_EQ(status(), L(c.textKey));
    EXPECT_EQ(statusColor(), certificatewindowstyle::red(controller->window()->palette()));
    EXPECT_EQ(otpField()->text(), QString());
    EXPECT_EQ(pinField()->text(), c.pin) << "the PIN stays for another try";
    EXPECT_TRUE(signButton()->isEnabled());
}

// invalid_authentication_data gives the PIN text without a code and the PIN-or-code text with one.
// A wrong PIN gives the PIN text in both steps, and a locked credential gets its own text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fault,
    ::testing::Values(
        FaultCase{"WrongPinAlone", QStringLiteral("PIN"), false, QStringLiteral("9999"), std::nullopt,
                  QStringLiteral("error.fault.invalidPin")},
        FaultCase{"InvalidAuthenticationDataWithoutCode", QStringLiteral("PIN"), false, QStringLiteral("1234"),
                  Service::Reaction::error(400, QStringLiteral("invalid_authentication_data")),
                  QStringLiteral("error.fault.invalidPin")},
        FaultCase{"InvalidAuthenticationDataWithCode", QStringLiteral("PIN AND SMS"), true, QStringLiteral("1234"),
                  Service::Reaction::error(400, QStringLiteral("invalid_authentication_data")),
                  QStringLiteral("error.fault.invalidPinOrOtp")},
        FaultCase{"WrongPinWithCode", QStringLiteral("PIN AND SMS"), true, QStringLiteral("9999"), std::nullopt,
                  QStringLiteral("error.fault.invalidPin")},
        FaultCase{"LockedCredential", QStringLiteral("PIN"), false, QStringLiteral("1234"),
                  Service::Reaction::error(403, QStringLiteral("credential_locked")),
                  QStringLiteral("error.fault.accountLocked")}),
    [](const auto& info) { return std::string(info.param.name); });

// There is only a remembered user name and no stored session, so the press stops with the expiry
// text and sends no request at all.
TEST_F(Signing, NoStoredSessionStopsAtOnce) {
    service.credentials().first().authExpression = QStringLiteral("PIN AND SMS");
    makePanel();
    CredentialStore::saveUsername(QStringLiteral("last.user@example.test"));
    presentLoaded();
    EXPECT_EQ(find<QLabel>("rememberedLabel")->text(), QStringLiteral("Signed in as last.user@example.test"));
    service.clearRequests();
    typePin(QStringLiteral("1234"));
    signAndSettle();
    EXPECT_EQ(status(), QStringLiteral("The session has expired. Sign out and sign in again."));
    EXPECT_FALSE(controller->isOTPStep());
    EXPECT_TRUE(service.requests().isEmpty());
}

// A failed code request still opens the code step, but with the field disabled, a red status and
// the send button enabled at once. A second request then enables the field and starts the 5:00
// countdown.
TEST_F(Signing, AFailedSmsRequestShowsTheCodeStepDisabled) {
    setUp();
    presentLoaded();
    typePin(QStringLiteral("1234"));
    service.reactNext(Service::challengePath, Service::Reaction::error(503, QStringLiteral("temporarily_unavailable"),
                                                                        QStringLiteral("SMS gateway down")));
    signAndSettle();
    ASSERT_TRUE(controller->isOTPStep());
    EXPECT_FALSE(otpField()->isEnabled());
    EXPECT_EQ(statusColor(), certificatewindowstyle::red(controller->window()->palette()));
    EXPECT_FALSE(status().isEmpty());
    EXPECT_TRUE(sendSMSButton()->isEnabled());
    QTest::mouseClick(sendSMSButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(otpField()->isEnabled());
    EXPECT_EQ(status(), QStringLiteral("SMS code sent. Valid for 5:00."));
}

// Pressing Sign without settling catches the panel mid-step: the buttons are disabled and the
// spinner shows until the step finishes.
TEST_F(Signing, BusyWhileAStepRuns) {
    setUp();
    presentLoaded();
    typePin(QStringLiteral("1234"));
    clickSign();
    ASSERT_TRUE(controller->isBusy());
    EXPECT_FALSE(signButton()->isEnabled());
    EXPECT_FALSE(cancelButton()->isEnabled());
    EXPECT_FALSE(sendSMSButton()->isEnabled());
    EXPECT_TRUE(find("spinner")->isVisible());
    settle();
    EXPECT_FALSE(find("spinner")->isVisible());
    EXPECT_TRUE(cancelButton()->isEnabled());
}

}  // namespace
