/*
 * Checks how the signature panel presents a request and how a presentation ends. It covers the
 * texts and keyboard roles shown, and the rejection of malformed requests before any service call.
 * It also covers every way of cancelling and what each leaves behind, the abandonment alert, the
 * change-certificate sheet and PIN reveal. Finally it checks that step, focus and size are reset
 * between presentations. Each test runs setUp() first, then present() or presentLoaded(), and
 * reads the results vector the fixture collects. InvalidRequest spoils one field of a valid
 * request per case, and Ending ends a presentation in one of five ways.
 */
#include "agent/windows/Alert.h"
#include "platform/windows/WindowLevel.h"
#include "tests/signaturepanel/PanelFixture.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLayout>
#include <QMessageBox>

using namespace paneltest;

namespace {

class Presentation : public PanelTest {};

TEST_F(Presentation, ShowsRequesterCertificateAndFingerprint) {
    setUp();
    presentLoaded(request(sha256));
    ASSERT_TRUE(controller->isPresenting());
    EXPECT_TRUE(controller->window()->isVisible());
    // While presenting, the window floats above others and the app uses regular activation; the
    // Ending tests check that accessory returns afterwards.
    EXPECT_EQ(platform::windowLevel(controller->window()), platform::WindowLevel::floating);
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::regular);
    EXPECT_EQ(controller->window()->width(), 540);
    EXPECT_EQ(controller->window()->windowTitle(), QStringLiteral("Korvalith — Authorization"));

    EXPECT_EQ(find<QLabel>("titleLabel")->text(), QStringLiteral("Text Editor wants to sign with your certificate"));
    EXPECT_TRUE(find<QLabel>("subtitleLabel")->text().startsWith(QStringLiteral("Requested at ")));
    // The certificate's common name, not the container, and its expiry.
    EXPECT_EQ(find<QLabel>("certNameLabel")->text(), QStringLiteral("Ana Popescu"));
    EXPECT_TRUE(find<QLabel>("certDetailLabel")->text().startsWith(QStringLiteral("Expires ")));
    EXPECT_EQ(find<QLabel>("fingerprintTitle")->text(), QStringLiteral("Document fingerprint · SHA-256"));

    // For the constant named sha256 the digest is 32 bytes, so hex holds 64 digits.
    const QString hex = QString::fromLatin1(digestFor(sha256).toHex());
    const QStringList lines = find<QLabel>("fingerprintLabel")->text().split(u'\n');
    ASSERT_EQ(lines.size(), 2);
    // Only the first line is checked: digits 0 to 31 in four groups of 8, joined by single spaces.
    EXPECT_EQ(lines[0], QStringList({hex.mid(0, 8), hex.mid(8, 8), hex.mid(16, 8), hex.mid(24, 8)}).join(u' '));
    // Either the requested font says fixed pitch or the font actually resolved does; either one
    // passes.
    EXPECT_EQ(find<QLabel>("fingerprintLabel")->font().fixedPitch() ||
                  QFontInfo(find<QLabel>("fingerprintLabel")->font()).fixedPitch(),
              true);

    EXPECT_EQ(find<QLabel>("rememberedLabel")->text(), QStringLiteral("Signed in as ana.popescu@example.test"));
    // The lookup records (pid, language); the first lookup must carry "en", which comes from the
    // English override.
    EXPECT_EQ(requesters.asked.value(0), qMakePair(requesterPid, QStringLiteral("en")));
    // Keyboard: Return is Sign, Escape is Cancel.
    EXPECT_TRUE(signButton()->isDefault());
    auto* box = find<QDialogButtonBox>("buttonBox");
    EXPECT_EQ(box->buttonRole(signButton()), QDialogButtonBox::AcceptRole);
    EXPECT_EQ(box->buttonRole(cancelButton()), QDialogButtonBox::RejectRole);
}

TEST_F(Presentation, WithoutRequesterTheTitleIsGeneric) {
    setUp();
    // Pid 999 has no entry in the requester table, so the panel falls back to its generic texts.
    present(request(sha256, 999));
    EXPECT_EQ(find<QLabel>("titleLabel")->text(), QStringLiteral("An app wants to sign with your certificate"));
    EXPECT_EQ(find<QLabel>("subtitleLabel")->text(), QStringLiteral("The requesting app couldn’t be identified"));
}

