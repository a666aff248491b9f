// The road of one signature through the running agent: a request on the real
// socket, the update gate, one request at a time, the panel, exactly one
// reply, and a requester that stops waiting.
#include "tests/delegate/DelegateFixture.h"

#include "tests/fakes/RawSigningClient.h"
#include "tests/support/QtPrinters.h"

#include <QApplication>
#include <QMessageBox>
#include <gtest/gtest.h>

using namespace delegatetest;
using testsupport::spinUntil;
using Reply = KorvalithSigningXPC::SignReply;

namespace {

// Logged when the requester drops its connection while its request is on the panel; the
// abandonment tests expect it exactly once, however late the service's answer arrives.
const QString abandonLine = QStringLiteral("ERROR XPC: extensia a renunțat la cererea de semnare — închid panoul");
// Compared whole inside a Reply, so any change to the agent's busy text must be made here too.
const std::string busyText = "A signing operation is already in progress. Wait for it to finish.";
const std::string cancelledText = "The operation was cancelled.";

// Each test starts from a stored certificate and a session that does not stay signed in, and calls
// start() itself, so the service, the gate and credentials can be set beforehand.
class SignRoad : public DelegateTest {
protected:
    void SetUp() override {
        DelegateTest::SetUp();
        storeCertificate();
        signIn(false);
    }

    static RawSigningClient::Bytes request() {
        // Asks for the fixture's stored container, with the fixture's digest and the SHA-256 hash
        // OID, so the panel accepts it.
        return RawSigningClient::requestFrame(container.toStdString(), digestBase64(), sha256.toStdString());
    }
    // A client that has asked and whose request the panel shows.
    void presentOn(RawSigningClient& client) {
        client.send(request());
        // spinUntil runs the event loop until the controller reports presenting, which means the
        // frame has crossed the socket and passed the update gate.
        ASSERT_TRUE(spinUntil([&] { return delegate->signController().isPresenting(); }));
    }
    // Everything queued before it has run, replies included.
    void barrier() {
        // A fresh connection, so the barrier never runs into the one-request-per-connection rule.
        RawSigningClient client;
        // A container that is not published fails without showing the panel (see
        // AFailureOfThePanelReachesTheRequesterAsItsMessage), so its reply comes back quickly.
        client.send(RawSigningClient::requestFrame("not-published", digestBase64(), sha256.toStdString()));
        ASSERT_TRUE(client.awaitReply());
    }
    // Reads the window's visibility, which can differ from isPresenting; several tests check both.
    bool panelShown() const { return delegate->signController().window()->isVisible(); }
    // The service's late signature has reached the agent.
    static bool signatureArrived(const LogCapture& log) {
        // filter matches substrings, so any logged HTTP 200 line for signHash counts.
        return !log.lines().filter(QStringLiteral("INFO REST /v2/signatures/signHash → HTTP 200")).isEmpty();
    }
};

}  // namespace

TEST_F(SignRoad, APinOnlySignatureGoesBackAsItsBytes) {
    // A PIN-only authorization expression lets signWithPin finish the signature with no further
    // step.
    service.credentials().first().authExpression = QStringLiteral("PIN");
    start();
    RawSigningClient client;
    // Captured before the request is sent, so the first two lines are the receipt lines checked
    // below.
    LogCapture log;
    presentOn(client);

    signWithPin();

    const auto reply = client.awaitReply();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->signatureBase64);
    EXPECT_FALSE(reply->errorMessage);
    EXPECT_FALSE(reply->cancelled);
    const QByteArray signature = QByteArray::fromBase64(QByteArray::fromStdString(*reply->signatureBase64));
    EXPECT_EQ(signature.size(), 256);
    // Exactly one call to signHash: the PIN path does not retry or sign twice.
    EXPECT_EQ(service.requestsTo(fakes::FakeSigningService::signHashPath).size(), 1);
    const QStringList lines = log.lines();
    EXPECT_EQ(lines.mid(0, 2), (QStringList{QStringLiteral("INFO XPC: cerere semnare hashOid=") + sha256,
                                            QStringLiteral("INFO Cerere semnare: hashOid=") + sha256}));
    EXPECT_EQ(lines.count(QStringLiteral("INFO Semnare reușită: 256 bytes")), 1) << log.text().toStdString();
    // A successful signature closes the panel.
    EXPECT_FALSE(panelShown());
}

