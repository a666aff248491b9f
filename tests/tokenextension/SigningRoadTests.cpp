// The whole road in one process: the module's C entry points on a worker
// thread (as in an application), the agent's real SigningXPCService on the
// main thread's event loop.
#include "agent/core/AppDelegate.h"
#include "agent/core/SigningXPCService.h"
#include "agent/foundation/LogUtils.h"
#include "tests/fakes/FakeWaitClock.h"
#include "tests/fakes/TestSigningKey.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/tokenextension/ModuleTestSupport.h"

#include <atomic>
#include <functional>
#include <thread>
#include <unistd.h>

using namespace moduletest;
using testsupport::spinUntil;

namespace {

// Non-ASCII UTF-8 text, so the bytes hashed and verified are not plain ASCII.
const QByteArray document = QByteArrayLiteral("Proces-verbal de recepție");

class SigningRoad : public ::testing::Test {
protected:
    // Publishes a token with one container for the test key. Every test in the fixture counts
    // abandonments through the service hook.
    void SetUp() override {
        TokenConfiguration configuration;
        configuration.containers = {key.container("Ion Popescu")};
        publish(configuration);
        service.onRequestAbandoned = [this] { ++abandoned; };
    }
    void TearDown() override { service.stop(); }

    // Signs on a worker thread while the event loop turns here.
    Signed signThroughTheModule(CK_MECHANISM_TYPE mechanism, const QByteArray& input) {
        Initialized initialized;
        CK_SESSION_HANDLE session = openSession();
        const CK_OBJECT_HANDLE privateKeyHandle = privateKey(session, "Ion Popescu");
        // result is written on the worker and read only after join, which orders the access; done
        // is polled while the worker runs, so it must be atomic.
        std::atomic<bool> done = false;
        Signed result{CKR_GENERAL_ERROR, {}};
        std::thread worker([&] {
            result = sign(session, mechanism, privateKeyHandle, input);
            done = true;
        });
        // spinUntil turns this thread's event loop, where the service answers, while the worker
        // blocks inside the module's sign call.
        EXPECT_TRUE(spinUntil([&] { return done.load(); }, std::chrono::seconds(30)));
        worker.join();
        return result;
    }

    // 1024 bits keeps key generation short for each test.
    const TestSigningKey key = TestSigningKey::generate(1024);
    SigningXPCService service;
    int abandoned = 0;
};

}  // namespace

TEST_F(SigningRoad, ASignatureMadeByTheOwnerVerifiesAgainstThePublishedCertificate) {
    std::optional<SignRequest> received;
    service.onSignRequest = [&](const SignRequest& request, SigningXPCService::Completion completion) {
        received = request;
        completion(*key.signDigest(*request.hashBytes(), request.hashOid));
    };
    ASSERT_TRUE(service.start());
    // SHA256-RSA-PKCS hashes the document inside the module. RSA-PKCS is handed a ready SHA-256
    // DigestInfo. Both must reach the agent as the same SHA-256 request and verify against the
    // document.
    for (const auto& [mechanism, input] : {std::pair{CKM_SHA256_RSA_PKCS, document},
                                           std::pair{CKM_RSA_PKCS, digestInfo(QCryptographicHash::Sha256, document)}}) {
        const Signed result = signThroughTheModule(mechanism, input);
        ASSERT_EQ(result.rv, CKR_OK) << mechanism;
        EXPECT_TRUE(key.verify(document, result.signature, "SHA256")) << mechanism;
        ASSERT_TRUE(received);
        EXPECT_EQ(received->container, QStringLiteral("Ion Popescu"));
        EXPECT_EQ(received->hashOid, QStringLiteral("2.16.840.1.101.3.4.2.1"));
        // The module runs in this process, so the requester pid the service reports is the test's
        // own.
        EXPECT_EQ(received->requesterPid, ::getpid());
    }
    EXPECT_EQ(abandoned, 0);
}

TEST_F(SigningRoad, ACancellationIsFunctionCanceled) {
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        completion(SigningXPCService::failure(AppDelegate::SignError::cancelled()));
    };
    ASSERT_TRUE(service.start());
    EXPECT_EQ(signThroughTheModule(CKM_SHA256_RSA_PKCS, document).rv, CKR_FUNCTION_CANCELED);
}

TEST_F(SigningRoad, ARefusalIsFunctionFailed) {
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        completion(SigningXPCService::failure(AppDelegate::SignError::failed(QStringLiteral("error.busy"))));
    };
    ASSERT_TRUE(service.start());
    EXPECT_EQ(signThroughTheModule(CKM_SHA256_RSA_PKCS, document).rv, CKR_FUNCTION_FAILED);
}

TEST_F(SigningRoad, APeerOfAnotherUserIsRefusedAndTheModuleDoesNotWait) {
    int calls = 0;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        ++calls;
        completion(QByteArray("sig"));
    };
    // Allows only a uid one above the test's own, so this process's connection is refused before
    // onSignRequest runs; calls stays 0.
    service.setAllowedPeerUid(::getuid() + 1);
    ASSERT_TRUE(service.start());
    EXPECT_EQ(signThroughTheModule(CKM_SHA256_RSA_PKCS, document).rv, CKR_FUNCTION_FAILED);
    EXPECT_EQ(calls, 0);
}

