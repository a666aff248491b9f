/*
 * Drives a running SigningXPCService through raw socket clients and checks three things: what
 * reaches the owner's onSignRequest callback, what comes back on the wire, and what is logged.
 * Each fixture test starts the service, connects one or more RawSigningClient instances, sends
 * hand-built frames and then spins until a reply, a close or a callback arrives. The callbacks are
 * lambdas that capture test locals. Storing a Completion in a std::optional lets a test answer
 * late, or after its client has left. barrier() gives ordering: one full round trip on a fresh
 * connection. Parameterised suites cover the reply encodings and malformed streams.
 */
#include "agent/core/AppDelegate.h"
#include "agent/core/SigningXPCService.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "agent/windows/SignRequest.h"
#include "shared/KorvalithSigningXPC.h"
#include "tests/fakes/RawSigningClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using testsupport::spinUntil;
using Reply = KorvalithSigningXPC::SignReply;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The exact error text that a connection accepted while onSignRequest is empty answers with;
// replies are compared against it byte for byte.
const std::string noHandlerText = "Helper indisponibil (handler de semnare nedefinit).";
// The log line written when a client disconnects while its request is still pending; tests count
// it to prove the abandonment is reported once.
const QString abandonLine = QStringLiteral("XPC: extensia a renunțat la cererea de semnare — închid panoul");

using RawClient = RawSigningClient;

// The default arguments give a well-formed request with a container name, the base64 hash "AAEC"
// and a dotted OID; tests override them only where a field's content matters.
Bytes requestFrame(const std::string& container = "Ion Popescu", const std::string& hash = "AAEC",
                   const std::string& oid = "2.16.840.1.101.3.4.2.1") {
    return RawSigningClient::requestFrame(container, hash, oid);
}

// Each test starts with nothing at the socket's path (a test may leave a file
// there) and counts only the log lines written since it began.
class SigningXPCServiceTest : public ::testing::Test {
protected:
    void SetUp() override { QFile::remove(SigningXPCService::socketPath()); }
    // stop() closes the listener before the path is removed, and the removal also clears a socket
    // or plain file that a test bound or planted there itself.
    void TearDown() override {
        service.stop();
        QFile::remove(SigningXPCService::socketPath());
    }

    // How often `text` was logged during this test.
    int logCount(const QString& text) const { return int(log.text().count(text)); }

    // A request/reply round trip on a fresh connection: everything the event
    // loop had queued before it has run when it returns.
    void barrier() {
        // The callback is moved out before the barrier's client connects, so that connection is
        // accepted without it. Its request then takes the no-handler path and never touches a
        // test's lambda or counters. The callback is put back afterwards.
        auto saved = std::move(service.onSignRequest);
        RawClient client;
        client.send(requestFrame());
        client.awaitReply();
        service.onSignRequest = std::move(saved);
    }

    // Declared before service, so it is destroyed after it and outlives every line the service can
    // write.
    LogCapture log;
    SigningXPCService service;
};

}  // namespace

// Reply fields are compared in the order signature, error text, cancelled flag. Here that means no
// signature, the fixed text, and not cancelled.
TEST_F(SigningXPCServiceTest, WithoutACallbackEveryRequestGetsTheFixedTextAtOnce) {
    ASSERT_TRUE(service.start());
    RawClient client;
    ASSERT_TRUE(client.connected());
    client.send(requestFrame());
    EXPECT_EQ(client.awaitReply(), (Reply{std::nullopt, noHandlerText, false}));
}