// The reply goes first; the alert comes on a later turn of the event loop.
TEST_F(SignRoad, WhileAnUpdateIsRequiredTheRefusalIsSentBeforeTheAlertShows) {
    // Saved before start() so the gate already requires the update when the first request arrives.
    gate.saveRequirement(UpdatePolicy::Requirement{QStringLiteral("200"), QStringLiteral("2.0.0")});
    start();
    RawSigningClient client;
    bool replyBeforeAlert = false;
    int alertsShown = 0;
    // Sees every widget's events through the application; it reacts only to the Show event of a
    // QMessageBox and returns false so the event still reaches the box.
    struct ShowWatch : QObject {
        std::function<void()> onShow;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched)) onShow();
            return false;
        }
    } watch;
    watch.onShow = [&] {
        ++alertsShown;
        // Polls the socket at the moment the alert shows; true only if the refusal was already
        // written.
        replyBeforeAlert = client.poll();
    };
    qApp->installEventFilter(&watch);
    // Start-up traffic is cleared so the final check covers only this request.
    service.clearRequests();
    LogCapture log;

    client.send(request());

    const auto reply = client.awaitReply();
    ASSERT_TRUE(spinUntil([&] { return updater.requiredUpdateAlert() != nullptr; }));
    // Removed before the checks, so no later message box runs onShow against these locals.
    qApp->removeEventFilter(&watch);
    // Reply fields: signature, error message, cancelled flag. A refusal carries text and is not a
    // cancellation.
    EXPECT_EQ(reply, (Reply{std::nullopt, "Korvalith must be updated to version 2.0.0 before signing.", false}));
    EXPECT_EQ(alertsShown, 1);
    EXPECT_TRUE(replyBeforeAlert);
    // Either text of the alert may name the version.
    EXPECT_TRUE(updater.requiredUpdateAlert()->informativeText().contains(QStringLiteral("2.0.0")) ||
                updater.requiredUpdateAlert()->text().contains(QStringLiteral("2.0.0")));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("ERROR Cerere semnare refuzată — update obligatoriu la 2.0.0")));
    EXPECT_FALSE(delegate->signController().isPresenting());
    EXPECT_TRUE(service.requests().isEmpty()) << "nothing reaches the service";
}

TEST_F(SignRoad, ASecondRequestWhileThePanelShowsIsRefusedAndTheFirstGoesOn) {
    service.credentials().first().authExpression = QStringLiteral("PIN");
    start();
    RawSigningClient first;
    presentOn(first);
    // Captured after the first request shows, so only the second request's lines are searched.
    LogCapture log;

    RawSigningClient second;
    second.send(request());

    // Busy is an error, not a cancellation, and the first request stays on the panel.
    EXPECT_EQ(second.awaitReply(), (Reply{std::nullopt, busyText, false}));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("ERROR Cerere semnare respinsă — o semnare este deja în curs")));
    EXPECT_TRUE(delegate->signController().isPresenting());
    EXPECT_EQ(first.replyCount(), 0u);

    signWithPin();
    const auto reply = first.awaitReply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->signatureBase64);
}

// Closing the panel while the service is still signing answers once; the
// signature that comes afterwards is dropped.
TEST_F(SignRoad, EachRequestIsAnsweredExactlyOnce) {
    service.credentials().first().authExpression = QStringLiteral("PIN");
    start();
    RawSigningClient client;
    presentOn(client);
    // The service keeps its signHash answers until releaseHeldAnswers, so the window closes while
    // the signature is still in flight.
    service.holdAnswers(fakes::FakeSigningService::signHashPath);
    signWithPin();
    // Waits until the signHash call has reached the service; closing any earlier would test a
    // different path.
    ASSERT_TRUE(spinUntil([&] { return !service.requestsTo(fakes::FakeSigningService::signHashPath).isEmpty(); }));

    delegate->signController().window()->close();

    EXPECT_EQ(client.awaitReply(), (Reply{std::nullopt, cancelledText, true}));
    // Captured after the cancellation, so signatureArrived sees only the late answer.
    const LogCapture log;
    EXPECT_EQ(service.releaseHeldAnswers(), 1);
    ASSERT_TRUE(spinUntil([&] { return signatureArrived(log); }));
    barrier();
    // The barrier ensures any second reply was already sent; poll reads it in, and replyCount
    // stays 1 only if the late signature was dropped.
    client.poll();
    EXPECT_EQ(client.replyCount(), 1u);
}

