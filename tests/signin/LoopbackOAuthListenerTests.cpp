/*
 * Exercises LoopbackOAuthListener, the local HTTP endpoint that receives a sign-in's browser
 * redirect, both through its static helpers and over real loopback sockets. The static functions
 * parseQuery, answer, refusal and redirectURI are checked directly against fixed inputs and
 * expected bytes. Socket tests start a listener on port 0 with a ManualClock, so deadlines and
 * time-outs move only when a test advances the clock. Most of them set the expected state, start
 * the listener and then begin waitForCallback, holding its outcome through watch and turning the
 * event loop with spinUntil until the outcome is done. Client connects through Qt, while
 * KernelClient writes at the system level, so bytes can be in place before the listener reacts to
 * them.
 */
#include "agent/service/LoopbackOAuthListener.h"
#include "tests/fakes/ManualClock.h"
#include "tests/support/TaskOutcome.h"
#include "tests/support/TestSupport.h"
#include "tests/signin/LoopbackClient.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using testsupport::spinUntil;
using testsupport::watch;
using signintest::Client;
using signintest::KernelClient;
using signintest::hasIpv6Loopback;
using signintest::listensHere;
using Parameters = LoopbackOAuthListener::Parameters;
using ListenerError = LoopbackOAuthListener::ListenerError;

namespace {

// The clock never gets this far unless a test moves it.
constexpr auto noTimeout = 300s;

// Turns a failed outcome into the ListenerError kind it carries, so tests can compare kinds with
// EXPECT_EQ. A null pointer (the wait succeeded) and an exception of any other type both give
// nullopt, which equals no kind and so fails the comparison instead of throwing out of the test.
std::optional<ListenerError::Kind> errorKind(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const ListenerError& e) {
        return e.kind();
    } catch (...) {
        return std::nullopt;
    }
}


// ---- the request line ------------------------------------------------------

struct QueryCase {
    // Becomes the generated case name through the naming lambda, so it must be a valid gtest name
    // (letters, digits, underscores) and unique within the suite.
    const char* name;
    const char* request;
    // The whole map parseQuery must return. An empty map also covers rejection: BadPercentEscape
    // expects nothing at all, not a map with just the bad item left out.
    Parameters expected;
};

// gtest finds PrintTo through argument-dependent lookup; printing only the name keeps failure
// output short instead of dumping request bytes and maps.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class QueryParsing : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryParsing, ReadsTheQueryOfTheRequestLine) {
    // parseQuery is fed the whole request text, head and all, and must pick out only the first
    // line's target.
    EXPECT_EQ(LoopbackOAuthListener::parseQuery(QString::fromUtf8(GetParam().request)), GetParam().expected);
}

