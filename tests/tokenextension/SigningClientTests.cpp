// KorvalithSigningClient against a scripted agent: what each answer becomes.
#include "shared/KorvalithSigningXPC.h"
#include "tests/fakes/FakeWaitClock.h"
#include "tests/fakes/ScriptedSigningAgent.h"
#include "tests/support/TestSupport.h"
#include "tokenextension/KorvalithSigningClient.h"
#include "tokenextension/SigningClientError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

using Request = KorvalithSigningXPC::SignRequest;
using Outcome = std::variant<std::vector<std::uint8_t>, std::pair<SigningClientError::Case, std::string>>;

namespace {

// The four bytes include 0xFF so that a high byte has to survive the encoding: 00 01 02 FF goes
// over the wire as "AAEC/w==", which is what the request check in the table test expects.
const std::vector<std::uint8_t> digest{0x00, 0x01, 0x02, 0xFF};

// Builds a fresh client with the given timeout (900 s unless a test passes another) and signs the
// fixed digest for one container and one OID. A thrown SigningClientError becomes a pair of its
// case and description, so every outcome compares with a single EXPECT_EQ. Other exceptions are
// not caught.
Outcome signOnce(double timeout = 900.0) {
    try {
        return KorvalithSigningClient{timeout}.sign("Ion Popescu", digest, "2.16.840.1.101.3.4.2.1");
    } catch (const SigningClientError& error) {
        return std::make_pair(error.which(), error.errorDescription());
    }
}

Outcome failure(SigningClientError::Case which, std::string text) { return std::make_pair(which, std::move(text)); }

// One table row: the reply the agent sends, and the outcome the client must turn it into (bytes,
// or a case with its text).
struct ClientReplyCase {
    const char* name;
    KorvalithSigningXPC::SignReply reply;
    Outcome expected;
};

// Lets gtest print the row's name in test names and failure messages instead of dumping the
// struct.
void PrintTo(const ClientReplyCase& c, std::ostream* os) { *os << c.name; }

class ClientReplies : public ::testing::TestWithParam<ClientReplyCase> {};

}  // namespace

TEST_P(ClientReplies, AreReadAsTheProtocolSays) {
    const ClientReplyCase& c = GetParam();
    // The agent answers every request with this row's reply; c is captured by reference and stays
    // valid for the whole test body.
    ScriptedSigningAgent agent([&](const Request&) {
        ScriptedSigningAgent::Answer answer;
        answer.reply = c.reply;
        return answer;
    });
    EXPECT_EQ(signOnce(), c.expected);
    // Exactly one request, with the container and OID passed as given and the digest
    // Base64-encoded.
    ASSERT_EQ(agent.requests().size(), 1u);
    EXPECT_EQ(agent.requests()[0], (Request{"Ion Popescu", "AAEC/w==", "2.16.840.1.101.3.4.2.1"}));
}

// What the rows pin down: a signature present wins over error text and over a true third field
// ("AQID" decodes to 1, 2, 3). Without a signature, a true third field gives the client's own
// English text and drops the agent's text. Otherwise the agent's text is used verbatim, even when
// it is empty, and a missing text becomes "Unknown signing error". A newline or a '*' in the
// signature is rejected, while "" decodes to zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientReplies,
    ::testing::Values(
        ClientReplyCase{"SignatureWinsOverEverything", {"AQID", "ignored", true}, std::vector<std::uint8_t>{1, 2, 3}},
        ClientReplyCase{"CancelledWithoutSignature",
                  {std::nullopt, "Operația a fost anulată.", true},
                  failure(SigningClientError::Case::cancelled, "Signing was cancelled.")},
        ClientReplyCase{"TheAgentsText",
                  {std::nullopt, "Korvalith must be updated to version 2.1 before signing.", false},
                  failure(SigningClientError::Case::helper, "Korvalith must be updated to version 2.1 before signing.")},
        ClientReplyCase{"AnEmptyTextStaysEmpty", {std::nullopt, "", false}, failure(SigningClientError::Case::helper, "")},
        ClientReplyCase{"NoTextAtAll", {std::nullopt, std::nullopt, false},
                  failure(SigningClientError::Case::helper, "Unknown signing error")},
        ClientReplyCase{"LineBreakInSignature", {"AQID\nAQID", std::nullopt, false},
                  failure(SigningClientError::Case::badSignatureEncoding, "Helper returned a malformed signature.")},
        ClientReplyCase{"ForeignCharacterInSignature", {"AQ*D", std::nullopt, false},
                  failure(SigningClientError::Case::badSignatureEncoding, "Helper returned a malformed signature.")},
        ClientReplyCase{"EmptySignatureIsEmptyBytes", {"", std::nullopt, false}, std::vector<std::uint8_t>{}}));