// The application gives up (its module closes the connection): the panel
// closes with the explanation, and the late ending of the request goes nowhere.
TEST_F(SignRoad, ARequesterThatStopsWaitingClosesThePanelAndItsLateAnswerGoesNowhere) {
    service.credentials().first().authExpression = QStringLiteral("PIN");
    start();
    // Held in a unique_ptr so that reset() closes the socket in the middle of the test.
    auto client = std::make_unique<RawSigningClient>();
    presentOn(*client);
    service.holdAnswers(fakes::FakeSigningService::signHashPath);
    signWithPin();
    ASSERT_TRUE(spinUntil([&] { return !service.requestsTo(fakes::FakeSigningService::signHashPath).isEmpty(); }));
    LogCapture log;

    // Destroying the client closes its connection, which the agent takes as the requester giving
    // up.
    client.reset();

    ASSERT_TRUE(spinUntil([&] { return !delegate->signController().isPresenting(); }));
    EXPECT_FALSE(panelShown());
    ASSERT_NE(delegate->signController().abandonedAlert(), nullptr);
    EXPECT_TRUE(delegate->signController().abandonedAlert()->isVisible());
    service.releaseHeldAnswers();
    ASSERT_TRUE(spinUntil([&] { return signatureArrived(log); }));
    barrier();
    EXPECT_EQ(log.lines().count(abandonLine), 1);
    EXPECT_EQ(log.lines().count(QStringLiteral("INFO Semnare anulată — aplicația solicitantă nu mai așteaptă")), 1);
    EXPECT_TRUE(log.lines().filter(QStringLiteral("Semnare anulată de utilizator")).isEmpty());
    // Neither a user cancellation nor a success is logged, although the service's signature does
    // arrive after the abandonment.
    EXPECT_TRUE(log.lines().filter(QStringLiteral("Semnare reușită")).isEmpty());
}

// One request per connection: a client that asks again on the same
// connection while its first request shows is closed unanswered, which
// abandons the first one and closes its panel.
TEST_F(SignRoad, ASecondRequestOnAWaitingConnectionClosesItAndAbandonsTheFirst) {
    // The default authorization expression is enough here, since no signature is made.
    start();
    RawSigningClient client;
    presentOn(client);
    LogCapture log;

    client.send(request());
    // The agent closes this connection without replying to either request.
    EXPECT_TRUE(client.awaitClosedByAgent());
    EXPECT_EQ(client.replyCount(), 0u);
    ASSERT_TRUE(spinUntil([&] { return !delegate->signController().isPresenting(); }));
    ASSERT_NE(delegate->signController().abandonedAlert(), nullptr);
    EXPECT_EQ(log.lines().count(abandonLine), 1);
    // Counts the receipt line after capture began; zero shows the second frame was never taken as
    // a request.
    EXPECT_EQ(log.lines().count(QStringLiteral("INFO XPC: cerere semnare hashOid=") + sha256), 0)
        << "the second request was taken";
}

// A request the panel cannot show fails with the panel's own text.
TEST_F(SignRoad, AFailureOfThePanelReachesTheRequesterAsItsMessage) {
    start();
    RawSigningClient client;
    LogCapture log;
    // The container is not published, so the panel refuses the request before it shows.
    client.send(RawSigningClient::requestFrame("not-published", digestBase64(), sha256.toStdString()));

    EXPECT_EQ(client.awaitReply(), (Reply{std::nullopt, "Invalid signing request.", false}));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("ERROR Semnare eșuată: Invalid signing request.")));
    EXPECT_FALSE(panelShown());
}

TEST_F(SignRoad, CancelInThePanelIsACancellationForTheRequester) {
    start();
    RawSigningClient client;
    presentOn(client);
    LogCapture log;

    // Finds the panel's button by its object name and clicks it, as the user would.
    panelWidget<QPushButton>("cancelButton")->click();

    EXPECT_EQ(client.awaitReply(), (Reply{std::nullopt, cancelledText, true}));
    EXPECT_EQ(log.lines().count(QStringLiteral("INFO Semnare anulată de utilizator")), 1);
}

