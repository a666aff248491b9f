#include "agent/core/AppDelegate.h"
#include "agent/core/SigningXPCService.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "agent/windows/SignRequest.h"
#include "shared/KorvalithSigningXPC.h"
#include "tests/fakes/RawSigningClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::spinUntil;
using Reply = KorvalithSigningXPC::SignReply;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string noHandlerText = "Helper indisponibil (handler de semnare nedefinit).";
const QString abandonLine = QStringLiteral("XPC: extensia a renunțat la cererea de semnare — închid panoul");

using RawClient = RawSigningClient;

Bytes requestFrame(const std::string& container = "Ion Popescu", const std::string& hash = "AAEC",
                   const std::string& oid = "2.16.840.1.101.3.4.2.1") {
    return RawSigningClient::requestFrame(container, hash, oid);
}

// Each test starts with nothing at the socket's path (a test may leave a file
// there) and counts only the log lines written since it began.
class SigningXPCServiceTest : public ::testing::Test {
protected:
    void SetUp() override { QFile::remove(SigningXPCService::socketPath()); }
    void TearDown() override {
        service.stop();
        QFile::remove(SigningXPCService::socketPath());
    }

    // How often `text` was logged during this test.
    int logCount(const QString& text) const { return int(log.text().count(text)); }

    // A request/reply round trip on a fresh connection: everything the event
    // loop had queued before it has run when it returns.
    void barrier() {
        auto saved = std::move(service.onSignRequest);
        RawClient client;
        client.send(requestFrame());
        client.awaitReply();
        service.onSignRequest = std::move(saved);
    }

    LogCapture log;
    SigningXPCService service;
};

}  // namespace

TEST_F(SigningXPCServiceTest, WithoutACallbackEveryRequestGetsTheFixedTextAtOnce) {
    ASSERT_TRUE(service.start());
    RawClient client;
    ASSERT_TRUE(client.connected());
    client.send(requestFrame());
    EXPECT_EQ(client.awaitReply(), (Reply{std::nullopt, noHandlerText, false}));
}

TEST_F(SigningXPCServiceTest, AConnectionKeepsTheCallbacksItWasAcceptedWith) {
    ASSERT_TRUE(service.start());
    RawClient early;
    early.send(requestFrame());
    ASSERT_EQ(early.awaitReply(), (Reply{std::nullopt, noHandlerText, false}));

    int calls = 0;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        ++calls;
        completion(QByteArray("sig"));
    };
    early.send(requestFrame());
    ASSERT_TRUE(spinUntil([&] { return early.poll() && early.replyCount() == 2; }));

    RawClient later;
    later.send(requestFrame());
    EXPECT_EQ(later.awaitReply(), (Reply{"c2ln", std::nullopt, false}));
    EXPECT_EQ(calls, 1) << "the early connection still answered without the callback";
}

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
    EXPECT_EQ(received->hashBytes(), QByteArray("\x00\x01\x02\xff", 4));
    EXPECT_EQ(received->requesterPid, ::getpid()) << "the module runs inside the requesting process";
    EXPECT_EQ(logCount(QStringLiteral("XPC: cerere semnare hashOid=1.3.14.3.2.26")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Ștefan")), 0) << "only the OID is logged";
}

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
    service.setRequestTimeout(std::chrono::milliseconds(150));
    ASSERT_TRUE(service.start());
    RawClient silent;
    RawClient partial;
    const Bytes frame = requestFrame();
    partial.send(Bytes(frame.begin(), frame.begin() + 5));

    EXPECT_TRUE(silent.awaitClosedByAgent());
    EXPECT_TRUE(partial.awaitClosedByAgent());
    EXPECT_EQ(silent.replyCount() + partial.replyCount(), 0u);
}