// The cases pin decoding that depends on the parameter: percent escapes are decoded everywhere,
// but '+' becomes a blank only in error and error_description, while code and state keep it as it
// stands. Only the request line's target counts; a query in a header, a missing '?' or a missing
// target gives an empty map, and a repeated name keeps its last value.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryParsing,
    ::testing::Values(
        QueryCase{"CodeAndState", "GET /?code=abc&state=xyz HTTP/1.1\r\nHost: localhost\r\n\r\n",
                  {{"code", "abc"}, {"state", "xyz"}}},
        QueryCase{"PercentDecoded",
                  "GET /?error=access_denied&error_description=User%20cancelled HTTP/1.1\r\n\r\n",
                  {{"error", "access_denied"}, {"error_description", "User cancelled"}}},
        QueryCase{"LaterNameReplacesEarlier", "GET /?code=1&code=2 HTTP/1.1\r\n\r\n", {{"code", "2"}}},
        QueryCase{"PlusStaysPlus", "GET /?code=a+b HTTP/1.1\r\n\r\n", {{"code", "a+b"}}},
        QueryCase{"ErrorTextsFormDecodedStateKeepsPlus",
                  "GET /?error=access+denied&error_description=C%2B%2B+client&state=s+t HTTP/1.1\r\n\r\n",
                  {{"error", "access denied"}, {"error_description", "C++ client"}, {"state", "s+t"}}},
        QueryCase{"EncodedDelimitersAreData", "GET /?code=a%26b%3Dc HTTP/1.1\r\n\r\n", {{"code", "a&b=c"}}},
        QueryCase{"Utf8Decoded", "GET /?d=%C8%9Bar%C4%83 HTTP/1.1\r\n\r\n", {{"d", QStringLiteral("țară")}}},
        QueryCase{"ItemWithoutEqualsSkipped", "GET /?flag&code=abc HTTP/1.1\r\n\r\n", {{"code", "abc"}}},
        QueryCase{"EmptyValueKept", "GET /?code=&state=s HTTP/1.1\r\n\r\n", {{"code", ""}, {"state", "s"}}},
        QueryCase{"LineFeedsOnly", "GET /?code=abc HTTP/1.1\nHost: x\n\n", {{"code", "abc"}}},
        QueryCase{"ExtraBlanksBetweenParts", "GET   /?code=abc   HTTP/1.1\r\n\r\n", {{"code", "abc"}}},
        QueryCase{"MethodNotChecked", "POST /?code=abc HTTP/1.1\r\n\r\n", {{"code", "abc"}}},
        QueryCase{"OnlyTheRequestLineCounts", "GET /favicon.ico HTTP/1.1\r\nReferer: /?code=abc\r\n\r\n", {}},
        QueryCase{"NoQuery", "GET /favicon.ico HTTP/1.1\r\n\r\n", {}},
        QueryCase{"NoTarget", "GET\r\n\r\n", {}},
        QueryCase{"Empty", "", {}},
        QueryCase{"OnlyLineBreaks", "\r\n\r\n", {}},
        QueryCase{"BadPercentEscape", "GET /?code=%zz HTTP/1.1\r\n\r\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoopbackAnswer, IsTheFixedPageAndClosesTheConnection) {
    const QByteArray& answer = LoopbackOAuthListener::answer();
    // indexOf gives -1 when there is no blank line, so asserting a positive split keeps left and
    // mid below from reading the wrong bytes.
    const qsizetype split = answer.indexOf("\r\n\r\n");
    ASSERT_GT(split, 0);
    const QByteArray head = answer.left(split);
    // The 4 skips the CRLF CRLF separator itself, so the body starts at its first byte.
    const QByteArray body = answer.mid(split + 4);
    EXPECT_EQ(head,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 290\r\n"
              "Connection: close");
    // Ties the declared Content-Length to the body actually sent: changing the page text without
    // changing the header fails here.
    EXPECT_EQ(body.size(), 290);
    EXPECT_TRUE(body.startsWith("<!doctype html>"));
    EXPECT_TRUE(body.contains("<p>Authentication complete. You can close this window and return to the app.</p>"));
    EXPECT_TRUE(body.endsWith("</body></html>"));
}

TEST(LoopbackAnswer, RedirectUriNamesLocalhostAndThePort) {
    // With no argument redirectURI must name callbackPort; with an argument it names that port
    // instead, always on host localhost with no path.
    EXPECT_EQ(LoopbackOAuthListener::callbackPort, 9111);
    EXPECT_EQ(LoopbackOAuthListener::redirectURI(), QStringLiteral("http://localhost:9111"));
    EXPECT_EQ(LoopbackOAuthListener::redirectURI(40123), QStringLiteral("http://localhost:40123"));
}

// ---- requests over the socket ------------------------------------------------

// The state every listener below expects, as its sign-in would set it.
const QString expectedState = QStringLiteral("xyz");
// The parameters redirectRequest must produce; the fixture's helper and the Addresses tests
// compare outcomes against it.
const Parameters redirected{{"code", "abc"}, {"state", "xyz"}};
constexpr char redirectRequest[] = "GET /?code=abc&state=xyz HTTP/1.1\r\n\r\n";

// A started listener of one sign-in, already waiting for its redirect.
class WaitingListener : public ::testing::Test {
protected:
    // The state is set before start, and the wait begins before any client connects, so every test
    // of this fixture sees a listener whose outcome is still pending and is polled through its
    // done flag.
    void SetUp() override {
        listener.setExpectedState(expectedState);
        listener.start();
        outcome = watch(listener.waitForCallback(noTimeout));
    }

    // The browser's redirect, on a connection of its own, gets the page and ends the wait.
    void expectTheRedirectEndsTheWait() {
        // Opens a fresh connection on each call, so it works after other clients were refused or
        // dropped. Its ASSERTs return only from this helper, so a caller keeps running after a
        // failure here.
        Client redirect(QHostAddress::LocalHost, listener.port());
        ASSERT_TRUE(redirect.connected()) << "the listener stopped";
        redirect.send(redirectRequest);
        // The outcome is checked first and the page second; response() yields the page only once
        // the listener has closed the connection, so both the result and the close are verified.
        ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
        EXPECT_EQ(outcome->value, redirected);
        EXPECT_EQ(redirect.response(), LoopbackOAuthListener::answer());
    }

    // Declared before listener, which takes it in its constructor: members are built in
    // declaration order and destroyed in reverse, so the clock outlives the listener.
    ManualClock clock;
    // Port 0 lets the system pick a free port, read back through port(), so parallel runs do not
    // collide.
    LoopbackOAuthListener listener{0, clock};
    std::shared_ptr<testsupport::TaskOutcome<Parameters>> outcome;
};

struct RequestCase {
    const char* name;
    // Client::send turns the event loop after each piece, so the listener reads each one on its
    // own before the next arrives.
    QList<QByteArray> pieces;
    // CutShortByTheClient sends only the request line, without the blank line, then aborts; it
    // still expects the parameters, so a closed connection counts as the end of the request.
    bool clientCloses;  // the client hangs up after its last piece
    Parameters expected;
    // False only skips the page check; it does not assert that no page was sent.
    bool pageExpected;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class Requests : public WaitingListener, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, TheRedirectGetsThePageAndEndsTheWait) {
    const RequestCase& c = GetParam();
    Client client(QHostAddress::LocalHost, listener.port());
    ASSERT_TRUE(client.connected());
    for (const QByteArray& piece : c.pieces) {
        // Before each piece the wait must still be pending: a partial request must not end it.
        EXPECT_FALSE(outcome->done) << "ended before the request was whole";
        client.send(piece);
    }
    if (c.clientCloses) client.close();

    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->value.has_value());
    EXPECT_EQ(*outcome->value, c.expected);
    if (c.pageExpected) {
        EXPECT_EQ(client.response(), LoopbackOAuthListener::answer());
    }
}