// Callbacks are captured per connection when it is accepted. The early client, accepted before
// onSignRequest was set, still gets the no-handler text, while a client connecting afterwards
// reaches the lambda.
TEST_F(SigningXPCServiceTest, AConnectionKeepsTheCallbacksItWasAcceptedWith) {
    ASSERT_TRUE(service.start());
    RawClient early;
    ASSERT_TRUE(early.connected());
    // The barrier's round trip makes sure the early connection has been accepted by the service,
    // not just queued in the backlog, before the callback is assigned.
    barrier();  // accepted before the callback is set

    int calls = 0;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        ++calls;
        completion(QByteArray("sig"));
    };
    early.send(requestFrame());
    EXPECT_EQ(early.awaitReply(), (Reply{std::nullopt, noHandlerText, false}));

    RawClient later;
    later.send(requestFrame());
    // The lambda completes with the three bytes "sig", which the reply carries base64-encoded as
    // "c2ln".
    EXPECT_EQ(later.awaitReply(), (Reply{"c2ln", std::nullopt, false}));
    EXPECT_EQ(calls, 1) << "the early connection still answered without the callback";
}

// Checks that the decoded request keeps non-ASCII container text and the exact hash and OID
// strings. It also checks that requesterPid comes from the peer, which is the test process itself
// here, and that the log names the OID once.
TEST_F(SigningXPCServiceTest, TheRequestArrivesUnchangedWithTheRequestersPid) {
    std::optional<SignRequest> received;
    service.onSignRequest = [&](const SignRequest& request, SigningXPCService::Completion completion) {
        received = request;
        completion(QByteArray("x"));
    };
    ASSERT_TRUE(service.start());
    RawClient client;
    client.send(requestFrame("Ștefan Țăran", "AAEC/w==", "1.3.14.3.2.26"));
    ASSERT_TRUE(client.awaitReply());
    ASSERT_TRUE(received);
    EXPECT_EQ(received->container, QStringLiteral("Ștefan Țăran"));
    EXPECT_EQ(received->hashBase64, QStringLiteral("AAEC/w=="));
    EXPECT_EQ(received->hashOid, QStringLiteral("1.3.14.3.2.26"));
    // "AAEC/w==" decodes to four bytes ending in 0xff, so a conversion that treats the bytes as
    // text or as signed characters would show up here.
    EXPECT_EQ(received->hashBytes(), QByteArray("\x00\x01\x02\xff", 4));
    EXPECT_EQ(received->requesterPid, ::getpid()) << "the module runs inside the requesting process";
    EXPECT_EQ(logCount(QStringLiteral("XPC: cerere semnare hashOid=1.3.14.3.2.26")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Ștefan")), 0) << "only the OID is logged";
}

// A newline inside the OID must be logged as a backslash followed by n. That keeps the whole
// request on one INFO line ending at the real newline, and the fake ERROR text never starts a line
// of its own.
TEST_F(SigningXPCServiceTest, AnOidHoldingALineBreakCannotForgeALogLine) {
    ASSERT_TRUE(service.start());
    RawClient client;
    client.send(requestFrame("Ion Popescu", "AAEC", "1.2\n[2026-01-01 00:00:00.000] [ERROR] forged"));
    ASSERT_TRUE(client.awaitReply());

    EXPECT_EQ(logCount(QStringLiteral("] [INFO] XPC: cerere semnare hashOid=1.2\\n[2026-01-01 00:00:00.000] [ERROR] forged\n")),
              1);
    EXPECT_EQ(logCount(QStringLiteral("\n[2026-01-01 00:00:00.000] [ERROR] forged")), 0) << "a line of its own";
}

// Connections that hold a descriptor without asking anything are closed.
TEST_F(SigningXPCServiceTest, AClientWithoutAWholeRequestIsClosedAfterTheTimeout) {
    // A short timeout keeps the test fast. The silent client sends nothing and the partial one
    // sends only the first five bytes of a frame, so neither ever completes a request.
    service.setRequestTimeout(std::chrono::milliseconds(150));
    ASSERT_TRUE(service.start());
    RawClient silent;
    RawClient partial;
    const Bytes frame = requestFrame();
    partial.send(Bytes(frame.begin(), frame.begin() + 5));

    EXPECT_TRUE(silent.awaitClosedByAgent());
    EXPECT_TRUE(partial.awaitClosedByAgent());
    // Neither client gets a reply before the close: a timed-out connection is dropped, not
    // answered with an error.
    EXPECT_EQ(silent.replyCount() + partial.replyCount(), 0u);
}

// The timeout applies only until a whole request has been read. While the owner holds the
// completion, the connection waits well past 150 ms for the answer; after the reply, the timer
// applies again and closes the idle connection.
TEST_F(SigningXPCServiceTest, ARequestBeingAnsweredOutlastsTheTimeoutAndTheIdleAfterItDoesNot) {
    // Keeping the Completion outside the lambda lets the test answer at a moment of its own
    // choosing.
    std::optional<SigningXPCService::Completion> pending;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        pending = std::move(completion);
    };
    service.setRequestTimeout(std::chrono::milliseconds(150));
    ASSERT_TRUE(service.start());
    RawClient client;
    client.send(requestFrame());
    ASSERT_TRUE(spinUntil([&] { return pending.has_value(); }));

    // The panel takes longer than the timeout: the module keeps waiting.
    spinUntil([] { return false; }, std::chrono::milliseconds(500));
    client.poll();
    (*pending)(QByteArray("sig"));
    EXPECT_EQ(client.awaitReply(), (Reply{"c2ln", std::nullopt, false}));

    EXPECT_TRUE(client.awaitClosedByAgent()) << "the connection stayed open without a new request";
}

// Only strict padded base64 is accepted. A missing pad, an embedded space, a trailing newline or a
// character outside the alphabet makes hashBytes() return nothing rather than a partly decoded
// array.
TEST(SignRequest, DecodesOnlyStrictBase64) {
    EXPECT_EQ((SignRequest{{}, QStringLiteral("AAE="), {}}).hashBytes(), QByteArray("\x00\x01", 2));
    for (const char* text : {"AAE", "AA E=", "AAE=\n", "AA*="})
        EXPECT_FALSE((SignRequest{{}, QString::fromLatin1(text), {}}).hashBytes()) << text;
}

namespace {

// A LocalizedError that has a description, so the reply carries that text as its error and the
// cancelled flag stays false.
class OtherError final : public LocalizedError {
public:
    std::optional<QString> errorDescription() const override { return QStringLiteral("Sesiunea a expirat."); }
};

// A LocalizedError with no description; the table expects an empty error text for it, not an
// absent one.
class SilentError final : public LocalizedError {
public:
    std::optional<QString> errorDescription() const override { return std::nullopt; }
};

// One row of the reply table. result builds the owner's answer when the test runs, language (when
// set) overrides the localizer for that run, and expected is the decoded reply.
struct ReplyCase {
    const char* name;
    std::function<SigningXPCService::Result()> result;
    std::optional<AppLanguage> language;
    Reply expected;
};

// Makes gtest print each parameterised case by its name instead of dumping the struct's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Inherits the fixture, so each row gets a fresh socket path, log capture and service.
class ReplyForms : public SigningXPCServiceTest, public ::testing::WithParamInterface<ReplyCase> {};

}  // namespace

TEST_P(ReplyForms, TheOwnersResultBecomesTheReply) {
    const ReplyCase& c = GetParam();
    // The override is set before the request so the cancelled text is produced in the chosen
    // language. It is cleared at the end so later tests see the default language again.
    Localizer::shared().setLanguageOverride(c.language);
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        completion(c.result());
    };
    ASSERT_TRUE(service.start());
    RawClient client;
    client.send(requestFrame());
    EXPECT_EQ(client.awaitReply(), c.expected);
    Localizer::shared().setLanguageOverride(std::nullopt);
}

