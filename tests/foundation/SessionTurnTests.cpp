// The stored session changed from two threads at once (a sign-in's worker and
// the main thread), each ordering forced at the point where they meet; and an
// end of session that neither the keyring nor the disk takes.
#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/CredentialListCache.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "tests/foundation/StoreTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UnwritableFolder.h"

#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;
using Session = RemoteSessionStore::Session;

namespace {

constexpr const char* kSessionService = RemoteSessionStore::kService;
constexpr const char* kSessionAccount = RemoteSessionStore::kAccount;
// A wait that should end at once; only a fault reaches it.
constexpr auto eventually = 30s;

class SessionTurns : public SecretStoreTest {
protected:
    void SetUp() override {
        QDir().mkpath(CertificateManager::appSupportDir());
        QDir().mkpath(QFileInfo(CredentialListCache::filePath()).absolutePath());
        QFile::remove(RemoteSessionStore::endedMarkerPath());
    }
    void TearDown() override {
        // Nothing this test decided is left for the next one.
        secrets.speak();
        secrets.locked = false;
        secrets.failRemovals = 0;
        RemoteSessionStore::clear();
        QFile::remove(RemoteSessionStore::endedMarkerPath());
    }
    QJsonObject stored() const { return itemObject(kSessionService, kSessionAccount); }
};

// A sign-in's save waits at the keyring's unlock prompt (on its worker); the
// person signs out from the tray meanwhile, then unlocks. The sign-out is the
// later decision: the save's session ends too, its write takes back no end,
// and the tray's thread was not held behind the prompt.
TEST_F(SessionTurns, ASignOutWhileASaveWaitsAtThePromptEndsThatSessionToo) {
    RemoteSessionStore::save(QStringLiteral("vechi@exemplu.ro"), QStringLiteral("cred-old"), QStringLiteral("rt-old"), true);
    secrets.locked = true;
    secrets.promptWaits = true;

    std::future<void> signIn = std::async(std::launch::async, [] {
        const platform::SecretStoreBudget budget(60s, platform::SecretStoreBudget::Prompt::once);
        RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"));
    });
    ASSERT_TRUE(testsupport::spinUntil([&] { return secrets.promptShowing(); }, eventually));

    // The tray's sign-out, within its budget and without a prompt; run aside
    // only so that a wait behind the prompt fails here instead of hanging.
    std::future<bool> signOut = std::async(std::launch::async, [] {
        const platform::SecretStoreBudget tray(200ms);
        return RemoteSessionStore::clear();
    });
    const bool atOnce = signOut.wait_for(eventually) == std::future_status::ready;
    if (!atOnce) secrets.answerPrompt(true);
    ASSERT_TRUE(atOnce) << "the sign-out waited behind the prompt";
    EXPECT_FALSE(signOut.get()) << "the keyring deleted a session it holds locked";
    EXPECT_EQ(RemoteSessionStore::lastKnown(), std::nullopt);

    secrets.answerPrompt(true);
    ASSERT_EQ(signIn.wait_for(eventually), std::future_status::ready);
    signIn.get();

    EXPECT_FALSE(has(kSessionService, kSessionAccount)) << "the keyring holds " << item(kSessionService, kSessionAccount).toStdString();
    EXPECT_EQ(RemoteSessionStore::lastKnown(), std::nullopt);
    EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
    EXPECT_FALSE(QFile::exists(RemoteSessionStore::endedMarkerPath())) << "the end reached the keyring";
}

// A refresh on the main thread replaces the token A by B: it reads the old
// session, and before it writes, a sign-in's worker stores another user's
// session. The old account is never written back over the new one.
TEST_F(SessionTurns, ATokenReplacedWhileASignInIsStoredNeverWritesTheOldAccountBack) {
    RemoteSessionStore::save(QStringLiteral("vechi@exemplu.ro"), QStringLiteral("cred-old"), QStringLiteral("rt-A"), true);
    std::promise<void> atItsWrite;
    std::promise<void> goOn;
    std::shared_future<void> released = goOn.get_future().share();
    std::atomic<bool> armed{true};
    secrets.whileStoring = [&] {
        if (!armed.exchange(false)) return;
        atItsWrite.set_value();
        released.wait();
    };

    std::future<void> refresh = std::async(std::launch::async, [] {
        const platform::SecretStoreBudget budget(60s);
        RemoteSessionStore::replaceRefreshToken(QStringLiteral("rt-A"), QStringLiteral("rt-B"));
    });
    ASSERT_EQ(atItsWrite.get_future().wait_for(eventually), std::future_status::ready);
    std::future<void> signIn = std::async(std::launch::async, [] {
        const platform::SecretStoreBudget budget(100ms, platform::SecretStoreBudget::Prompt::once);
        RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"));
    });
    ASSERT_EQ(signIn.wait_for(eventually), std::future_status::ready) << "the sign-in waited behind the refresh";
    goOn.set_value();
    ASSERT_EQ(refresh.wait_for(eventually), std::future_status::ready);
    signIn.get();
    refresh.get();
    secrets.whileStoring = nullptr;

    EXPECT_EQ(stored(), (QJsonObject{{"email", "ana@exemplu.ro"},
                                     {"credentialID", "cred-1"},
                                     {"refreshToken", "rt-1"},
                                     {"staySignedIn", "1"}}));
    EXPECT_FALSE(RemoteSessionStore::holdsUnsaved());
    EXPECT_EQ(RemoteSessionStore::load(), (Session{"ana@exemplu.ro", "cred-1", QStringLiteral("rt-1"), true}));
}

// Signed out while the keyring is locked and the end's marker cannot be
// written: the end holds in memory, so no read finds the session; the marker
// is written at the first call once it can be, and the keyring's first answer
// deletes the session.
TEST_F(SessionTurns, AnEndThatCannotBeRecordedHoldsInMemoryUntilTheKeyringDeletesIt) {
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), true);
    testsupport::UnwritableFolder folder(CertificateManager::appSupportDir());
    if (!folder.why().empty()) GTEST_SKIP() << "no folder this test cannot write: " << folder.why();
    secrets.locked = true;
    LogCapture log;
    {
        const platform::SecretStoreBudget tray(200ms);
        EXPECT_FALSE(RemoteSessionStore::clear());
    }
    EXPECT_TRUE(RemoteSessionStore::endHeldOnlyInMemory());
    EXPECT_FALSE(QFile::exists(RemoteSessionStore::endedMarkerPath()));
    EXPECT_TRUE(log.lines().filter(QStringLiteral("ERROR RemoteSession: end not recorded (")).size() == 1) << log.text().toStdString();

    // The keyring answers again, still locked to a call that may not prompt: nothing reads the session.
    {
        const platform::SecretStoreBudget menu(200ms);
        EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
    }
    secrets.locked = false;
    {
        const platform::SecretStoreBudget withoutPrompt(200ms);
        const RemoteSessionStore::Lookup answered = RemoteSessionStore::lookup();
        EXPECT_EQ(answered.session, std::nullopt);
        EXPECT_EQ(answered.unanswered, std::nullopt);
    }
    EXPECT_FALSE(has(kSessionService, kSessionAccount)) << "not deleted at the keyring's first answer";
    EXPECT_FALSE(RemoteSessionStore::endHeldOnlyInMemory());
    EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
}

