/*
 * Tests RemoteSessionStore, which keeps a session of email, credential ID, optional refresh token
 * and stay-signed-in flag as a JSON item in the secret store. Beside that item it uses a
 * credential count in preferences, a credential list cache file and an ended-session marker file.
 * The tests cover which members save writes, how load parses items, and how lookup tells a store
 * that did not answer apart from one holding no session. They also cover how a save the store
 * could not take is held in memory and written at its first answer, and how an ended session whose
 * deletion failed reads as none. The `secrets` switches unanswered, silence/speak, locked,
 * failStores and failRemovals drive these paths, while lastKnown and holdsUnsaved show the
 * in-memory state between calls.
 */
#include "agent/foundation/CredentialListCache.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "platform/settings/Preferences.h"
#include "tests/foundation/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace {

constexpr const char* kSessionService = RemoteSessionStore::kService;
constexpr const char* kSessionAccount = RemoteSessionStore::kAccount;

class RemoteSessionStoreTest : public SecretStoreTest {
protected:
    // The count, cache file and ended marker live outside the fixture's item store, so they are
    // reset here or they would carry between tests; the cache directory is created so saving the
    // cache can succeed.
    void SetUp() override {
        platform::preferences()->remove(QStringLiteral("KorvalithCredentialCount"));
        QDir().mkpath(QFileInfo(CredentialListCache::filePath()).absolutePath());
        QFile::remove(CredentialListCache::filePath());
        QFile::remove(RemoteSessionStore::endedMarkerPath());
    }
    // A test whose clear failed may leave the marker file behind.
    void TearDown() override { QFile::remove(RemoteSessionStore::endedMarkerPath()); }
    QJsonObject stored() const { return itemObject(kSessionService, kSessionAccount); }
};

// One save rule: the stored flag before, then the token and flag passed to save, and the exact
// item expected after.
struct SaveCase {
    const char* name;
    // When set, an earlier save with this flag and token "rt-old" runs first.
    std::optional<bool> storedFlag;  // none: nothing stored before
    // nullopt: save is called without a token.
    std::optional<QString> refreshToken;
    // nullopt: save is called without a flag, which asks it to keep the stored one.
    std::optional<bool> flag;
    QJsonObject expected;
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class RemoteSessionSave : public RemoteSessionStoreTest, public ::testing::WithParamInterface<SaveCase> {};

// The item must equal expected exactly, and the second save replaces the first rather than adding
// an item.
TEST_P(RemoteSessionSave, WritesOnlyTheMembersThatApply) {
    const SaveCase& c = GetParam();
    if (c.storedFlag)
        RemoteSessionStore::save(QStringLiteral("vechi@exemplu.ro"), QStringLiteral("cred-old"),
                                 QStringLiteral("rt-old"), *c.storedFlag);

    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), c.refreshToken, c.flag);

    EXPECT_EQ(stored(), c.expected);
    EXPECT_EQ(secrets.items.size(), 1u);
}

// The members every save in these cases writes.
const QJsonObject base{{"email", "ana@exemplu.ro"}, {"credentialID", "cred-1"}};

// Adds string members to base; a name already in base is replaced, so
// with({{"credentialID","cred-2"}}) swaps cred-1 for cred-2.
QJsonObject with(std::initializer_list<std::pair<QString, QString>> members) {
    QJsonObject object = base;
    for (const auto& [name, value] : members) object.insert(name, value);
    return object;
}

// A given true flag is written as the string "1" and false removes it; an empty or absent token is
// left out, and an absent token does not carry "rt-old" over; an absent flag keeps the stored
// value, and with nothing stored it is left out.
INSTANTIATE_TEST_SUITE_P(
    Rules, RemoteSessionSave,
    ::testing::Values(
        SaveCase{"TokenAndFlag", std::nullopt, QStringLiteral("rt-1"), true,
                 with({{"refreshToken", "rt-1"}, {"staySignedIn", "1"}})},
        SaveCase{"EmptyTokenLeftOut", std::nullopt, QString(), false, base},
        SaveCase{"NoTokenIsNotLookedUp", false, std::nullopt, false, base},
        SaveCase{"NoFlagKeepsStoredTrue", true, QStringLiteral("rt-2"), std::nullopt,
                 with({{"refreshToken", "rt-2"}, {"staySignedIn", "1"}})},
        SaveCase{"NoFlagKeepsStoredFalse", false, std::nullopt, std::nullopt, base},
        SaveCase{"NoFlagNothingStored", std::nullopt, std::nullopt, std::nullopt, base},
        SaveCase{"FalseRemovesStoredFlag", true, std::nullopt, false, base}),
    [](const auto& info) { return std::string(info.param.name); });