// The rows fix how each result form maps to the wire. Signature bytes 01 02 ff become the base64
// "AQL/", and an empty signature is empty text rather than none. Cancellation is localized text
// with the flag set, and other errors carry their own text or an empty one.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyForms,
    ::testing::Values(
        ReplyCase{"SignatureBytesUnchanged", [] { return SigningXPCService::Result(QByteArray("\x01\x02\xff", 3)); },
                  std::nullopt, Reply{"AQL/", std::nullopt, false}},
        ReplyCase{"EmptySignatureIsEmptyTextNotNone", [] { return SigningXPCService::Result(QByteArray()); },
                  std::nullopt, Reply{"", std::nullopt, false}},
        ReplyCase{"CancelledInEnglish",
                  [] { return SigningXPCService::failure(AppDelegate::SignError::cancelled()); },
                  AppLanguage::english, Reply{std::nullopt, "The operation was cancelled.", true}},
        ReplyCase{"CancelledInRomanian",
                  [] { return SigningXPCService::failure(AppDelegate::SignError::cancelled()); },
                  AppLanguage::romanian, Reply{std::nullopt, "Operația a fost anulată.", true}},
        ReplyCase{"FailedKeepsItsText",
                  [] {
                      // A failed result keeps its message verbatim and is not marked cancelled; in
                      // these rows only the cancelled error sets the flag.
                      return SigningXPCService::failure(AppDelegate::SignError::failed(
                          QStringLiteral("O semnare este deja în curs. Așteptați finalizarea ei.")));
                  },
                  std::nullopt, Reply{std::nullopt, "O semnare este deja în curs. Așteptați finalizarea ei.", false}},
        ReplyCase{"FailedWithEmptyTextIsEmptyNotNone",
                  [] { return SigningXPCService::failure(AppDelegate::SignError::failed(QString())); }, std::nullopt,
                  Reply{std::nullopt, "", false}},
        ReplyCase{"OtherErrorWithADescription", [] { return SigningXPCService::failure(OtherError()); },
                  std::nullopt, Reply{std::nullopt, "Sesiunea a expirat.", false}},
        ReplyCase{"OtherErrorWithoutADescription", [] { return SigningXPCService::failure(SilentError()); },
                  std::nullopt, Reply{std::nullopt, "", false}},
        ReplyCase{"PlainException", [] { return SigningXPCService::failure(std::runtime_error("socket closed")); },
                  std::nullopt, Reply{std::nullopt, "socket closed", false}}));