TEST_F(Presentation, ServerCertificateAndRequesterTextsArePlain) {
    setUp();
    // The name is made of markup characters; it must appear verbatim in the title, and every label
    // in the window must use plain text so none of them renders markup.
    requesters.requesters.insert(77, {QStringLiteral("<b>Evil</b> & <i>co</i>"), QIcon(), QString()});
    present(request(sha256, 77));
    EXPECT_EQ(find<QLabel>("titleLabel")->text(), QStringLiteral("<b>Evil</b> & <i>co</i> wants to sign with your certificate"));
    for (QLabel* label : controller->window()->findChildren<QLabel*>()) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
}

TEST_F(Presentation, UnknownHashOidIsShownAsItsOwnText) {
    setUp();
    SignRequest odd = request();
    odd.hashOid = QStringLiteral("1.2.3");
    // An OID the panel does not know is still presented, because the 32-byte digest is within the
    // accepted length.
    present(odd);
    ASSERT_TRUE(controller->isPresenting());
    EXPECT_EQ(find<QLabel>("fingerprintTitle")->text(), QStringLiteral("Document fingerprint · 1.2.3"));
}

TEST_F(Presentation, CopyPutsTheBareDigitsOnTheClipboardForAMoment) {
    setUp();
    present();
    auto* copy = find<QToolButton>("copyButton");
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromLatin1(digestFor(sha256).toHex()));
    EXPECT_EQ(copy->text(), QStringLiteral("Copied"));
    // Manual clock: the label still reads Copied at 1499 ms and reverts at exactly 1500 ms.
    clock.advance(1499ms);
    EXPECT_EQ(copy->text(), QStringLiteral("Copied"));
    clock.advance(1ms);
    EXPECT_EQ(copy->text(), QStringLiteral("Copy"));
}

TEST_F(Presentation, ChangeButtonOnlyWithAnotherCertificateToChoose) {
    setUp();
    // Counts of 0 and 1 hide the Change button; 2 and 5 show it. Each round cancels so the next
    // present() starts fresh.
    for (const auto& [count, shown] : {std::pair{0, false}, {1, false}, {2, true}, {5, true}}) {
        SCOPED_TRACE(count);
        RemoteSessionStore::setCredentialCount(count);
        present();
        EXPECT_EQ(find<QPushButton>("changeButton")->isVisibleTo(controller->window()), shown);
        QTest::mouseClick(cancelButton(), Qt::LeftButton);
    }
}

struct InvalidCase {
    const char* name;
    // spoil edits one field of a request that would otherwise be valid.
    std::function<void(SignRequest&)> spoil;
};

// Lets gtest print a case by its name instead of as raw bytes.
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class InvalidRequest : public PanelTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidRequest, FailsAtOnceWithoutAskingTheService) {
    setUp();
    SignRequest bad = request();
    GetParam().spoil(bad);
    // Drops the requests made by setUp()'s sign-in, so only calls caused by present() would show.
    service.clearRequests();
    present(bad);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_NE(results.front().asFailed(), nullptr);
    EXPECT_EQ(results.front().asFailed()->message, QStringLiteral("Invalid signing request."));
    EXPECT_FALSE(controller->isPresenting());
    EXPECT_FALSE(controller->window()->isVisible());
    // The predicate is never true, so this just runs the event loop for 100 ms to let any late
    // request reach the service before it is checked.
    testsupport::spinUntil([] { return false; }, 100ms);
    EXPECT_TRUE(service.requests().isEmpty());
}