// The log line names only the credential ID. The second save, with an empty token and false, loads
// back with no token and the flag off.
TEST_F(RemoteSessionStoreTest, SavedSessionLoadsBackAndIsLoggedByCredential) {
    LogCapture log;
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), true);
    EXPECT_EQ(RemoteSessionStore::load(),
              (RemoteSessionStore::Session{"ana@exemplu.ro", "cred-1", QStringLiteral("rt-1"), true}));
    EXPECT_TRUE(log.text().endsWith(QStringLiteral("[INFO] RemoteSession: saved (credentialID=cred-1)\n")));

    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QString(), false);
    EXPECT_EQ(RemoteSessionStore::load(), (RemoteSessionStore::Session{"ana@exemplu.ro", "cred-1", std::nullopt, false}));
}

struct LoadCase {
    const char* name;
    QByteArray payload;
    std::optional<RemoteSessionStore::Session> expected;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class RemoteSessionLoad : public RemoteSessionStoreTest, public ::testing::WithParamInterface<LoadCase> {};

// The payload is written as the raw item, so load sees exactly these bytes.
TEST_P(RemoteSessionLoad, ReadsAStoredItem) {
    put(kSessionService, kSessionAccount, GetParam().payload);
    EXPECT_EQ(RemoteSessionStore::load(), GetParam().expected);
}

using Session = RemoteSessionStore::Session;

// Only the string "1" turns the flag on; "true" and "yes" read as off, while a JSON boolean
// rejects the whole item. An empty token is kept as an empty string, not as none. A missing email
// or credentialID, a non-object or truncated JSON gives no session.
INSTANTIATE_TEST_SUITE_P(
    ReadRules, RemoteSessionLoad,
    ::testing::Values(
        LoadCase{"Minimal", R"({"email":"a@b.ro","credentialID":"c"})", Session{"a@b.ro", "c", std::nullopt, false}},
        LoadCase{"FlagOne", R"({"email":"a@b.ro","credentialID":"c","staySignedIn":"1"})",
                 Session{"a@b.ro", "c", std::nullopt, true}},
        LoadCase{"FlagTrueWord", R"({"email":"a@b.ro","credentialID":"c","staySignedIn":"true"})",
                 Session{"a@b.ro", "c", std::nullopt, false}},
        LoadCase{"FlagYes", R"({"email":"a@b.ro","credentialID":"c","staySignedIn":"yes"})",
                 Session{"a@b.ro", "c", std::nullopt, false}},
        LoadCase{"EmptyTokenTakenAsItIs", R"({"email":"a@b.ro","credentialID":"c","refreshToken":""})",
                 Session{"a@b.ro", "c", QString(), false}},
        LoadCase{"WithoutEmail", R"({"credentialID":"c"})", std::nullopt},
        LoadCase{"WithoutCredential", R"({"email":"a@b.ro"})", std::nullopt},
        LoadCase{"FlagABoolean", R"({"email":"a@b.ro","credentialID":"c","staySignedIn":true})", std::nullopt},
        LoadCase{"TopLevelString", R"("a@b.ro")", std::nullopt},
        LoadCase{"Damaged", R"({"email":"a@b.ro","credentialID":)", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// One store state seen by lookup and the session it should report.
struct LookUpCase {
    const char* name;
    std::optional<QByteArray> payload;  // none: no item
    QString unanswered;                 // the store does not answer, for this reason
    std::optional<RemoteSessionStore::Session> session;
};

void PrintTo(const LookUpCase& c, std::ostream* os) { *os << c.name; }

class RemoteSessionLookUp : public RemoteSessionStoreTest, public ::testing::WithParamInterface<LookUpCase> {};

// Only a store that did not answer leaves the session unknown; an item that
// is missing or damaged is an answer.
TEST_P(RemoteSessionLookUp, KeepsAStoreThatDidNotAnswerApartFromNoSession) {
    // lookup and load must agree on the session in every case, answered or not.
    const LookUpCase& c = GetParam();
    if (c.payload) put(kSessionService, kSessionAccount, *c.payload);
    secrets.unanswered = c.unanswered;

    const RemoteSessionStore::Lookup found = RemoteSessionStore::lookup();

    EXPECT_EQ(found.session, c.session);
    // unanswered is reported only when the store did not answer, with its reason; a missing or
    // damaged item reports none.
    EXPECT_EQ(found.unanswered, c.unanswered.isEmpty() ? std::nullopt : std::optional<QString>(c.unanswered));
    EXPECT_EQ(RemoteSessionStore::load(), c.session);
}

// In the two silent cases the session is none even over a stored staying session, and the reason
// is carried in unanswered.
INSTANTIATE_TEST_SUITE_P(
    Answers, RemoteSessionLookUp,
    ::testing::Values(
        LookUpCase{"Staying", R"({"email":"a@b.ro","credentialID":"c","staySignedIn":"1"})", {},
                   Session{"a@b.ro", "c", std::nullopt, true}},
        LookUpCase{"NoItem", std::nullopt, {}, std::nullopt},
        LookUpCase{"Damaged", R"({"email":"a@b.ro")", {}, std::nullopt},
        LookUpCase{"StoreSilentOverAStayingSession", R"({"email":"a@b.ro","credentialID":"c","staySignedIn":"1"})",
                   QStringLiteral("no secret service"), std::nullopt},
        LookUpCase{"StoreSilentOverNothing", std::nullopt, QStringLiteral("the item is locked"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A save that keeps the stored flag cannot know it while the store does not
// answer: it writes nothing rather than "signed in, not staying", holds the
// session, and writes it with the flag the store holds at its first answer.
TEST_F(RemoteSessionStoreTest, ASaveKeepingTheFlagIsHeldUntilTheStoreAnswers) {
    // Stores a staying session (flag "1"), which the held save will later inherit.
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), true);
    const QByteArray before = item(kSessionService, kSessionAccount);
    secrets.unanswered = QStringLiteral("no secret service");
    LogCapture log;

    // No flag given: save must read the stored flag, which the unanswered store cannot supply, so
    // it holds the session instead of writing.
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-2"), QStringLiteral("rt-2"));

    // The stored item is untouched, and exactly one error line is logged.
    EXPECT_EQ(item(kSessionService, kSessionAccount), before);
    EXPECT_EQ(log.text().count(u'\n'), 1);
    EXPECT_TRUE(log.text().endsWith(QStringLiteral("[ERROR] Sesiunea nu a ajuns în depozitul de secrete (no secret service) "
                                                   "— o păstrez în memorie și o scriu la primul lui răspuns\n")))
        << log.text().toStdString();
    EXPECT_TRUE(RemoteSessionStore::holdsUnsaved());
    EXPECT_EQ(RemoteSessionStore::lastKnown()->credentialID, QStringLiteral("cred-2"));
    secrets.unanswered.clear();
    // Once the store answers, load writes the held session with the stored flag "1" and returns
    // it.
    EXPECT_EQ(RemoteSessionStore::load(), (Session{"ana@exemplu.ro", "cred-2", QStringLiteral("rt-2"), true}));
    EXPECT_EQ(stored(), with({{"credentialID", "cred-2"}, {"refreshToken", "rt-2"}, {"staySignedIn", "1"}}));
    EXPECT_FALSE(RemoteSessionStore::holdsUnsaved());
    EXPECT_TRUE(log.lines().contains(QStringLiteral("INFO Sesiunea păstrată în memorie a ajuns în depozitul de secrete")));

    // A flag the caller gives needs no reading.
    secrets.unanswered = QStringLiteral("no secret service");
    // With false given, the save writes at once even though reads still go unanswered, and nothing
    // is held.
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-3"), QStringLiteral("rt-3"), false);
    EXPECT_EQ(stored(), with({{"credentialID", "cred-3"}, {"refreshToken", "rt-3"}}));
    EXPECT_FALSE(RemoteSessionStore::holdsUnsaved());
}

// How a save with its flag given meets the store.
struct HeldCase {
    // Names the case.
    const char* name;
    // Puts the store into the case's state after the first save.
    std::function<void(FakeSecretStore&)> away;
    bool stopped;  // the calls' stop was requested
    bool held;     // else the store refused it, which is an answer
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class RemoteSessionHeld : public RemoteSessionStoreTest, public ::testing::WithParamInterface<HeldCase> {};

// A session the store did not take in time is the one the agent holds: read
// in the stored one's place, given a token the service rotated meanwhile, and
// written at the store's first answer. One the store refused is not held.
TEST_P(RemoteSessionHeld, IsWrittenAtTheStoresFirstAnswerUnlessRefused) {
    // The first save stores a non-staying session, so an unchanged item proves the later save did
    // not land.
    const HeldCase& c = GetParam();
    RemoteSessionStore::save(QStringLiteral("vechi@exemplu.ro"), QStringLiteral("cred-old"), QStringLiteral("rt-old"), false);
    const QByteArray before = item(kSessionService, kSessionAccount);
    c.away(secrets);
    std::stop_source stopping;
    if (c.stopped) stopping.request_stop();
    {
        // Both guards cover only the save in this block: the stop token, requested in the Stopped
        // case, and a 100 ms budget for store calls.
        const platform::SecretStoreStop stop(stopping.get_token());
        const platform::SecretStoreBudget budget(std::chrono::milliseconds(100));
        RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), true);
    }
    // In every case the stored bytes stay those of the first save.
    EXPECT_EQ(item(kSessionService, kSessionAccount), before);
    EXPECT_EQ(RemoteSessionStore::holdsUnsaved(), c.held);
    const Session ana{"ana@exemplu.ro", "cred-1", QStringLiteral("rt-1"), true};
    if (!c.held) {
        // A refused save is not held, so the last known session is still the stored one.
        EXPECT_EQ(RemoteSessionStore::lastKnown()->email, QStringLiteral("vechi@exemplu.ro"));
        return;
    }
    EXPECT_EQ(RemoteSessionStore::lastKnown(), ana);
    // Rotation applies to the held session in memory while the store is away.
    RemoteSessionStore::replaceRefreshToken(QStringLiteral("rt-1"), QStringLiteral("rt-2"));
    EXPECT_EQ(RemoteSessionStore::lastKnown()->refreshToken, QStringLiteral("rt-2"));

    // Store answers again and unlocks; the next load writes the held session with the rotated
    // token rt-2.
    secrets.speak();
    secrets.locked = false;
    EXPECT_EQ(RemoteSessionStore::load(), (Session{"ana@exemplu.ro", "cred-1", QStringLiteral("rt-2"), true}));
    EXPECT_EQ(stored(), with({{"refreshToken", "rt-2"}, {"staySignedIn", "1"}}));
    EXPECT_FALSE(RemoteSessionStore::holdsUnsaved());
}

// A failStores status is an answer, so Refusing is the one case not held; silence, a locked store
// and a requested stop all hold.
INSTANTIATE_TEST_SUITE_P(
    Stores, RemoteSessionHeld,
    ::testing::Values(HeldCase{"Silent", [](FakeSecretStore& s) { s.silence(); }, false, true},
                      HeldCase{"LockedWithoutAPrompt", [](FakeSecretStore& s) { s.locked = true; }, false, true},
                      HeldCase{"Stopped", [](FakeSecretStore&) {}, true, true},
                      HeldCase{"Refusing", [](FakeSecretStore& s) { s.failStores = -25308; }, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A session saved after an end whose deletion the store refused, and held:
// the store's first answer writes it in the ended one's place, with the flag
// of no stored session rather than the ended one's.
TEST_F(RemoteSessionStoreTest, AHeldSessionTakesAnEndedOnesPlace) {
    // clear fails because removal is refused, leaving the item in place and the session marked
    // ended.
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), true);
    secrets.failRemovals = -25293;
    ASSERT_FALSE(RemoteSessionStore::clear());
    secrets.silence();
    {
        const platform::SecretStoreBudget budget(std::chrono::milliseconds(100));
        // No flag given and a silent store within the 100 ms budget, so this save is held.
        RemoteSessionStore::save(QStringLiteral("ion@exemplu.ro"), QStringLiteral("cred-9"), QStringLiteral("rt-9"));
    }

    EXPECT_TRUE(RemoteSessionStore::holdsUnsaved());
    secrets.speak();
    secrets.failRemovals = 0;
    // At the first answer the removal succeeds and the held session is written with flag false,
    // since an ended session's flag is not inherited; the marker file is then gone.
    EXPECT_EQ(RemoteSessionStore::load(), (Session{"ion@exemplu.ro", "cred-9", QStringLiteral("rt-9"), false}));
    EXPECT_EQ(itemObject(kSessionService, kSessionAccount),
              (QJsonObject{{"email", "ion@exemplu.ro"}, {"credentialID", "cred-9"}, {"refreshToken", "rt-9"}}));
    EXPECT_FALSE(QFile::exists(RemoteSessionStore::endedMarkerPath()));
}

// What the agent last saw of the session outlives a store that stops
// answering, and nothing else: a save that failed, an answer of "none" and
// the end of the session each change it as they change what is stored.
TEST_F(RemoteSessionStoreTest, TheLastKnownSessionFollowsOnlyWhatTheStoreSaidOrTook) {
    // ana is saved with token and flag; other has no token and flag off.
    const Session ana{"ana@exemplu.ro", "cred-1", QStringLiteral("rt-1"), true};
    const Session other{"ana@exemplu.ro", "cred-2", std::nullopt, false};
    RemoteSessionStore::clear();
    // clear leaves no last known session.
    EXPECT_EQ(RemoteSessionStore::lastKnown(), std::nullopt);

    RemoteSessionStore::save(ana.email, ana.credentialID, ana.refreshToken, true);
    EXPECT_EQ(RemoteSessionStore::lastKnown(), ana) << "saved";
    secrets.unanswered = QStringLiteral("no secret service");
    // An unanswered lookup gives no session but leaves lastKnown as it was.
    EXPECT_EQ(RemoteSessionStore::lookup().session, std::nullopt);
    EXPECT_EQ(RemoteSessionStore::lastKnown(), ana) << "a store that did not answer said nothing";
    secrets.unanswered.clear();
    secrets.failStores = -128;
    // failStores makes this save fail, so lastKnown stays ana.
    RemoteSessionStore::save(other.email, other.credentialID, QString(), false);
    EXPECT_EQ(RemoteSessionStore::lastKnown(), ana) << "a save that failed took nothing";
    secrets.failStores = 0;
    // Succeeds, so lastKnown becomes other; the empty token is dropped, matching other's nullopt
    // token.
    RemoteSessionStore::save(other.email, other.credentialID, QString(), false);
    EXPECT_EQ(RemoteSessionStore::lastKnown(), other) << "an empty refresh token is not stored";

    // The item vanishes without the agent's doing; the next answered lookup clears lastKnown.
    secrets.items.clear();  // gone outside the agent
    EXPECT_EQ(RemoteSessionStore::lookup().session, std::nullopt);
    EXPECT_EQ(RemoteSessionStore::lastKnown(), std::nullopt) << "the store said there is none";
    put(kSessionService, kSessionAccount, R"({"email":"a@b.ro","credentialID":"c"})");
    EXPECT_EQ(RemoteSessionStore::load(), (Session{"a@b.ro", "c", std::nullopt, false}));
    // A successful load sets lastKnown to what it read.
    EXPECT_EQ(RemoteSessionStore::lastKnown(), RemoteSessionStore::load()) << "read";
    secrets.unanswered = QStringLiteral("the item is locked");
    // clear drops lastKnown even while reads go unanswered.
    RemoteSessionStore::clear();
    EXPECT_EQ(RemoteSessionStore::lastKnown(), std::nullopt) << "outlived the end of the session";
}

// Sets up all four parts clear must reset: item, count, preferences key and cache file.
TEST_F(RemoteSessionStoreTest, ClearRemovesCountCacheFileAndItem) {
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), true);
    RemoteSessionStore::setCredentialCount(3);
    CredentialListCache::save({rest::CredentialInfo{QStringLiteral("cred-1")}});
    ASSERT_TRUE(QFile::exists(CredentialListCache::filePath()));
    ASSERT_EQ(RemoteSessionStore::credentialCount(), 3);

    RemoteSessionStore::clear();

    // The count reads 0 again and its preferences key is removed, not just zeroed.
    EXPECT_EQ(RemoteSessionStore::credentialCount(), 0);
    EXPECT_FALSE(platform::preferences()->contains(QStringLiteral("KorvalithCredentialCount")));
    EXPECT_FALSE(QFile::exists(CredentialListCache::filePath()));
    EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
    EXPECT_TRUE(secrets.items.empty());
}

// With no item, count or cache file, clear writes no log line.
TEST_F(RemoteSessionStoreTest, ClearOnAnEmptyStateLogsNothing) {
    LogCapture log;
    RemoteSessionStore::clear();
    EXPECT_EQ(log.text(), QString());
    EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
}

// The end of a session holds whatever the store says: while it refuses the
// deletion the item stays, but every read finds no session (nor its flag);
// the first read it answers deletes it, and a new session saved meanwhile
// takes its place.
TEST_F(RemoteSessionStoreTest, AnEndedSessionReadsAsNoneUntilTheStoreDeletesIt) {
    using Session = RemoteSessionStore::Session;
    // Removal is refused from here, so clear below returns false and the item stays.
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), true);
    secrets.failRemovals = -25293;

    EXPECT_FALSE(RemoteSessionStore::clear());

    EXPECT_TRUE(has(kSessionService, kSessionAccount));
    // The end is known from local state, so lookup reports no session and no unanswered reason
    // despite the stored item.
    const RemoteSessionStore::Lookup ended = RemoteSessionStore::lookup();
    EXPECT_EQ(ended.session, std::nullopt);
    EXPECT_EQ(ended.unanswered, std::nullopt) << "the end is known without the store";
    // Neither call rewrites the ended item: it still holds rt-1.
    RemoteSessionStore::setStaySignedIn(true);
    RemoteSessionStore::replaceRefreshToken(QStringLiteral("rt-1"), QStringLiteral("rt-2"));
    EXPECT_EQ(stored().value("refreshToken").toString(), QStringLiteral("rt-1")) << "the ended session was rewritten";
    secrets.failRemovals = 0;
    // Removal allowed again: this load deletes the item and the marker and still returns no
    // session.
    EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
    EXPECT_FALSE(has(kSessionService, kSessionAccount)) << "not deleted at the store's first answer";
    EXPECT_FALSE(QFile::exists(RemoteSessionStore::endedMarkerPath()));

    // Second round: a failed clear followed by a new sign-in without a flag.
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), true);
    secrets.failRemovals = -25293;
    RemoteSessionStore::clear();
    RemoteSessionStore::save(QStringLiteral("ion@exemplu.ro"), QStringLiteral("cred-9"), QStringLiteral("rt-9"));
    // The new session replaces the ended one and loads with flag false.
    EXPECT_EQ(RemoteSessionStore::load(), (Session{"ion@exemplu.ro", "cred-9", QStringLiteral("rt-9"), false}))
        << "a new sign-in after the end";
}