// Closing the client while the owner still holds the completion fires onRequestAbandoned and the
// abandon log line once. Calling the completion afterwards, even twice, writes nothing and reports
// nothing further.
TEST_F(SigningXPCServiceTest, AClientThatLeavesInFlightIsReportedOnceAndTheLateReplyGoesNowhere) {
    std::optional<SigningXPCService::Completion> pending;
    int abandoned = 0;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        pending = std::move(completion);
    };
    service.onRequestAbandoned = [&] { ++abandoned; };
    ASSERT_TRUE(service.start());

    RawClient client;
    client.send(requestFrame());
    ASSERT_TRUE(spinUntil([&] { return pending.has_value(); }));
    // Closing the client while its request is pending is the event the service must treat as
    // abandonment.
    client.close();
    ASSERT_TRUE(spinUntil([&] { return abandoned == 1; }));

    (*pending)(QByteArray("late"));  // the panel answers after all
    (*pending)(QByteArray("again"));
    // The barrier lets any writes or callbacks queued by the two late completions run before the
    // counts are read.
    barrier();
    EXPECT_EQ(abandoned, 1);
    EXPECT_EQ(logCount(abandonLine), 1);
}

// Disconnecting after a reply has been sent, or without ever sending a request, must not count as
// abandonment.
TEST_F(SigningXPCServiceTest, AClientThatLeavesAfterItsReplyIsNoAbandonment) {
    int abandoned = 0;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        completion(SigningXPCService::failure(AppDelegate::SignError::cancelled()));
    };
    service.onRequestAbandoned = [&] { ++abandoned; };
    ASSERT_TRUE(service.start());
    {
        RawClient client;
        client.send(requestFrame());
        ASSERT_TRUE(client.awaitReply());
        RawClient idle;  // connects and leaves without asking
        ASSERT_TRUE(idle.connected());
    }
    // The barriers make sure the disconnects of both scoped clients have been handled before the
    // counts are checked.
    barrier();
    barrier();
    EXPECT_EQ(abandoned, 0);
    EXPECT_EQ(logCount(abandonLine), 0);
}