TEST_F(SessionTurns, AnEndHeldInMemoryIsRecordedOnceTheFolderCanBeWritten) {
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), true);
    testsupport::UnwritableFolder folder(CertificateManager::appSupportDir());
    if (!folder.why().empty()) GTEST_SKIP() << "no folder this test cannot write: " << folder.why();
    secrets.locked = true;
    const platform::SecretStoreBudget withoutPrompt(200ms);
    EXPECT_FALSE(RemoteSessionStore::clear());
    ASSERT_TRUE(RemoteSessionStore::endHeldOnlyInMemory());

    folder.restore();
    LogCapture log;
    EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);

    EXPECT_FALSE(RemoteSessionStore::endHeldOnlyInMemory());
    EXPECT_TRUE(QFile::exists(RemoteSessionStore::endedMarkerPath())) << "the next start would find the session";
    EXPECT_TRUE(log.lines().contains(QStringLiteral("INFO RemoteSession: end recorded"))) << log.text().toStdString();
    EXPECT_TRUE(has(kSessionService, kSessionAccount)) << "the keyring is still locked";
}

// Unchecked while the keyring is locked: the choice is held, logged, read as
// made, and written at the keyring's first answer.
TEST_F(SessionTurns, AChoiceNotToStaySignedInIsHeldUntilTheKeyringAnswers) {
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), true);
    secrets.locked = true;
    LogCapture log;
    {
        const platform::SecretStoreBudget menu(200ms);
        RemoteSessionStore::setStaySignedIn(false);
    }
    EXPECT_EQ(RemoteSessionStore::heldStaySignedIn(), false);
    EXPECT_EQ(RemoteSessionStore::lastKnown(), (Session{"ana@exemplu.ro", "cred-1", QStringLiteral("rt-1"), false}));
    EXPECT_EQ(stored().value("staySignedIn").toString(), QStringLiteral("1"));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("ERROR Alegerea „rămâi conectat” (nu) nu a ajuns în depozitul de "
                                                    "secrete (the item is locked) — o păstrez în memorie și o scriu la "
                                                    "primul lui răspuns")))
        << log.text().toStdString();

    secrets.locked = false;
    EXPECT_EQ(RemoteSessionStore::load(), (Session{"ana@exemplu.ro", "cred-1", QStringLiteral("rt-1"), false}));
    EXPECT_FALSE(stored().contains("staySignedIn"));
    EXPECT_EQ(RemoteSessionStore::heldStaySignedIn(), std::nullopt);
}

}  // namespace