// A refresh token the service replaced reaches the store in the stored
// one's place at the first call the store takes it, with the stored flag;
// until then reads give the new one. Replaced again meanwhile, the last one
// is written; a store holding another token is left as it is.
TEST_F(RemoteSessionStoreTest, AReplacedRefreshTokenIsReadAndThenWrittenInTheStoredOnesPlace) {
    using Session = RemoteSessionStore::Session;
    // Stored with rt-1 and flag on; failStores then makes every write fail.
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), true);
    secrets.failStores = -25308;

    // The two rotations chain in memory, rt-1 to rt-2 to rt-3, while the item still holds rt-1.
    RemoteSessionStore::replaceRefreshToken(QStringLiteral("rt-1"), QStringLiteral("rt-2"));
    RemoteSessionStore::replaceRefreshToken(QStringLiteral("rt-2"), QStringLiteral("rt-3"));

    EXPECT_EQ(stored().value("refreshToken").toString(), QStringLiteral("rt-1"));
    EXPECT_EQ(RemoteSessionStore::load(), (Session{"ana@exemplu.ro", "cred-1", QStringLiteral("rt-3"), true}));
    secrets.failStores = 0;
    // The first call with writes working stores rt-3 in place of rt-1, keeping the stored flag.
    RemoteSessionStore::lookup();
    EXPECT_EQ(stored(), with({{"refreshToken", "rt-3"}, {"staySignedIn", "1"}}));

    // The old token rt-other does not match the stored rt-3, so nothing changes.
    RemoteSessionStore::replaceRefreshToken(QStringLiteral("rt-other"), QStringLiteral("rt-4"));
    EXPECT_EQ(stored().value("refreshToken").toString(), QStringLiteral("rt-3"));
    // Replacing with nullopt leaves the item with no refreshToken member and the flag kept.
    RemoteSessionStore::replaceRefreshToken(QStringLiteral("rt-3"), std::nullopt);
    EXPECT_EQ(stored(), with({{"staySignedIn", "1"}})) << "a refused token stays stored";
}