// One request per connection: a client that sends anything after its
// request is closed, and a request of it still waiting counts as abandoned.
TEST_F(SigningXPCServiceTest, AnythingAfterTheRequestClosesTheConnection) {
    int calls = 0;
    int abandoned = 0;
    std::optional<SigningXPCService::Completion> first;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        ++calls;
        first = std::move(completion);
    };
    service.onRequestAbandoned = [&] { ++abandoned; };
    ASSERT_TRUE(service.start());

    struct Case {
        const char* name;
        Bytes after;
    };
    const Bytes frame = requestFrame();
    // Each case sends a full request and waits until the owner holds its completion. It then sends
    // either a second whole frame or a single byte; both must close the connection and count the
    // pending request as abandoned.
    for (const Case& c : {Case{"a second request", frame}, Case{"one byte", Bytes{0}}}) {
        SCOPED_TRACE(c.name);
        // Counters and the stored completion are reset for each case, so the second iteration
        // checks only its own calls and abandonment.
        calls = abandoned = 0;
        first.reset();
        RawClient client;
        client.send(frame);
        ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
        client.send(c.after);
        EXPECT_TRUE(client.awaitClosedByAgent());
        ASSERT_TRUE(spinUntil([&] { return abandoned == 1; }));
        (*first)(QByteArray("late"));
        // After the late completion has run, the closed client must still have no reply, and the
        // owner must have been asked exactly once.
        barrier();
        EXPECT_EQ(client.replyCount(), 0u);
        EXPECT_EQ(calls, 1);
    }

    // Both at once, in one write: neither reaches the owner.
    calls = 0;
    // Unlike the cases above, the second frame arrives in the same write as the first, and the
    // owner must not be called even once.
    RawClient both;
    Bytes twice = frame;
    twice.insert(twice.end(), frame.begin(), frame.end());
    both.send(twice);
    EXPECT_TRUE(both.awaitClosedByAgent());
    barrier();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(both.replyCount(), 0u);
}

TEST_F(SigningXPCServiceTest, APeerOfAnotherUserIsClosedUnanswered) {
    int calls = 0;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        ++calls;
        completion(QByteArray("sig"));
    };
    // Allowing only a uid one above the test's own makes this process, the real peer, fail the
    // credential check without needing a second user.
    service.setAllowedPeerUid(::getuid() + 1);
    ASSERT_TRUE(service.start());
    RawClient client;
    client.send(requestFrame());
    EXPECT_TRUE(client.awaitClosedByAgent());
    EXPECT_EQ(client.replyCount(), 0u);
    EXPECT_EQ(calls, 0);
}

// The same with a real process of another user (needs root to make one).
TEST_F(SigningXPCServiceTest, ARealPeerOfAnotherUidIsClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another user";
    int calls = 0;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        ++calls;
        completion(QByteArray("sig"));
    };
    ASSERT_TRUE(service.start());
    // Let the other user reach the socket at all; the uid check is what must refuse it.
    const QString path = SigningXPCService::socketPath();
    // The folders up to this test process's private home.
    for (QString folder = QFileInfo(path).absolutePath(); folder.startsWith(testsupport::processHome());
         folder = QFileInfo(folder).absolutePath())
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0711), 0);
    // The socket is opened to everyone while the folders above are made only traversable, so the
    // connection passes file permissions and only the service's uid check can refuse it.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);

    const Bytes frame = requestFrame();
    const sockaddr_un address = RawSigningClient::serviceAddress();
    // The child becomes another user before connecting, so the service sees a peer with a
    // different uid; the parent reads only the child's exit status.
    const pid_t child = ::fork();
    // Groups are dropped before the user id because a process that is no longer root cannot change
    // its groups afterwards. _exit keeps the forked copy from running the test framework's
    // teardown.
    if (child == 0) {
        // Exit status: 0 closed unanswered, 1 answered, 2 could not even connect.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        // A received byte means the service answered (status 1); a close or an error gives status
        // 0.
        char byte;
        ::_exit(::recv(fd, &byte, 1, 0) > 0 ? 1 : 0);
    }
    int status = -1;
    // WNOHANG keeps the wait from blocking, so spinUntil keeps running and the service in this
    // process can serve the child meanwhile.
    ASSERT_TRUE(spinUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(calls, 0);
}