TEST_F(SigningXPCServiceTest, ARequestBeingAnsweredOutlastsTheTimeoutAndTheIdleAfterItDoesNot) {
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

TEST(SignRequest, DecodesOnlyStrictBase64) {
    EXPECT_EQ((SignRequest{{}, QStringLiteral("AAE="), {}}).hashBytes(), QByteArray("\x00\x01", 2));
    for (const char* text : {"AAE", "AA E=", "AAE=\n", "AA*="})
        EXPECT_FALSE((SignRequest{{}, QString::fromLatin1(text), {}}).hashBytes()) << text;
}

namespace {

class OtherError final : public LocalizedError {
public:
    std::optional<QString> errorDescription() const override { return QStringLiteral("Sesiunea a expirat."); }
};

class SilentError final : public LocalizedError {
public:
    std::optional<QString> errorDescription() const override { return std::nullopt; }
};

struct ReplyCase {
    const char* name;
    std::function<SigningXPCService::Result()> result;
    std::optional<AppLanguage> language;
    Reply expected;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyForms : public SigningXPCServiceTest, public ::testing::WithParamInterface<ReplyCase> {};

}  // namespace

TEST_P(ReplyForms, TheOwnersResultBecomesTheReply) {
    const ReplyCase& c = GetParam();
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
    client.close();
    ASSERT_TRUE(spinUntil([&] { return abandoned == 1; }));

    (*pending)(QByteArray("late"));  // the panel answers after all
    (*pending)(QByteArray("again"));
    barrier();
    EXPECT_EQ(abandoned, 1);
    EXPECT_EQ(logCount(abandonLine), 1);
}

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
    barrier();
    barrier();
    EXPECT_EQ(abandoned, 0);
    EXPECT_EQ(logCount(abandonLine), 0);
}

// A client that asks again while its first request waits: the owner refuses
// the second at once, and the first is still reported when the client leaves.
TEST_F(SigningXPCServiceTest, ASecondRequestOnAWaitingConnectionLeavesTheFirstInFlight) {
    int abandoned = 0;
    std::optional<SigningXPCService::Completion> first;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        if (!first) first = std::move(completion);
        else completion(SigningXPCService::failure(AppDelegate::SignError::failed(QStringLiteral("busy"))));
    };
    service.onRequestAbandoned = [&] { ++abandoned; };
    service.setRequestTimeout(std::chrono::milliseconds(100));
    ASSERT_TRUE(service.start());
    RawClient client;
    client.send(requestFrame());
    ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
    client.send(requestFrame());
    EXPECT_EQ(client.awaitReply(), (Reply{std::nullopt, "busy", false}));
    // The refusal does not start the idle clock while the first is answered.
    spinUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(abandoned, 0);
    EXPECT_FALSE(client.poll()) << "the connection was closed while its first request was answered";

    client.close();
    ASSERT_TRUE(spinUntil([&] { return abandoned > 0; }));
    (*first)(QByteArray("late"));  // the first one's answer after all: it goes nowhere
    barrier();
    EXPECT_EQ(abandoned, 1);
    EXPECT_EQ(logCount(abandonLine), 1);
}

TEST_F(SigningXPCServiceTest, APeerOfAnotherUserIsClosedUnanswered) {
    int calls = 0;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        ++calls;
        completion(QByteArray("sig"));
    };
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
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);

    const Bytes frame = requestFrame();
    const sockaddr_un address = RawSigningClient::serviceAddress();
    const pid_t child = ::fork();
    if (child == 0) {
        // Exit status: 0 closed unanswered, 1 answered, 2 could not even connect.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char byte;
        ::_exit(::recv(fd, &byte, 1, 0) > 0 ? 1 : 0);
    }
    int status = -1;
    ASSERT_TRUE(spinUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(calls, 0);
}

struct MalformedCase {
    const char* name;
    Bytes bytes;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedStream : public SigningXPCServiceTest, public ::testing::WithParamInterface<MalformedCase> {};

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

INSTANTIATE_TEST_SUITE_P(
    Streams, MalformedStream,
    ::testing::Values(MalformedCase{"ZeroLengthFrame", {0, 0, 0, 0}},
                      MalformedCase{"OversizeFrame", {0, 1, 0, 1}},
                      MalformedCase{"WrongVersion", {0, 0, 0, 2, 9, 1}},
                      MalformedCase{"AReplyInsteadOfARequest",
                                    *KorvalithSigningXPC::encode(Reply{std::nullopt, std::nullopt, false})}));

TEST_F(SigningXPCServiceTest, AReplyToAClientThatIsGoneRaisesNoSigpipe) {
    // Without MSG_NOSIGNAL this write would end the test process.
    std::signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(service.start());  // no callback: the reply is written while the request is read
    {
        RawClient client;
        client.send(requestFrame());
    }
    barrier();
    SUCCEED() << "still alive";
}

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
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = RawSigningClient::serviceAddress();
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_TRUE(service.start());
    RawClient client;
    client.send(requestFrame());
    EXPECT_TRUE(client.awaitReply());
}

TEST_F(SigningXPCServiceTest, AFileThatIsNoSocketIsLeftAlone) {
    const QString path = SigningXPCService::socketPath();
    testsupport::writeAll(path, "mine");
    EXPECT_FALSE(service.start());
    EXPECT_EQ(testsupport::readAll(path), QByteArray("mine"));
}