// The digest cases: 31 bytes is one short of the 32 bytes that sha256 needs, and naming sha384 for
// that same 32-byte digest is a mismatch. The remaining cases are a non-base64 string and an empty
// digest. The container cases are a name that was never published and a published name with a
// parent-directory prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidRequest,
    ::testing::Values(
        InvalidCase{"UnpublishedContainer", [](SignRequest& r) { r.container = QStringLiteral("someone-else"); }},
        InvalidCase{"PathAsContainer", [](SignRequest& r) { r.container = QStringLiteral("../ana-popescu"); }},
        InvalidCase{"DigestShorterThanItsHash",
                    [](SignRequest& r) { r.hashBase64 = QString::fromLatin1(QByteArray(31, 'a').toBase64()); }},
        InvalidCase{"Sha384NamedForASha256Digest", [](SignRequest& r) { r.hashOid = sha384; }},
        InvalidCase{"NotBase64", [](SignRequest& r) { r.hashBase64 = QStringLiteral("not base64!"); }},
        InvalidCase{"EmptyDigest", [](SignRequest& r) { r.hashBase64.clear(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Ending a presentation ----------------------------------------------------

struct EndCase {
    const char* name;
    // end receives the fixture and the controller and drives one way of ending; reason is the
    // cancellation reason that way must report.
    std::function<void(PanelTest&, RestSignatureWindowController&)> end;
    Result::Cancelled::Reason reason;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// Re-declares cancelButton and controller as public members of this subclass.
class Ending : public PanelTest, public ::testing::WithParamInterface<EndCase> {
public:
    using PanelTest::cancelButton;
    using PanelTest::controller;
};

TEST_P(Ending, EndsOnceAsCancelledAndForgetsWhatWasTyped) {
    setUp();
    presentLoaded();
    typePin(QStringLiteral("1234"));
    // Revealing copies the PIN into the plain field, so the test can then check that both fields
    // get cleared.
    QTest::mouseClick(find<QToolButton>("pinRevealButton"), Qt::LeftButton);
    ASSERT_EQ(find<QLineEdit>("pinPlainField")->text(), QStringLiteral("1234"));
    GetParam().end(*this, *controller);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_NE(results.front().asCancelled(), nullptr);
    EXPECT_EQ(results.front().asCancelled()->reason, GetParam().reason);
    EXPECT_FALSE(controller->isPresenting());
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::accessory);
    EXPECT_EQ(pinField()->text(), QString());
    EXPECT_EQ(find<QLineEdit>("pinPlainField")->text(), QString());
    EXPECT_EQ(otpField()->text(), QString());
    // Nothing more arrives afterwards, whatever else happens.
    controller->abandonRequest();
    QTest::mouseClick(cancelButton(), Qt::LeftButton);
    EXPECT_EQ(results.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Ending,
    ::testing::Values(
        EndCase{"CancelButton",
                [](PanelTest&, RestSignatureWindowController& c) {
                    QTest::mouseClick(c.window()->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
                },
                Result::Cancelled::Reason::user},
        EndCase{"EscapeKey",
                [](PanelTest&, RestSignatureWindowController& c) {
                    // Escape goes to the plain field because the reveal made it the visible,
                    // focused one.
                    QTest::keyClick(c.window()->findChild<QLineEdit*>(QStringLiteral("pinPlainField")), Qt::Key_Escape);
                },
                Result::Cancelled::Reason::user},
        EndCase{"WindowClose", [](PanelTest&, RestSignatureWindowController& c) { c.window()->close(); },
                Result::Cancelled::Reason::user},
        EndCase{"Abandonment", [](PanelTest&, RestSignatureWindowController& c) { c.abandonRequest(); },
                Result::Cancelled::Reason::requesterGone},
        EndCase{"SessionEnded", [](PanelTest&, RestSignatureWindowController& c) { c.sessionEnded(); },
                Result::Cancelled::Reason::sessionEnded}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Presentation, AbandonmentExplainsWhoStoppedWaiting) {
    setUp();
    present();
    controller->abandonRequest();
    auto* alert = controller->abandonedAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    // The alert is non-modal, so the app stays usable while it shows.
    EXPECT_EQ(alert->windowModality(), Qt::NonModal);
    EXPECT_EQ(alert->text(), QStringLiteral("The signing request expired"));
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("Text Editor stopped waiting for this signature, so the window was closed. Sign again from the app."));
    alert->close();

    // Each abandonment ends its own presentation, so two results are expected; an unknown pid
    // makes the alert name "The app" instead of a requester.
    present(request(sha256, 999));
    controller->abandonRequest();
    ASSERT_NE(controller->abandonedAlert(), nullptr);
    EXPECT_TRUE(controller->abandonedAlert()->informativeText().startsWith(QStringLiteral("The app stopped waiting")));
    EXPECT_EQ(results.size(), 2u);
}

TEST_F(Presentation, AbandonmentWhileIdleDoesNothing) {
    setUp();
    controller->abandonRequest();
    EXPECT_EQ(controller->abandonedAlert(), nullptr);
    EXPECT_TRUE(results.empty());
}

// A stalled challenge keeps the panel busy. Escape and the disabled Cancel button then deliver
// nothing, but closing the window still cancels.
TEST_F(Presentation, EscapeAndCancelWaitWhileBusyButTheCloseButtonDoesNot) {
    setUp();
    presentLoaded();
    typePin(QStringLiteral("1234"));
    service.reactNext(Service::challengePath, Service::Reaction::stall());
    clickSign();
    ASSERT_TRUE(controller->isBusy());
    EXPECT_FALSE(cancelButton()->isEnabled());
    EXPECT_TRUE(find("spinner")->isVisible());
    QTest::keyClick(controller->window(), Qt::Key_Escape);
    EXPECT_TRUE(results.empty());
    controller->window()->close();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results.front().isCancelled());
}

TEST_F(Presentation, ChangingTheCertificateCancelsFirstThenSwitches) {
    setUp();
    RemoteSessionStore::setCredentialCount(2);
    std::vector<std::string> order;
    // Records how many results existed when the switch callback ran; "switch:1" proves the
    // cancellation was delivered before the switch.
    controller->onSwitchCertificate = [&] { order.push_back("switch:" + std::to_string(results.size())); };
    present();
    QTest::mouseClick(find<QPushButton>("changeButton"), Qt::LeftButton);
    auto* sheet = controller->changeCertificateSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->text(), QStringLiteral("Change certificate?"));
    EXPECT_TRUE(sheet->informativeText().startsWith(QStringLiteral("Text Editor prepared this request")));
    // Keeping changes nothing.
    QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("keepCertificateButton")), Qt::LeftButton);
    EXPECT_TRUE(controller->isPresenting());
    EXPECT_TRUE(order.empty());

    QTest::mouseClick(find<QPushButton>("changeButton"), Qt::LeftButton);
    sheet = controller->changeCertificateSheet();
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("confirmChangeButton")), Qt::LeftButton);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_NE(results.front().asCancelled(), nullptr);
    EXPECT_EQ(results.front().asCancelled()->reason, Result::Cancelled::Reason::certificateChange);
    EXPECT_EQ(order, std::vector<std::string>{"switch:1"});
    EXPECT_FALSE(controller->window()->isVisible());
}