// One malformed stream: its bytes are sent exactly as given, not wrapped by requestFrame.
struct MalformedCase {
    const char* name;
    Bytes bytes;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedStream : public SigningXPCServiceTest, public ::testing::WithParamInterface<MalformedCase> {};

// Every malformed input must end in a close with no reply and no call to the owner, rather than an
// error reply.
TEST_P(MalformedStream, IsClosedUnanswered) {
    int calls = 0;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        ++calls;
        completion(QByteArray("sig"));
    };
    ASSERT_TRUE(service.start());
    RawClient client;
    client.send(GetParam().bytes);
    EXPECT_TRUE(client.awaitClosedByAgent());
    EXPECT_EQ(client.replyCount(), 0u);
    EXPECT_EQ(calls, 0);
}

// The rows cover a frame declaring length zero, a header the case names oversize, a short frame
// the case names a wrong version, and a validly encoded reply sent in the request direction.
INSTANTIATE_TEST_SUITE_P(
    Streams, MalformedStream,
    ::testing::Values(MalformedCase{"ZeroLengthFrame", {0, 0, 0, 0}},
                      MalformedCase{"OversizeFrame", {0, 1, 0, 1}},
                      MalformedCase{"WrongVersion", {0, 0, 0, 2, 9, 1}},
                      MalformedCase{"AReplyInsteadOfARequest",
                                    *KorvalithSigningXPC::encode(Reply{std::nullopt, std::nullopt, false})}));

// SIGPIPE is reset to its default action in case the runner ignores it, so only the service's own
// send flags keep the process alive.
TEST_F(SigningXPCServiceTest, AReplyToAClientThatIsGoneRaisesNoSigpipe) {
    // Without MSG_NOSIGNAL this write would end the test process.
    std::signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(service.start());  // no callback: the reply is written while the request is read
    {
        RawClient client;
        client.send(requestFrame());
    }
    // The barrier's round trip shows that the service is still running and answering after writing
    // to the departed client.
    barrier();
    SUCCEED() << "still alive";
}