// The failed save logs one error line with the failing status, and load still returns the earlier
// stored session.
TEST_F(RemoteSessionStoreTest, FailedSaveIsLoggedAndKeepsTheStoredSession) {
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), true);
    secrets.failStores = -128;
    LogCapture log;

    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-2"), QStringLiteral("rt-2"), false);

    EXPECT_EQ(log.text().count(u'\n'), 1);
    EXPECT_TRUE(log.text().endsWith(QStringLiteral("[ERROR] RemoteSession: save failed (OSStatus -128)\n")));
    EXPECT_EQ(RemoteSessionStore::load(),
              (RemoteSessionStore::Session{"ana@exemplu.ro", "cred-1", QStringLiteral("rt-1"), true}));
}

// With no stored session, setStaySignedIn and updateRefreshToken create nothing and make no store
// call.
TEST_F(RemoteSessionStoreTest, OneValueRewritesKeepTheOthers) {
    RemoteSessionStore::setStaySignedIn(true);
    RemoteSessionStore::updateRefreshToken(QStringLiteral("rt-x"));
    EXPECT_TRUE(secrets.items.empty());
    EXPECT_EQ(secrets.storeCalls, 0);

    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), false);
    // After a save, each call rewrites only its own member: the flag, then the token, then the
    // flag again.
    RemoteSessionStore::setStaySignedIn(true);
    EXPECT_EQ(RemoteSessionStore::load(),
              (RemoteSessionStore::Session{"ana@exemplu.ro", "cred-1", QStringLiteral("rt-1"), true}));
    RemoteSessionStore::updateRefreshToken(QStringLiteral("rt-2"));
    EXPECT_EQ(RemoteSessionStore::load(),
              (RemoteSessionStore::Session{"ana@exemplu.ro", "cred-1", QStringLiteral("rt-2"), true}));
    RemoteSessionStore::setStaySignedIn(false);
    EXPECT_EQ(RemoteSessionStore::load(),
              (RemoteSessionStore::Session{"ana@exemplu.ro", "cred-1", QStringLiteral("rt-2"), false}));
}

// The count reads 0 while unset and is kept in preferences under its key, as an integer.
TEST_F(RemoteSessionStoreTest, CredentialCountReadsZeroUntilSet) {
    EXPECT_EQ(RemoteSessionStore::credentialCount(), 0);
    RemoteSessionStore::setCredentialCount(2);
    EXPECT_EQ(RemoteSessionStore::credentialCount(), 2);
    EXPECT_EQ(platform::preferences()->value(QStringLiteral("KorvalithCredentialCount")).toInt(), 2);
}

}  // namespace