TEST_F(SigningRoad, AModuleThatStopsWaitingIsReportedOnceAndTheLateAnswerIsHarmless) {
    // Collects log text only while this object lives, so the count at the end covers this test
    // alone.
    const LogCapture log;  // this test's lines only: other tests abandon requests too
    std::optional<SigningXPCService::Completion> held;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        held = std::move(completion);
    };
    ASSERT_TRUE(service.start());
    {
        // The fake clock lives only in this block, so the later signature waits normally.
        FakeWaitClock clock;  // the 900 s pass at once
        EXPECT_EQ(signThroughTheModule(CKM_SHA256_RSA_PKCS, document).rv, CKR_FUNCTION_FAILED);
        ASSERT_FALSE(clock.waits().empty());
        EXPECT_EQ(clock.waits().front(), std::chrono::seconds(900));
    }
    // The abandonment reaches the service through the event loop, so the test spins until the
    // counter moves.
    ASSERT_TRUE(spinUntil([&] { return abandoned == 1; }));
    ASSERT_TRUE(held);
    (*held)(QByteArray("too late"));

    // A full signature afterwards: the service is unharmed and nothing more
    // was reported.
    service.onSignRequest = [&](const SignRequest& request, SigningXPCService::Completion completion) {
        completion(*key.signDigest(*request.hashBytes(), request.hashOid));
    };
    // A second, complete signature shows the late completion neither broke the service nor raised
    // the count to 2.
    EXPECT_EQ(signThroughTheModule(CKM_SHA256_RSA_PKCS, document).rv, CKR_OK);
    EXPECT_EQ(abandoned, 1);
    EXPECT_EQ(log.text().count(QStringLiteral("XPC: extensia a renunțat la cererea de semnare — închid panoul")), 1);
}

namespace {

struct StopWaitingCase {
    const char* name;
    std::function<CK_RV(CK_SESSION_HANDLE)> stop;
    CK_RV signResult;
};

void PrintTo(const StopWaitingCase& c, std::ostream* os) { *os << c.name; }

// Combines the signing fixture (key, published token, service, abandonment counter) with a row
// from the table below.
class HostStopsWaiting : public SigningRoad, public ::testing::WithParamInterface<StopWaitingCase> {};

}  // namespace

// A host that finalizes the module, or closes the signing session, while the
// panel is open: the agent learns at once that nobody waits for the
// signature any more.
TEST_P(HostStopsWaiting, IsAnAbandonmentTheAgentSeesAtOnce) {
    const StopWaitingCase& c = GetParam();
    std::optional<SigningXPCService::Completion> held;
    service.onSignRequest = [&](const SignRequest&, SigningXPCService::Completion completion) {
        held = std::move(completion);
    };
    ASSERT_TRUE(service.start());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    const CK_OBJECT_HANDLE privateKeyHandle = privateKey(session, "Ion Popescu");
    std::atomic<CK_RV> result = CKR_GENERAL_ERROR;
    std::atomic<bool> done = false;
    std::thread worker([&] {
        result = sign(session, CKM_SHA256_RSA_PKCS, privateKeyHandle, document).rv;
        done = true;
    });
    // Waits until the service holds the request unanswered: the panel is "open".
    ASSERT_TRUE(spinUntil([&] { return held.has_value(); }, std::chrono::seconds(30)));

    EXPECT_EQ(c.stop(session), CKR_OK);
    // Not the agent's answer: it never comes unless the signature goes on waiting.
    EXPECT_TRUE(spinUntil([&] { return done.load(); }, std::chrono::seconds(20))) << "the signature still waits";
    // Answers only if the worker still waits, so join cannot hang after a failed expectation.
    if (!done) (*held)(QByteArray("late"));
    worker.join();
    EXPECT_EQ(result, c.signResult);
    EXPECT_TRUE(spinUntil([&] { return abandoned == 1; }));
}

// Finalize makes the waiting sign return CKR_CRYPTOKI_NOT_INITIALIZED. Closing the session, or all
// sessions of slot 1, makes it return CKR_SESSION_CLOSED.
INSTANTIATE_TEST_SUITE_P(
    Table, HostStopsWaiting,
    ::testing::Values(
        StopWaitingCase{"Finalize", [](CK_SESSION_HANDLE) { return module()->C_Finalize(nullptr); },
                        CKR_CRYPTOKI_NOT_INITIALIZED},
        StopWaitingCase{"CloseSession", [](CK_SESSION_HANDLE s) { return module()->C_CloseSession(s); },
                        CKR_SESSION_CLOSED},
        StopWaitingCase{"CloseAllSessions", [](CK_SESSION_HANDLE) { return module()->C_CloseAllSessions(1); },
                        CKR_SESSION_CLOSED}));