TEST(SigningClient, WithoutAnAgentItFailsAtOnceWithTheSystemsText) {
    // Nothing at the socket path, whatever an earlier test left there.
    ::unlink(KorvalithSigningXPC::socketPath(sharedpaths::processEnvironment()).c_str());
    // The fake clock records every wait the client asks for, so it has to exist before signOnce
    // runs. An empty record shows the failure came without any wait.
    FakeWaitClock clock;
    EXPECT_EQ(signOnce(), failure(SigningClientError::Case::helper, std::strerror(ENOENT)));
    EXPECT_TRUE(clock.waits().empty());
}

namespace {

struct FolderCase {
    const char* name;
    // Makes `folder` (the private folder's place) as the row has it.
    std::function<void(const QString& folder, const QString& scratch)> make;
    // A printf-like template: %1 is replaced with the folder path before comparing, as in the
    // expected message below.
    const char* refusal;  // why, %1 standing for the folder
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class RefusedFolders : public ::testing::TestWithParam<FolderCase> {};

}  // namespace

// Without XDG_RUNTIME_DIR the agent listens only in a private folder of its
// user; where it refuses the folder the module looks nowhere else (and never
// at the file system's root), and fails at once with the reason.
TEST_P(RefusedFolders, AreNotLookedInNorAround) {
    const FolderCase& c = GetParam();
    const testsupport::ScratchDir scratch;
    // The canonical form keeps links out of the base path, so the folder named in the expected
    // message is spelled the way the client reaches it.
    const QString base = QFileInfo(scratch.path()).canonicalFilePath();
    // Named after the effective uid: for euid 1000 this is base/korvalith-1000.
    const QString folder = base + QStringLiteral("/korvalith-") + QString::number(::geteuid());
    c.make(folder, base);
    // GTEST_SKIP inside the row's lambda returns only from the lambda, so the test has to check
    // for the skip itself.
    if (IsSkipped()) return;
    // Clears XDG_RUNTIME_DIR and points TMPDIR at base, so the client looks for its private folder
    // there.
    const testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", QByteArray());
    const testsupport::ScopedEnv temporary("TMPDIR", QFile::encodeName(base));
    FakeWaitClock clock;
    // For example: "No private folder for the KorvalithHelper socket: <base>/korvalith-1000 is
    // open to other users".
    EXPECT_EQ(signOnce(), failure(SigningClientError::Case::helper,
                                  "No private folder for the KorvalithHelper socket: " +
                                      QString::fromUtf8(c.refusal).arg(folder).toStdString()));
    EXPECT_TRUE(clock.waits().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedFolders,
    ::testing::Values(
        FolderCase{"Missing", [](const QString&, const QString&) {},
                   "no folder %1: No such file or directory"},
        FolderCase{"OpenToOthers",
                   [](const QString& folder, const QString&) {
                       ASSERT_TRUE(QDir().mkpath(folder));
                       // 0711 leaves execute for group and others, which is enough for the folder
                       // to be refused as open.
                       ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0711), 0);
                   },
                   "%1 is open to other users"},
        FolderCase{"ALink",
                   [](const QString& folder, const QString& scratch) {
                       const QString real = scratch + QStringLiteral("/real");
                       ASSERT_TRUE(QDir().mkpath(real));
                       ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0700), 0);
                       // The target is a 0700 folder of the right user, yet the folder itself is a
                       // symbolic link, so it is refused.
                       ASSERT_TRUE(QFile::link(real, folder));
                   },
                   "%1 is not a folder"},
        FolderCase{"AnotherUsers",
                   [](const QString& folder, const QString&) {
                       ASSERT_TRUE(QDir().mkpath(folder));
                       ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
                       // Only root gets past this point, which is why the expected text names uid
                       // 0.
                       if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
                       ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 4242, 4242), 0);
                   },
                   "%1 belongs to uid 4242, not to uid 0"}));