// A redirect request line followed by a header of 70000 filler bytes that never ends;
// OverlongHeaderIsCut expects the parameters from the request line anyway and does not check the
// page.
QByteArray longHeader() { return "GET /?code=abc&state=xyz HTTP/1.1\r\nX-Filler: " + QByteArray(70000, 'x'); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Requests,
    ::testing::Values(
        RequestCase{"Redirect", {"GET /?code=abc&state=xyz HTTP/1.1\r\nHost: localhost:9111\r\n\r\n"}, false,
                    {{"code", "abc"}, {"state", "xyz"}}, true},
        RequestCase{"RequestInPieces", {"GET /?code=abc&st", "ate=xyz HTTP/1.1\r\nHost: x\r\n", "\r\n"}, false,
                    {{"code", "abc"}, {"state", "xyz"}}, true},
        RequestCase{"ErrorWithTheState", {"GET /?error=access_denied&state=xyz HTTP/1.1\r\n\r\n"}, false,
                    {{"error", "access_denied"}, {"state", "xyz"}}, true},
        RequestCase{"CutShortByTheClient", {"GET /?code=abc&state=xyz HTTP/1.1\r\n"}, true,
                    {{"code", "abc"}, {"state", "xyz"}}, false},
        RequestCase{"OverlongHeaderIsCut", {longHeader()}, false, {{"code", "abc"}, {"state", "xyz"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Anything on this machine can reach the port: a request that is not this
// sign-in's redirect gets the error page and leaves the wait running, and
// the redirect that follows still ends it.
struct RefusedCase {
    const char* name;
    // Sent in a single piece.
    QByteArray request;
    bool clientCloses = false;  // hangs up instead of reading the page
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public WaitingListener, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, GetsTheErrorPageAndTheWaitGoesOn) {
    const RefusedCase& c = GetParam();
    {
        // The block scope destroys this client before the redirect, so its socket is gone while
        // the wait is checked.
        Client other(QHostAddress::LocalHost, listener.port());
        ASSERT_TRUE(other.connected());
        other.send(c.request);
        if (c.clientCloses) {
            other.close();
            // A client that hangs up has no page to read, so the listener forgetting the
            // connection is the sign it handled the close.
            ASSERT_TRUE(spinUntil([&] { return listener.connectionsWaiting() == 0; }));
        } else {
            EXPECT_EQ(other.response(), LoopbackOAuthListener::refusal());
        }
    }
    // One more turn of the event loop gives a wrongly ended wait the chance to show before it is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(outcome->done) << "a request that is not the redirect ended the wait";
    expectTheRedirectEndsTheWait();
}

// The state must match exactly: another value, another letter case or an empty one is refused, as
// is the right state on another path or only in a header. A request that is not valid text, or no
// request at all, is refused the same way.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        RefusedCase{"Empty", "\r\n\r\n"},
        RefusedCase{"EmptyThenGone", "x", true},
        RefusedCase{"Garbage", QByteArray(64 * 1024, '\x01')},
        RefusedCase{"NotUtf8", "GET /?code=\xff\xfe&state=xyz HTTP/1.1\r\n\r\n"},
        RefusedCase{"Favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n"},
        RefusedCase{"NoState", "GET /?code=abc HTTP/1.1\r\n\r\n"},
        RefusedCase{"AnotherState", "GET /?code=abc&state=xyz2 HTTP/1.1\r\n\r\n"},
        RefusedCase{"StateInOtherCase", "GET /?code=abc&state=XYZ HTTP/1.1\r\n\r\n"},
        RefusedCase{"EmptyState", "GET /?code=abc&state= HTTP/1.1\r\n\r\n"},
        RefusedCase{"TheStateOnAnotherPath", "GET /callback?code=abc&state=xyz HTTP/1.1\r\n\r\n"},
        RefusedCase{"TheStateOnlyInAHeader", "GET / HTTP/1.1\r\nReferer: /?code=abc&state=xyz\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the status, headers and one sentence are fixed; Content-Length is built from the measured
// body, so the page text may change while the header must stay consistent with it.
TEST(LoopbackRefusal, IsAnErrorPageThatClosesTheConnection) {
    const QByteArray& refusal = LoopbackOAuthListener::refusal();
    const qsizetype split = refusal.indexOf("\r\n\r\n");
    ASSERT_GT(split, 0);
    const QByteArray body = refusal.mid(split + 4);
    EXPECT_EQ(refusal.left(split), "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                       QByteArray::number(body.size()) + "\r\nConnection: close");
    EXPECT_TRUE(body.contains("Invalid sign-in response (state mismatch)."));
}

// Without setExpectedState no state matches, not even an empty one, so both requests are refused
// and only cancel ends the wait.
TEST(LoopbackListener, WithoutAnExpectedStateNothingEndsTheWait) {
    ManualClock clock;
    LoopbackOAuthListener listener(0, clock);
    listener.start();
    auto outcome = watch(listener.waitForCallback(noTimeout));
    for (const QByteArray& request : {QByteArray("GET /?code=abc HTTP/1.1\r\n\r\n"),
                                     QByteArray("GET /?code=abc&state= HTTP/1.1\r\n\r\n")}) {
        Client client(QHostAddress::LocalHost, listener.port());
        client.send(request);
        EXPECT_EQ(client.response(), LoopbackOAuthListener::refusal());
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(outcome->done);
    listener.cancel();
    EXPECT_TRUE(spinUntil([&] { return outcome->done; }));
}

class Addresses : public ::testing::TestWithParam<QHostAddress::SpecialAddress> {
protected:
    void SetUp() override {
        // hasIpv6Loopback tries to listen on the IPv6 loopback at port 0; where that fails the
        // IPv6 case is skipped rather than failed.
        if (GetParam() == QHostAddress::LocalHostIPv6 && !hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    }
};

TEST_P(Addresses, TheRedirectArrivesOnEitherLoopbackAddress) {
    ManualClock clock;
    LoopbackOAuthListener listener(0, clock);
    listener.setExpectedState(expectedState);
    listener.start();
    auto outcome = watch(listener.waitForCallback(noTimeout));
    // Connects on the loopback address of this case, so the redirect must be accepted whichever
    // address localhost resolves to.
    Client client{QHostAddress(GetParam()), listener.port()};
    ASSERT_TRUE(client.connected());
    client.send(redirectRequest);
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->value, redirected);
    EXPECT_EQ(client.response(), LoopbackOAuthListener::answer());
}

// Another server holds a port on one loopback address only; the listener, given that port, must
// fail start with cannotStart even though the other address is free.
TEST_P(Addresses, APortTakenOnEitherAddressCannotStart) {
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress(GetParam()), 0));
    const quint16 port = other.serverPort();
    ManualClock clock;
    LoopbackOAuthListener listener(port, clock);
    try {
        listener.start();
        FAIL() << "started on a port another program listens on";
    } catch (const ListenerError& e) {
        EXPECT_EQ(e.kind(), ListenerError::cannotStart);
        EXPECT_EQ(e.errorDescription(), L(QStringLiteral("error.rest.loopbackFailed")));
    }
    // Nothing of ours stays bound on the address that was free.
    other.close();
    // The other server is closed first, so anything still listening on the port can only be the
    // listener; listensHere looks only at this process's sockets, so another program reusing the
    // number does not count.
    EXPECT_FALSE(listensHere(port));
}

INSTANTIATE_TEST_SUITE_P(Both, Addresses,
                         ::testing::Values(QHostAddress::LocalHost, QHostAddress::LocalHostIPv6),
                         [](const auto& info) {
                             // Gives the two cases readable names instead of the enum's numeric
                             // value.
                             return std::string(info.param == QHostAddress::LocalHost ? "IPv4" : "IPv6");
                         });

// With port 0 the chosen port must be held on both loopback addresses, because redirectURI names
// localhost; a second server binding that port on either address must fail.
TEST(LoopbackListener, PortZeroGivesTheSamePortOnBothAddresses) {
    ManualClock clock;
    LoopbackOAuthListener listener(0, clock);
    listener.start();
    ASSERT_NE(listener.port(), 0);
    QTcpServer other;
    EXPECT_FALSE(other.listen(QHostAddress::LocalHost, listener.port()));
    if (hasIpv6Loopback()) {
        QTcpServer otherIpv6;
        EXPECT_FALSE(otherIpv6.listen(QHostAddress::LocalHostIPv6, listener.port()));
    }
}

TEST_F(WaitingListener, ConnectionsThatSendNothingDoNotEndTheWait) {
    // Browsers open spare connections; some close unused, some stay open.
    Client closesUnused(QHostAddress::LocalHost, listener.port());
    Client staysIdle(QHostAddress::LocalHost, listener.port());
    // Connections are accepted on the event loop, so the count is polled until both are in.
    ASSERT_TRUE(spinUntil([&] { return listener.connectionsWaiting() == 2; }));
    closesUnused.close();
    // A connection closed before sending anything leaves the count without ending the wait.
    ASSERT_TRUE(spinUntil([&] { return listener.connectionsWaiting() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(outcome->done);

    expectTheRedirectEndsTheWait();
    // The idle one is dropped without an answer once the redirect is in.
    EXPECT_EQ(staysIdle.response(), QByteArray());
}

// A redirect that arrives before waitForCallback is kept: the wait then returns it at once and
// starts no timer of its own.
TEST(LoopbackListener, ARequestBeforeTheWaitIsKeptAndNeedsNoTimer) {
    ManualClock clock;
    LoopbackOAuthListener listener(0, clock);
    listener.setExpectedState(expectedState);
    listener.start();
    Client client(QHostAddress::LocalHost, listener.port());
    client.send("GET /?code=early&state=xyz HTTP/1.1\r\n\r\n");
    ASSERT_EQ(client.response(), LoopbackOAuthListener::answer());

    const Parameters early{{"code", "early"}, {"state", "xyz"}};
    // Waits for noTimeout, yet the clock records only the connection's requestDeadline, never the
    // 300s, which shows no wait timer was started.
    const auto outcome = testsupport::finish(listener.waitForCallback(noTimeout));
    EXPECT_EQ(outcome.value, early);
    // The connection's own deadline is the only one.
    EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>{LoopbackOAuthListener::requestDeadline});
    // A later wait gets the same single result.
    EXPECT_EQ(testsupport::finish(listener.waitForCallback(noTimeout)).value, early);
}

// The wait records one sleep of its length on the clock; advancing 299s and then 1s checks the
// boundary: still listening one second before, no longer listening at the time-out, and the
// outcome fails with timeout.
TEST(LoopbackListener, NothingArrivingEndsTheWaitWithTimeoutAndStopsListening) {
    ManualClock clock;
    LoopbackOAuthListener listener(0, clock);
    listener.start();
    auto outcome = watch(listener.waitForCallback(300s));
    EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>{300s});
    clock.advance(299s);
    EXPECT_TRUE(listensHere(listener.port())) << "gave up before the time-out";
    clock.advance(1s);
    EXPECT_FALSE(listensHere(listener.port()));
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(errorKind(outcome->error), ListenerError::timeout);
    EXPECT_EQ(ListenerError(ListenerError::timeout).errorDescription(),
              L(QStringLiteral("error.rest.authCancelled")));
}

// The first of request, time-out and cancel() wins; the others change nothing.
TEST(LoopbackListener, CancelBeforeOrDuringTheWaitEndsItWithTimeout) {
    // Each pass uses a fresh clock and listener, so the two orders of cancel and wait do not
    // affect each other.
    for (const bool beforeWait : {true, false}) {
        SCOPED_TRACE(beforeWait ? "before" : "during");
        ManualClock clock;
        LoopbackOAuthListener listener(0, clock);
        listener.start();
        std::shared_ptr<testsupport::TaskOutcome<Parameters>> outcome;
        if (beforeWait) {
            listener.cancel();
            outcome = watch(listener.waitForCallback(noTimeout));
            // Cancel before the wait leaves a result in place, so the outcome is done at once.
            EXPECT_TRUE(outcome->done) << "a kept result needs no turn of the event loop";
        } else {
            outcome = watch(listener.waitForCallback(noTimeout));
            listener.cancel();
        }
        ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
        EXPECT_EQ(errorKind(outcome->error), ListenerError::timeout);
        // A request afterwards finds nobody listening.
        Client late(QHostAddress::LocalHost, listener.port());
        // port() is still readable after cancel, and a connection there fails because the listener
        // stopped listening.
        EXPECT_FALSE(late.connected());
    }
}

// The request is answered before cancel; the outcome must keep the redirect's parameters, not the
// timeout.
TEST_F(WaitingListener, ARequestThatWonIsNotUndoneByCancel) {
    Client client(QHostAddress::LocalHost, listener.port());
    client.send(redirectRequest);
    ASSERT_EQ(client.response(), LoopbackOAuthListener::answer());
    listener.cancel();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->value, redirected);
}

// stop must close the listening sockets at once and close the idle connection without writing
// anything.
TEST(LoopbackListener, StopFreesThePortAndDropsOpenConnections) {
    ManualClock clock;
    LoopbackOAuthListener listener(0, clock);
    listener.start();
    Client idle(QHostAddress::LocalHost, listener.port());
    ASSERT_TRUE(spinUntil([&] { return listener.connectionsWaiting() == 1; }));
    listener.stop();
    EXPECT_FALSE(listensHere(listener.port()));
    // An empty QByteArray rather than nullopt means the connection was closed, with no bytes sent.
    EXPECT_EQ(idle.response(), QByteArray());
}

TEST(LoopbackListener, DestroyingItEndsAPendingWaitWithTimeoutAndFreesThePort) {
    ManualClock clock;
    auto listener = std::make_unique<LoopbackOAuthListener>(0, clock);
    listener->start();
    const quint16 port = listener->port();
    auto outcome = watch(listener->waitForCallback(noTimeout));
    // Destroying the listener must end the pending outcome with timeout and release the port; the
    // port is saved first because listener is gone after reset.
    listener.reset();
    EXPECT_FALSE(listensHere(port));
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(errorKind(outcome->error), ListenerError::timeout);
}

TEST_F(WaitingListener, SilentConnectionsAreBoundedAndDroppedAtTheirDeadline) {
    // All silent connections are accepted at clock time zero, so they share one deadline.
    const int limit = LoopbackOAuthListener::maxConnectionsWaiting;

    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < limit + 3; ++i) {
        silent.push_back(std::make_unique<Client>(QHostAddress::LocalHost, listener.port()));
        ASSERT_TRUE(silent.back()->connected());
        // For i from 0 the count is i+1 until it reaches limit, then stays at limit: each
        // connection beyond that evicts the oldest, so the first three are the ones closed.
        ASSERT_TRUE(spinUntil([&] { return listener.connectionsWaiting() == std::min(i + 1, limit); }));
    }
    // The oldest made room for the newest, without an answer.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(silent[i]->response(), QByteArray()) << i;

    // At requestDeadline-1s the silent ones remain, and the new connection evicts the oldest of
    // them to take a place.
    clock.advance(LoopbackOAuthListener::requestDeadline - 1s);
    Client later(QHostAddress::LocalHost, listener.port());
    ASSERT_TRUE(spinUntil([&] { return listener.connectionsWaiting() == limit; })) << "one made room for it";
    // At requestDeadline all connections from time zero are dropped; later was accepted at
    // requestDeadline-1s, so it lasts until 2*requestDeadline-1s, reached by the next advance.
    clock.advance(1s);
    EXPECT_EQ(listener.connectionsWaiting(), 1) << "the silent ones are dropped, the later one stays";
    clock.advance(LoopbackOAuthListener::requestDeadline - 1s);
    EXPECT_EQ(listener.connectionsWaiting(), 0);
    EXPECT_EQ(later.response(), QByteArray());

    QCoreApplication::processEvents();
    EXPECT_FALSE(outcome->done) << "dropping idle connections ended the wait";
    expectTheRedirectEndsTheWait();
}

// The cap on waiting connections never costs one that has sent its request
// line: that may be the browser's redirect, its header still on the way.
TEST_F(WaitingListener, AFloodOfSilentConnectionsDoesNotEvictARequestUnderWay) {
    // The browser's request line is in but its header is not, so it counts as a request under way.
    Client browser(QHostAddress::LocalHost, listener.port());
    browser.send("GET /?code=abc&state=xyz HTTP/1.1\r\n");
    ASSERT_TRUE(spinUntil([&] { return listener.connectionsWaiting() == 1; }));

    const int limit = LoopbackOAuthListener::maxConnectionsWaiting;
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < limit + 5; ++i) {
        flood.push_back(std::make_unique<Client>(QHostAddress::LocalHost, listener.port()));
        ASSERT_TRUE(flood.back()->connected());
        // i+2 because the browser's connection is counted too; the count stops at limit while the
        // flood evicts only silent ones, never the browser.
        ASSERT_TRUE(spinUntil([&] { return listener.connectionsWaiting() == std::min(i + 2, limit); }));
    }
    // The rest of the header completes the redirect, which must still be there to be served.
    browser.send("Host: localhost\r\n\r\n");
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->value, redirected);
    EXPECT_EQ(browser.response(), LoopbackOAuthListener::answer());
}

// No connection is turned away: with every place taken by a request under
// way, the one that began first makes room.
TEST_F(WaitingListener, WithEveryPlaceTakenByARequestUnderWayTheOldestMakesRoom) {
    const int limit = LoopbackOAuthListener::maxConnectionsWaiting;
    std::vector<std::unique_ptr<Client>> begun;
    for (int i = 0; i < limit; ++i) {
        begun.push_back(std::make_unique<Client>(QHostAddress::LocalHost, listener.port()));
        // Each connection sends a request line, so every place is taken by a request under way.
        begun.back()->send("GET / HTTP/1.1\r\n");
    }
    ASSERT_TRUE(spinUntil([&] { return listener.connectionsWaiting() == limit; }));

    Client late(QHostAddress::LocalHost, listener.port());
    ASSERT_TRUE(late.connected());
    // The late connection evicted the first begun one, closing it without an answer, while the
    // count stays at limit and every other begun connection stays open.
    EXPECT_EQ(begun.front()->response(), QByteArray());
    EXPECT_EQ(listener.connectionsWaiting(), limit);
    for (int i = 1; i < limit; ++i) EXPECT_TRUE(begun[i]->open()) << i;
    late.send(redirectRequest);
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->value, redirected);
    EXPECT_EQ(late.response(), LoopbackOAuthListener::answer());
}

// Other local processes crowd the port while the browser's redirect comes in.
// `begunBefore` connections have sent a request line and wait, accepted before
// the redirect; `silentAfter` connections arrive after the redirect's whole
// request, before the listener has read a byte of it.
struct CrowdCase {
    const char* name;
    int begunBefore;
    int silentAfter;
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

class Crowd : public WaitingListener, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(Crowd, TheRedirectThatArrivedIsServed) {
    const CrowdCase& c = GetParam();
    std::vector<std::unique_ptr<Client>> begun;
    for (int i = 0; i < c.begunBefore; ++i) {
        begun.push_back(std::make_unique<Client>(QHostAddress::LocalHost, listener.port()));
        begun.back()->send("GET /?code=other&state=xyz HTTP/1.1\r\n");
    }
    // The begun connections have been read, so they are under way before the browser connects.
    ASSERT_TRUE(spinUntil([&] { return listener.connectionsWaiting() == c.begunBefore; }));

    // KernelClient connects and writes the whole redirect without a turn of the event loop, so the
    // silent connections below arrive before the listener has read a byte of it.
    KernelClient browser(listener.port(), redirectRequest);
    ASSERT_TRUE(browser.connected());
    std::vector<std::unique_ptr<KernelClient>> silent;
    for (int i = 0; i < c.silentAfter; ++i) silent.push_back(std::make_unique<KernelClient>(listener.port()));

    ASSERT_TRUE(spinUntil([&] { return outcome->done; })) << "the redirect was turned away";
    EXPECT_EQ(outcome->value, redirected);
    EXPECT_EQ(browser.response(), LoopbackOAuthListener::answer());
}

// In the second case limit-10 begun, the redirect and 20 silent come to limit+11 connections,
// eleven more than the table holds, so unread connections must make room while the redirect is
// still served.
INSTANTIATE_TEST_SUITE_P(
    Floods, Crowd,
    ::testing::Values(CrowdCase{"SilentConnectionsRightAfter", 0, 24},
                      // The table is full as the silent ones come: the redirect,
                      // not yet read, is the first in line to make room.
                      CrowdCase{"SilentConnectionsRightAfterOnAFullTable",
                                LoopbackOAuthListener::maxConnectionsWaiting - 10, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// Every place taken by a request line that never ends, each renewed as soon as
// it goes: the browser's connection still gets in and its redirect lands.
TEST_F(WaitingListener, RequestLinesHeldAndRenewedDoNotKeepTheRedirectOut) {
    const QByteArray requestLine = "GET / HTTP/1.1\r\n";
    const int places = LoopbackOAuthListener::maxConnectionsWaiting;
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < places; ++i) {
        held.push_back(std::make_unique<Client>(QHostAddress::LocalHost, listener.port()));
        // Each place holds a request line that never ends, so none of them is silent.
        held.back()->send(requestLine);
    }
    ASSERT_TRUE(spinUntil([&] { return listener.connectionsWaiting() == places; }));

    KernelClient browser(listener.port(), redirectRequest);
    ASSERT_TRUE(browser.connected());
    // Renewals of the places the browser's arrival may free, racing it.
    std::vector<std::unique_ptr<KernelClient>> renewed;
    // Eight system-level connections, each with a request line, race the browser's for any place
    // its arrival frees.
    for (int i = 0; i < 8; ++i) renewed.push_back(std::make_unique<KernelClient>(listener.port(), requestLine));

    // The neighbours' connections go at their deadline and come back at once.
    for (int step = 0; step < 10 && !outcome->done; ++step) {
        spinUntil([&] { return outcome->done; }, 200ms);
        for (auto& client : held) {
            if (client->open()) continue;
            client = std::make_unique<Client>(QHostAddress::LocalHost, listener.port());
            client->send(requestLine);
        }
        clock.advance(1s);
    }
    ASSERT_TRUE(outcome->done) << "the redirect was turned away";
    EXPECT_EQ(outcome->value, redirected);
    EXPECT_EQ(browser.response(), LoopbackOAuthListener::answer());
}

// A byte now and then does not keep a connection: its request must be whole
// within the deadline after it was accepted.
TEST_F(WaitingListener, ARequestIsDroppedWhenNotWholeByItsDeadline) {
    Client dribbling(QHostAddress::LocalHost, listener.port());
    dribbling.send("GET /?code=abc&state=xyz HTTP/1.1\r\n");
    // waited runs from 1s to requestDeadline-1s, so the loop leaves the clock at
    // requestDeadline-1s from acceptance; the bytes sent on the way do not move the deadline.
    for (auto waited = 1s; waited < LoopbackOAuthListener::requestDeadline; waited += 1s) {
        clock.advance(1s);
        dribbling.send("X");
    }
    EXPECT_EQ(listener.connectionsWaiting(), 1);
    // The last second reaches the deadline, and the connection is dropped although it kept
    // sending.
    clock.advance(1s);
    EXPECT_EQ(listener.connectionsWaiting(), 0);
    EXPECT_EQ(dribbling.response(), QByteArray());
    QCoreApplication::processEvents();
    EXPECT_FALSE(outcome->done);
    listener.cancel();
    EXPECT_TRUE(spinUntil([&] { return outcome->done; }));
}

// What a connection sent is judged at its deadline by all that has arrived,
// also the part the listener has not read yet: a request whole by then is
// served, one that is not is dropped.
struct DeadlineCase {
    const char* name;
    QByteArray readBefore;  // read by the listener well before the deadline
    QByteArray justBefore;  // there just before the deadline, not yet read
    std::optional<QByteArray> page;  // the answer; nullopt: dropped
    // Whether the outcome is done right after the deadline; when it is not, the sign-in must still
    // be pending.
    bool delivered;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class AtTheDeadline : public WaitingListener, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(AtTheDeadline, WhatHasArrivedIsReadFirst) {
    const DeadlineCase& c = GetParam();
    // Connects without sending, so only acceptance starts the deadline.
    KernelClient browser(listener.port());
    ASSERT_TRUE(browser.connected());
    ASSERT_TRUE(spinUntil([&] { return listener.connectionsWaiting() == 1; }));
    if (!c.readBefore.isEmpty()) {
        // KernelClient::send returns once the listener's side has acknowledged every byte; the
        // five turns then let the listener read them.
        ASSERT_TRUE(browser.send(c.readBefore));
        for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
    }
    clock.advance(LoopbackOAuthListener::requestDeadline - 1s);
    ASSERT_EQ(listener.connectionsWaiting(), 1);

    // Sent with no turn of the event loop before the clock reaches the deadline, so the listener
    // has not read these bytes when the deadline fires and must read them then.
    ASSERT_TRUE(browser.send(c.justBefore));
    clock.advance(1s);

    EXPECT_EQ(listener.connectionsWaiting(), 0);
    // value_or maps a dropped connection to empty bytes: closed with no answer.
    EXPECT_EQ(browser.response(), c.page.value_or(QByteArray()));
    QCoreApplication::processEvents();
    EXPECT_EQ(outcome->done, c.delivered);
    if (c.delivered) {
        EXPECT_EQ(outcome->value, redirected);
    } else {
        // The sign-in still waits, and its cancel still ends the wait.
        listener.cancel();
        EXPECT_TRUE(spinUntil([&] { return outcome->done; }));
    }
}

// ARequestStillNotWhole ends with a single line break, so its request is not whole at the deadline
// and is dropped unanswered; the other three are whole and get the page or the refusal.
INSTANTIATE_TEST_SUITE_P(
    Requests, AtTheDeadline,
    ::testing::Values(DeadlineCase{"TheWholeRedirect", {}, redirectRequest, LoopbackOAuthListener::answer(), true},
                      DeadlineCase{"TheEndOfTheRedirect", "GET /?code=abc&state=xyz HTTP/1.1\r\n", "\r\n",
                                   LoopbackOAuthListener::answer(), true},
                      DeadlineCase{"AnotherWholeRequest", {}, "GET /favicon.ico HTTP/1.1\r\n\r\n",
                                   LoopbackOAuthListener::refusal(), false},
                      DeadlineCase{"ARequestStillNotWhole", "GET /?code=abc", "&state=xyz HTTP/1.1\r\n", std::nullopt,
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Qt's warnings while it lives ("QIODevice::read: device not open").
class QtWarnings {
public:
    // Installs record as Qt's message handler and keeps the one it replaces, which the destructor
    // puts back; the list is static because the handler is a plain function with no object to
    // reach.
    QtWarnings() { previous_ = qInstallMessageHandler(&QtWarnings::record); }
    ~QtWarnings() { qInstallMessageHandler(previous_); }
    static QStringList& messages() {
        static QStringList list;
        return list;
    }

private:
    static void record(QtMsgType type, const QMessageLogContext&, const QString& message) {
        // Keeps warnings and anything more severe; debug and info messages are not counted.
        if (type != QtDebugMsg && type != QtInfoMsg) messages().append(message);
    }
    QtMessageHandler previous_ = nullptr;
};

TEST_F(WaitingListener, SpareConnectionsAreDroppedWithoutBeingReadAgain) {
    Client spare(QHostAddress::LocalHost, listener.port());
    spare.send("GET /?code=spare");  // a request begun, never finished
    // Cleared before the handler is installed, so only messages from the steps below are counted.
    QtWarnings::messages().clear();
    const QtWarnings warnings;

    expectTheRedirectEndsTheWait();
    // The spare connection, its request begun but never finished, is closed without an answer once
    // the redirect ends the wait; the empty message list shows it was not read after being
    // dropped.
    EXPECT_EQ(spare.response(), QByteArray());
    EXPECT_EQ(QtWarnings::messages(), QStringList()) << "a dropped connection was read again";
}

}  // namespace