// However a presentation ends without a signature, the requester gets a
// cancellation and the log says who ended it.
TEST_F(SignRoad, ACancellationIsLoggedWithWhoEndedIt) {
    using Reason = RestSignatureWindowController::SignResult::Cancelled::Reason;
    // Each cancellation reason mapped to its exact log line; sessionEnded is called here without a
    // reason, so its line has no parenthesis.
    const std::pair<Reason, QString> rows[] = {
        {Reason::user, QStringLiteral("INFO Semnare anulată de utilizator")},
        {Reason::requesterGone, QStringLiteral("INFO Semnare anulată — aplicația solicitantă nu mai așteaptă")},
        {Reason::certificateChange, QStringLiteral("INFO Semnare anulată — utilizatorul schimbă certificatul")},
        {Reason::sessionEnded, QStringLiteral("INFO Semnare anulată — sesiunea se încheie")},
    };
    start();
    for (const auto& [reason, line] : rows) {
        SCOPED_TRACE(line.toStdString());
        LogCapture log;
        std::vector<SigningXPCService::Result> replies;
        // Called directly, with no socket or panel, so each reason is tested alone; the callback
        // collects every reply it is given.
        delegate->completeSignRequest(RestSignatureWindowController::SignResult::cancelled(reason),
                                      [&](const SigningXPCService::Result& reply) { replies.push_back(reply); });
        EXPECT_EQ(log.lines(), QStringList{line});
        ASSERT_EQ(replies.size(), 1u);
        // The error alternative of Result holds a std::exception; the dynamic_cast checks it is
        // the agent's SignError of kind cancelled.
        const auto* error = std::get_if<std::shared_ptr<const std::exception>>(&replies.front());
        ASSERT_NE(error, nullptr);
        const auto* signError = dynamic_cast<const AppDelegate::SignError*>(error->get());
        ASSERT_NE(signError, nullptr);
        EXPECT_EQ(signError->kind(), AppDelegate::SignError::Kind::cancelled);
    }
}

namespace {

// Names one way a session can end: a name for the test name and printer, the action that ends it,
// and the reason text expected in the log.
struct SessionEndCase {
    const char* name;
    // A plain function pointer, so each case must be a lambda without captures.
    void (*end)(AppDelegate&, FakePowerOffNotifier&);
    QString reason;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const SessionEndCase& c, std::ostream* os) { *os << c.name; }

class RequestOpenAtTheSessionsEnd : public SignRoad, public ::testing::WithParamInterface<SessionEndCase> {};

}  // namespace

// A request still open when the session ends (log-out, quit or a lost
// display, sign-out) goes back as a cancellation, and the log says the
// session ended and why: the user did not cancel it.
TEST_P(RequestOpenAtTheSessionsEnd, IsCancelledAndLoggedWithTheSessionsReason) {
    start();
    RawSigningClient client;
    presentOn(client);
    LogCapture log;

    // Ends the session while the panel still shows the request.
    GetParam().end(*delegate, powerOff);

    EXPECT_FALSE(delegate->signController().isPresenting());
    // %1 takes the case's reason constant, so each ending must log its own reason.
    EXPECT_EQ(log.lines().count(QStringLiteral("INFO Semnare anulată — sesiunea se încheie (%1)").arg(GetParam().reason)), 1)
        << log.text().toStdString();
    EXPECT_TRUE(log.lines().filter(QStringLiteral("Semnare anulată de utilizator")).isEmpty());
    // The cancellation still reaches the requester after the session's end.
    EXPECT_EQ(client.awaitReply(), (Reply{std::nullopt, cancelledText, true}));
}

// Three endings: the power-off notifier, the quit callback, and removing the certificate from the
// menu bar; each test's name comes from the case name.
INSTANTIATE_TEST_SUITE_P(
    Endings, RequestOpenAtTheSessionsEnd,
    ::testing::Values(SessionEndCase{"PowerOff", [](AppDelegate&, FakePowerOffNotifier& stop) { stop.request(); },
                                     AppDelegate::powerOffReason},
                      SessionEndCase{"Quit", [](AppDelegate& agent, FakePowerOffNotifier&) { agent.applicationWillTerminate(); },
                                     AppDelegate::quitReason},
                      SessionEndCase{"SignOut",
                                     [](AppDelegate& agent, FakePowerOffNotifier&) {
                                         // Removing the certificate from the menu is the sign-out,
                                         // logged with the user-request reason.
                                         agent.menuBarController().onRemoveCertificate();
                                     },
                                     AppDelegate::userRequestReason}),
    [](const auto& info) { return std::string(info.param.name); });