TEST(SigningClient, AnAgentThatHangsUpGivesAConnectionError) {
    ScriptedSigningAgent agent([](const Request&) {
        ScriptedSigningAgent::Answer answer;
        // The agent closes the connection without writing any reply.
        answer.kind = ScriptedSigningAgent::Answer::Kind::close;
        return answer;
    });
    EXPECT_EQ(signOnce(), failure(SigningClientError::Case::helper, "The connection to KorvalithHelper was closed."));
}

TEST(SigningClient, ATimeOutClosesTheConnectionSoTheAgentSeesItAbandoned) {
    ScriptedSigningAgent agent([](const Request&) { return ScriptedSigningAgent::hold(); });
    FakeWaitClock clock;
    EXPECT_EQ(signOnce(2.5), failure(SigningClientError::Case::timedOut, "Timed out waiting for KorvalithHelper."));
    // A timeout of 2.5 s becomes exactly one wait of 2500 ms.
    ASSERT_EQ(clock.waits().size(), 1u);
    EXPECT_EQ(clock.waits()[0], std::chrono::milliseconds(2500));
    // Waits until the agent has the request before releasing it, so the release acts on a held
    // request.
    ASSERT_TRUE(agent.waitForRequests(1));
    agent.releaseHeld();
    // After release, the agent finds the client's side already closed and counts the request as
    // abandoned.
    EXPECT_TRUE(agent.waitForAbandonedHolds(1));
}

TEST(SigningClient, ASocketOfAnotherUserGetsNoDigest) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a socket owned by another user";
    const std::string path = KorvalithSigningXPC::socketPath(sharedpaths::processEnvironment());
    ::unlink(path.c_str());  // a socket file an earlier test left would keep the child from binding
    // The child writes one byte here once it listens. Its failure exits close the write end
    // instead.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Bound as root where the client looks, listening as another user:
        // the listener's credentials are what the client sees.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // address was zero-initialised, so the byte after the copied path is the terminating NUL,
        // provided the path is shorter than sun_path.
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
        // The socket is bound while still root, then the child drops to uid 65534 before
        // listening, so the peer credentials the client sees are 65534's.
        if (::setresuid(65534, 65534, 65534) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
        ::write(ready[1], "r", 1);
        const int peer = ::accept(fd, nullptr, nullptr);
        char byte;
        // Exit status 1 when the client sent anything at all.
        ::_exit(::recv(peer, &byte, 1, 0) > 0 ? 1 : 0);
    }
    ::close(ready[1]);  // a child that gives up ends the wait instead of leaving it forever
    char byte;
    // Blocks until the child writes 'r', or returns 0 at end of file once every write end is
    // closed.
    const ssize_t said = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    // Reaps a child that failed before the assertion below ends the test.
    if (said != 1) ::waitpid(child, nullptr, 0);
    ASSERT_EQ(said, 1) << "the child could not listen at the socket path";
    // The client checks the peer's uid and refuses before sending anything.
    EXPECT_EQ(signOnce(), failure(SigningClientError::Case::proxyUnavailable,
                                  "KorvalithHelper is not running or unreachable."));
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 0 means recv saw no byte: the client closed the connection without writing.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::unlink(path.c_str());
}