TEST_F(Presentation, AnEndedPresentationClosesItsSheetWithoutSwitching) {
    setUp();
    RemoteSessionStore::setCredentialCount(2);
    int switches = 0;
    controller->onSwitchCertificate = [&] { ++switches; };
    present();
    QTest::mouseClick(find<QPushButton>("changeButton"), Qt::LeftButton);
    // QPointer becomes null if abandoning deletes the sheet. Confirm is clicked only if the sheet
    // survived 2 s, and neither path may switch certificates; the single result comes from the
    // abandonment.
    QPointer sheet = controller->changeCertificateSheet();
    ASSERT_TRUE(sheet);
    QPushButton* confirm = sheet->findChild<QPushButton*>(QStringLiteral("confirmChangeButton"));
    controller->abandonRequest();
    testsupport::spinUntil([&] { return sheet.isNull(); }, 2s);
    if (sheet) QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_EQ(switches, 0);
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(Presentation, PinRevealAndSignEnabling) {
    setUp();
    presentLoaded();
    auto* reveal = find<QToolButton>("pinRevealButton");
    auto* plain = find<QLineEdit>("pinPlainField");
    // A PIN made only of whitespace keeps Sign disabled and the reveal button hidden; once "12"
    // follows the whitespace, both become available.
    pinField()->setText(QStringLiteral("  \t"));
    EXPECT_FALSE(signButton()->isEnabled());
    EXPECT_FALSE(reveal->isVisibleTo(controller->window()));
    typePin(QStringLiteral("12"));
    EXPECT_TRUE(signButton()->isEnabled());
    EXPECT_TRUE(reveal->isVisibleTo(controller->window()));
    EXPECT_EQ(pinField()->echoMode(), QLineEdit::Password);

    QTest::mouseClick(reveal, Qt::LeftButton);
    EXPECT_TRUE(plain->isVisibleTo(controller->window()));
    EXPECT_FALSE(pinField()->isVisibleTo(controller->window()));
    // Revealing carries the text over as it is, whitespace included, and edits made in the plain
    // field return to the hidden one.
    EXPECT_EQ(plain->text(), QStringLiteral("  \t12"));
    QTest::keyClicks(plain, QStringLiteral("34"));
    QTest::mouseClick(reveal, Qt::LeftButton);
    EXPECT_EQ(pinField()->text(), QStringLiteral("  \t1234"));

    // Undo cannot bring a PIN back, not even in the field that shows it.
    QTest::mouseClick(reveal, Qt::LeftButton);
    QTest::keyClicks(plain, QStringLiteral("56"));
    plain->selectAll();
    QTest::keyClick(plain, Qt::Key_Backspace);
    ASSERT_EQ(plain->text(), QString());
    // After select-all and Backspace, Ctrl+Z must leave the plain field empty instead of restoring
    // the deleted digits.
    QTest::keyClick(plain, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(plain->text(), QString());
}

TEST_F(Presentation, ANewPresentationStartsFromThePinStep) {
    setUp();
    presentLoaded();
    typePin(QStringLiteral("1234"));
    signAndSettle();
    ASSERT_TRUE(controller->isOTPStep());
    EXPECT_EQ(signButton()->text(), QStringLiteral("Authorize"));
    QTest::mouseClick(cancelButton(), Qt::LeftButton);

    // After a cancel at the code step, a new presentation shows the PIN stack again, with "Sign"
    // on the button, no status, and Send SMS enabled.
    present();
    EXPECT_FALSE(controller->isOTPStep());
    EXPECT_TRUE(find("pinStack")->isVisibleTo(controller->window()));
    EXPECT_FALSE(find("otpStack")->isVisibleTo(controller->window()));
    EXPECT_EQ(signButton()->text(), QStringLiteral("Sign"));
    EXPECT_EQ(find<QLabel>("titleLabel")->text(), QStringLiteral("Text Editor wants to sign with your certificate"));
    EXPECT_EQ(status(), QString());
    EXPECT_TRUE(sendSMSButton()->isEnabled());
}

// However the last presentation left the panel, the next one types into the PIN field.
TEST_F(Presentation, EveryPresentationStartsWithTheFocusOnThePinField) {
    setUp();
    const std::vector<std::pair<const char*, std::function<void()>>> endings{
        {"CancelClicked", [&] { QTest::mouseClick(cancelButton(), Qt::LeftButton); }},
        {"CodeStepThenClosed",
         [&] {
             signAndSettle();
             // ASSERT_TRUE inside a lambda only returns from the lambda, so the loop carries on
             // with the next check.
             ASSERT_TRUE(controller->isOTPStep());
             QTest::mouseClick(otpField(), Qt::LeftButton);
             controller->window()->close();
         }},
        {"PinShownThenAbandoned", [&] {
             QTest::mouseClick(find<QToolButton>("pinRevealButton"), Qt::LeftButton);
             controller->abandonRequest();
             controller->abandonedAlert()->close();
         }}};
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        presentLoaded();
        typePin(QStringLiteral("1234"));
        end();
        ASSERT_FALSE(controller->isPresenting());
        presentLoaded();
        // Focus is read only once the window is active, since QApplication::focusWidget() refers
        // to the active window.
        ASSERT_TRUE(QTest::qWaitForWindowActive(controller->window()));
        EXPECT_EQ(QApplication::focusWidget(), pinField());
        QTest::mouseClick(cancelButton(), Qt::LeftButton);
    }
}

TEST_F(Presentation, HeightFollowsTheRowsAndWidthStays) {
    setUp();
    presentLoaded();
    const int emptyHeight = controller->window()->height();
    typePin(QStringLiteral("1234"));
    const int pinStepHeight = controller->window()->height();
    // Typing makes the reveal button appear, and that must not change the row's height.
    EXPECT_EQ(pinStepHeight, emptyHeight) << "the eye button changed the row's height";
    signAndSettle();
    ASSERT_TRUE(controller->isOTPStep());
    EXPECT_EQ(controller->window()->width(), 540);
    EXPECT_NE(controller->window()->height(), pinStepHeight);
    const int codeStepHeight = controller->window()->height();
    QTest::mouseClick(find<QToolButton>("backButton"), Qt::LeftButton);
    EXPECT_FALSE(controller->isOTPStep());
    EXPECT_EQ(controller->window()->height(), pinStepHeight);
    EXPECT_NE(codeStepHeight, pinStepHeight);
    // The window is never shorter than its layout needs at the fixed 540 px width.
    EXPECT_GE(controller->window()->height(), controller->window()->layout()->totalHeightForWidth(540));
}

}  // namespace