// The path must be a socket node with mode 0600 so only the owning user can connect. A second
// start while listening reports success, and stop unlinks the path so new clients fail to connect.
TEST_F(SigningXPCServiceTest, TheSocketIsPrivateAndRemovedOnStop) {
    ASSERT_TRUE(service.start());
    const QByteArray path = QFile::encodeName(SigningXPCService::socketPath());
    struct stat info {};
    ASSERT_EQ(::lstat(path.constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(service.start()) << "starting again keeps the listener";
    service.stop();
    EXPECT_NE(::lstat(path.constData(), &info), 0);
    EXPECT_FALSE(RawClient().connected());
}

// A socket that a running service still accepts on makes start fail, and the first service keeps
// answering. A socket node with no listener behind it is replaced.
TEST_F(SigningXPCServiceTest, AStaleSocketIsReplacedButALiveOneIsNotTaken) {
    {
        SigningXPCService first;
        ASSERT_TRUE(first.start());
        // A second agent must not steal the socket of a running one.
        ASSERT_FALSE(service.start());
        RawClient client;
        client.send(requestFrame());
        EXPECT_EQ(client.awaitReply(), (Reply{std::nullopt, noHandlerText, false}));
    }
    // Left behind by an agent that did not clean up.
    const QByteArray path = QFile::encodeName(SigningXPCService::socketPath());
    // Binding without calling listen leaves a socket node on disk that refuses connections, like
    // one left by an agent that exited without calling stop.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = RawSigningClient::serviceAddress();
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_TRUE(service.start());
    RawClient client;
    client.send(requestFrame());
    EXPECT_TRUE(client.awaitReply());
}

// A regular file at the socket path makes start fail, and the file is neither deleted nor
// rewritten.
TEST_F(SigningXPCServiceTest, AFileThatIsNoSocketIsLeftAlone) {
    const QString path = SigningXPCService::socketPath();
    testsupport::writeAll(path, "mine");
    EXPECT_FALSE(service.start());
    EXPECT_EQ(testsupport::readAll(path), QByteArray("mine"));
}

// Without XDG_RUNTIME_DIR the socket lives in a folder of the user's own in
// $TMPDIR, where the module finds it too.
TEST_F(SigningXPCServiceTest, WithoutARuntimeFolderTheSocketLivesInTheUsersOwnFolder) {
    // With XDG_RUNTIME_DIR unset, the path is the canonical TMPDIR plus a folder suffixed with the
    // effective uid; for euid 501 the suffix is -501. The path function the module uses must agree
    // with it.
    const testsupport::ScratchDir scratch;
    const testsupport::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    const testsupport::ScopedEnv temporary("TMPDIR", QFile::encodeName(scratch.path()));
    ASSERT_TRUE(service.start());
    // The expected folder uses the canonical scratch path, so the comparison holds only if the
    // service also resolves symlinks in TMPDIR.
    const QString folder =
        QFileInfo(scratch.path()).canonicalFilePath() + QStringLiteral("/korvalith-%1").arg(::geteuid());
    EXPECT_EQ(SigningXPCService::socketPath(), folder + QStringLiteral("/ro.mirovance.korvalith.helper.xpc"));
    EXPECT_EQ(QString::fromStdString(KorvalithSigningXPC::socketPath(sharedpaths::processEnvironment())),
              SigningXPCService::socketPath());
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    // The private folder is created with mode 0700, so no other user can list or enter it.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    RawClient client;
    client.send(requestFrame());
    EXPECT_EQ(client.awaitReply(), (Reply{std::nullopt, noHandlerText, false}));
    // stop runs here, before the scoped environment and the scratch folder are destroyed, so the
    // socket is removed while its folder still exists.
    service.stop();
}

// Another user who made the folder first would receive the module's
// connections: the agent does not listen there and says why.
TEST_F(SigningXPCServiceTest, AFolderSquattedByAnotherUserIsRefusedWithALogLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
    const testsupport::ScratchDir scratch;
    const testsupport::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    const testsupport::ScopedEnv temporary("TMPDIR", QFile::encodeName(scratch.path()));
    const QString folder =
        QFileInfo(scratch.path()).canonicalFilePath() + QStringLiteral("/korvalith-%1").arg(::geteuid());
    const QByteArray encoded = QFile::encodeName(folder);
    ASSERT_EQ(::mkdir(encoded.constData(), 0700), 0);
    ASSERT_EQ(::chown(encoded.constData(), 4242, 4242), 0);

    EXPECT_FALSE(service.start());
    EXPECT_FALSE(service.isListening());
    EXPECT_EQ(logCount(QStringLiteral("] [ERROR] XPC: listener nu a pornit — folderul privat este refuzat: ") + folder +
                       QStringLiteral(" belongs to uid 4242, not to uid 0\n")),
              1);
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/ro.mirovance.korvalith.helper.xpc")));
}

namespace {

// The log's rotated copies, whatever the rotation made of them: `marker` is
// in one of them while the history is kept.
bool historyHolds(const QByteArray& marker) {
    // Flushing first makes pending log writes reach disk before the rotated copies are read.
    LogUtils::flush();
    const QString log = QString::fromStdString(LogUtils::logFilePath());
    // Rotation may shift the marker from one copy to the next, so each of the three kept copies is
    // searched.
    for (const char* copy : {".1", ".2", ".3"})
        if (testsupport::readAll(log + QLatin1String(copy)).contains(marker)) return true;
    return false;
}

}  // namespace

// A client that pipelines requests without end: its connection is closed
// after at most one, another client is answered at once meanwhile, and the
// flood does not rotate the log's history away.
TEST_F(SigningXPCServiceTest, APipeliningFloodCostsOneRequestAndOthersAreServedAtOnce) {
    int calls = 0;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        ++calls;
        completion(QByteArray("sig"));
    };
    ASSERT_TRUE(service.start());
    // The pid in the marker keeps a copy left behind by another run of this test from satisfying
    // the check.
    const QByteArray marker = "history before the flood " + QByteArray::number(::getpid());
    LogUtils::flush();
    const QString log = QString::fromStdString(LogUtils::logFilePath());
    // The marker is appended to the first rotated copy. If the flood's logging rotated more times
    // than copies are kept, the marker would drop out of the history.
    testsupport::writeAll(log + QStringLiteral(".1"), testsupport::readAll(log + QStringLiteral(".1")) + marker + '\n');
    ASSERT_TRUE(historyHolds(marker));
    // This second capture counts only the lines logged from here on, during the flood.
    const LogCapture flood;

    // The flood comes from a thread of its own while the agent's loop runs here.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = RawSigningClient::serviceAddress();
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A 100 ms send timeout keeps the writer thread from blocking forever once the service stops
    // reading, so it can notice stop and the deadline.
    const timeval wait{0, 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    std::atomic<bool> stop{false};
    std::atomic<bool> closedByAgent{false};
    std::atomic<qint64> sent{0};
    // The writer sends chunks of at least 64 KiB of back-to-back request frames until it is told
    // to stop or five seconds pass. EAGAIN from the send timeout and EINTR are retried; any other
    // error, such as a reset after the service closes the connection, sets closedByAgent.
    std::thread writer([&] {
        Bytes chunk;
        while (chunk.size() < 64 * 1024) {
            const Bytes frame = requestFrame();
            chunk.insert(chunk.end(), frame.begin(), frame.end());
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            const ssize_t written = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (written > 0) sent += written;
            if (written < 0 && errno != EAGAIN && errno != EINTR) {
                closedByAgent = true;
                return;
            }
        }
    });
    // The flood is under way before the other client comes.
    const bool flooding = spinUntil([&] { return sent.load() > 64 * 1024 || closedByAgent.load(); });

    // The timer starts before the other client connects, so the measured wait includes its accept
    // and any delay caused by the flood.
    QElapsedTimer answered;
    answered.start();
    RawClient other;
    other.send(requestFrame("Ion Popescu", "AAEC", "1.3.14.3.2.26"));
    const auto reply = other.awaitReply(std::chrono::seconds(1));
    const qint64 took = answered.elapsed();
    const bool closed = spinUntil([&] { return closedByAgent.load(); }, std::chrono::seconds(2));
    // stop is set only after the close is seen or two seconds pass. The thread is joined before fd
    // is closed, so the writer never sends on a closed or reused descriptor.
    stop = true;
    writer.join();
    ::close(fd);

    EXPECT_TRUE(flooding) << "the flood never started";
    EXPECT_EQ(reply, (Reply{"c2ln", std::nullopt, false}));
    EXPECT_LT(took, 1000) << "the other client waited behind the flood";
    EXPECT_TRUE(closed) << "the flooding connection stayed open";
    // At most two owner calls are allowed: one for the flood's first request and one for the other
    // client's.
    EXPECT_LE(calls, 2) << "the owner was asked for every pipelined request";
    EXPECT_LE(flood.text().count(QStringLiteral("XPC: cerere semnare")), 2);
    EXPECT_TRUE(historyHolds(marker)) << "the flood rotated the log's history away";
}
