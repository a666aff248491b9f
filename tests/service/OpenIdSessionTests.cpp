/*
 * Tests how the client keeps, reuses, refreshes, rotates, stores and drops an OpenID session
 * against a fake signing service, fake clock, fake secret store and fake presence check. The
 * OpenIdSession fixture builds one client per test, and tests often replace it with makeClient()
 * to act as a restart in which only the remembered session in the store survives. Each test first
 * sets the service settings (lifetime, rotation, ID tokens), then drives sign-ins and token or
 * list calls, scripting the next token answer with reactNext where needed. It then inspects the
 * requests recorded per path, the stored session item and the presence prompts. Sections cover
 * reuse and refresh, whose session the store holds, refusals and failures, the presence check,
 * concurrent callers, sessions ending mid-refresh, grants and the issuing service.
 */
#include "tests/service/ServiceTestSupport.h"

#include <QJsonDocument>

using namespace servicetest;
using namespace std::chrono_literals;
using fakes::FakeSigningService;
using Kind = RestService::RestError::Kind;
using Reaction = FakeSigningService::Reaction;

namespace {

// These are the two paths whose recorded requests the tests count and inspect most.
const QString listPath = FakeSigningService::listPath;
const QString tokenPath = FakeSigningService::tokenPath;

// A JWT without signature carrying these claims, as a provider could issue.
QString unsignedJwt(const QJsonObject& claims) {
    const auto part = [](const QByteArray& json) {
        return json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    return QString::fromLatin1(part(R"({"alg":"none"})") + '.' + part(QJsonDocument(claims).toJson(QJsonDocument::Compact)) +
                               '.');
}

// The fixture holds a client built from the default configuration; reassigning client destroys the
// old one, which the tests use as a restart that keeps only the secret store and the fake service.
class OpenIdSession : public ServiceTest {
protected:
    OpenIdSession() { client = makeClient(); }

    // token() asks for an access token, which may refresh first. list() makes an authenticated
    // post with an empty body, so it needs a token before the list path is reached.
    OutcomeOf<QString> token() { return run(client->accessToken()); }
    OutcomeOf<QByteArray> list() { return run(client->post(listPath, QJsonObject{}, true)); }

    // Returns the refresh_token form field of the last request to the token path, or an empty
    // string when no token request was recorded.
    QString lastRefreshTokenSent() const {
        const auto requests = service.requestsTo(tokenPath);
        return requests.isEmpty() ? QString() : requests.last().formValue("refresh_token");
    }

    // Signs in with the password grant and remembers the session as the installer would.
    QString signInAndRemember(bool staySignedIn) {
        const auto refresh = run(client->login(service.defaultUser().email, service.defaultUser().password)).get();
        remember(refresh.value_or(QString()), staySignedIn);
        return refresh.value_or(QString());
    }

    std::unique_ptr<TestableRestService> client;
};

}  // namespace

// --- Reuse and refresh ------------------------------------------------------------

struct ReuseCase {
    const char* name;
    std::optional<int> expiresIn;
    std::chrono::seconds later;
    bool refreshes;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class TokenReuse : public OpenIdSession, public ::testing::WithParamInterface<ReuseCase> {};

// The second call either returns the cached token with no request, or refreshes exactly once with
// the refresh_token grant and returns a different token.
TEST_P(TokenReuse, ReusesATokenOnlyWhileMoreThan45SecondsRemain) {
    service.settings.accessTokenLifetime = GetParam().expiresIn;
    signInAndRemember(false);
    const QString first = token().get();
    const int before = tokenRequests();
    clock.advance(GetParam().later);

    const QString second = token().get();

    EXPECT_EQ(tokenRequests() - before, GetParam().refreshes ? 1 : 0);
    EXPECT_EQ(second != first, GetParam().refreshes);
    if (GetParam().refreshes) {
        EXPECT_EQ(service.requestsTo(tokenPath).last().formValue("grant_type"), "refresh_token");
    }
}

// Worked margins: 3600 minus 3554 leaves 46 seconds, so the token is reused; 3600 minus 3555
// leaves 45, so it refreshes. A 45-second lifetime at 0s already leaves only 45, and no lifetime
// is never reused.
INSTANTIATE_TEST_SUITE_P(Lifetimes, TokenReuse,
                         ::testing::Values(ReuseCase{"Fresh", 3600, 0s, false},
                                           ReuseCase{"FortySixSecondsLeft", 3600, 3554s, false},
                                           ReuseCase{"FortyFiveSecondsLeft", 3600, 3555s, true},
                                           ReuseCase{"ShortLivedNeverReused", 45, 0s, true},
                                           ReuseCase{"NoLifetimeNeverReused", std::nullopt, 0s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenIdSession, EveryRestCallCarriesTheRefreshedToken) {
    // With no lifetime no token is cached, so each list call must refresh.
    service.settings.accessTokenLifetime = std::nullopt;
    signInAndRemember(false);
    ASSERT_FALSE(list().error);
    ASSERT_FALSE(list().error);
    // The sign-in is one token request, and each of the two list calls adds a refresh, so 1 + 2 =
    // 3.
    EXPECT_EQ(tokenRequests(), 3) << "sign-in, then one refresh per call";
}

TEST_F(OpenIdSession, ARefreshSendsTheGrantWithTheClientFields) {
    service.settings.accessTokenLifetime = std::nullopt;
    const QString refresh = signInAndRemember(false);
    ASSERT_FALSE(token().error);

    const auto request = service.requestsTo(tokenPath).last();
    EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.formValue("grant_type"), "refresh_token");
    EXPECT_EQ(request.formValue("refresh_token"), refresh);
    // The client ID comes from the fixture's configuration; with no client secret configured, the
    // form must not contain that field at all.
    EXPECT_EQ(request.formValue("client_id"), "jnezmxym-atgxplu");
    EXPECT_EQ(request.formValue("scope"), "openid credential");
    EXPECT_FALSE(request.hasFormField("client_secret"));
}

TEST_F(OpenIdSession, AClientSecretIsSentWithEveryGrantWhenConfigured) {
    // The secret holds +, / and =, which form encoding must turn into %2B, %2F and %3D, as the raw
    // body check below shows.
    service.settings.clientSecret = "s3cret+/=";
    auto configuration = this->configuration();
    configuration.clientSecret = service.settings.clientSecret;
    // The client is rebuilt because the secret is part of the configuration it is constructed
    // with.
    client = makeClient(configuration);
    service.settings.accessTokenLifetime = std::nullopt;
    signInAndRemember(false);
    ASSERT_FALSE(token().error);
    // This covers both the password grant of the sign-in and the later refresh.
    for (const auto& request : service.requestsTo(tokenPath)) {
        EXPECT_EQ(request.formValue("client_secret"), "s3cret+/=");
        EXPECT_TRUE(request.body.contains("client_secret=s3cret%2B%2F%3D"));
    }
}

TEST_F(OpenIdSession, ARotatedRefreshTokenIsSavedWithTheFlagKept) {
    service.settings.rotateRefreshTokens = true;  // the service refuses a spent token and ends its family
    service.settings.accessTokenLifetime = std::nullopt;
    // The returned token is the one spent by the first refresh, so the store must no longer hold
    // it.
    const QString original = signInAndRemember(true);

    ASSERT_FALSE(token().error);
    // With rotation, this second refresh succeeds only if the client presents the token returned
    // by the first refresh instead of the original.
    ASSERT_FALSE(token().error) << "the second refresh presented a spent token";

    const auto session = RemoteSessionStore::load();
    ASSERT_TRUE(session);
    EXPECT_NE(session->refreshToken, original);
    EXPECT_TRUE(session->staySignedIn);
    EXPECT_EQ(session->email, "ana.popescu@example.test");
    EXPECT_EQ(session->credentialID, "cred-ana-1");
    // A session signed in within this process holds its refresh token in memory, so refreshing it
    // needs no presence check even though it stays signed in.
    EXPECT_TRUE(presence.reasons.isEmpty()) << "a refresh token in memory needs no prompt";

    // After a restart the stored token is the live one.
    client = makeClient();
    ASSERT_FALSE(token().error);
}

TEST_F(OpenIdSession, AnAnswerWithoutRefreshTokenKeepsTheOldOne) {
    // The service answers refreshes without a refresh token, so the client must keep presenting
    // the original and leave the stored item byte for byte as it was.
    service.settings.refreshAnswerCarriesRefreshToken = false;
    service.settings.accessTokenLifetime = std::nullopt;
    const QString refresh = signInAndRemember(false);
    // Only the one session item is in the fake store here, so its first entry is that item.
    const QByteArray stored = secrets.items.begin()->second;

    ASSERT_FALSE(token().error);
    ASSERT_FALSE(token().error);

    EXPECT_EQ(lastRefreshTokenSent(), refresh);
    EXPECT_EQ(secrets.items.begin()->second, stored) << "the remembered session was rewritten";
}

TEST_F(OpenIdSession, AnEmptyRotatedRefreshTokenReplacesNothing) {
    service.settings.accessTokenLifetime = std::nullopt;
    const QString refresh = signInAndRemember(false);
    // reactNext scripts only the next token answer; its empty refresh_token must neither replace
    // the token in memory nor the stored one.
    service.reactNext(tokenPath, Reaction::json(200, {{"access_token", "a1"}, {"refresh_token", ""}}));

    // The first call returns the scripted access token; the second refreshes again (no lifetime)
    // and must still find a usable refresh token.
    EXPECT_EQ(token().get(), "a1");
    ASSERT_FALSE(token().error) << "the session lost its refresh token";

    EXPECT_EQ(lastRefreshTokenSent(), refresh);
    EXPECT_EQ(RemoteSessionStore::load()->refreshToken, refresh);
}

// --- Whose session the store holds ------------------------------------------------

namespace {

// A session owned by another user, not staying signed in, that must survive the new client's
// refreshes unchanged.
const RemoteSessionStore::Session previousUser{"previous@example.test", "cred-previous", QStringLiteral("previous-refresh"),
                                               false};

void storePreviousUser() {
    RemoteSessionStore::save(previousUser.email, previousUser.credentialID, previousUser.refreshToken,
                             previousUser.staySignedIn);
}

}  // namespace

class RefreshOfAnotherSession : public OpenIdSession, public ::testing::WithParamInterface<bool> {};

// The client signs in as the default user without remembering, while the store holds another
// user's session. With or without rotation, its refreshes must use its own token from memory and
// write nothing to the store.
TEST_P(RefreshOfAnotherSession, StoresNothingIntoTheStoredUsersSession) {
    service.settings.accessTokenLifetime = std::nullopt;  // every call refreshes
    service.settings.rotateRefreshTokens = GetParam();
    storePreviousUser();
    // signIn gives the client a session only in memory; nothing is saved to the store.
    signIn(*client);  // a new user, not installed yet

    ASSERT_FALSE(token().error);
    ASSERT_FALSE(token().error) << "the client lost its own rotated token";

    // Equality with previousUser means the email, credential, refresh token and flag are all
    // unchanged.
    EXPECT_EQ(RemoteSessionStore::load(), previousUser);
    EXPECT_NE(lastRefreshTokenSent(), previousUser.refreshToken);
}

INSTANTIATE_TEST_SUITE_P(Rotation, RefreshOfAnotherSession, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Rotating" : "Kept"; });

// A detached client starts without the shared session and never consults the store. It reports an
// expired session without a request or a prompt, and after its own login its refreshes leave the
// stored session and the shared client's subject alone.
TEST_F(OpenIdSession, ADetachedClientNeitherReadsNorWritesTheStoredSession) {
    service.settings.accessTokenLifetime = std::nullopt;
    service.settings.rotateRefreshTokens = true;
    signInAndRemember(true);
    const auto stored = RemoteSessionStore::load();
    // Taken after the remember, this copy is what the store must still hold at the end.
    const std::unique_ptr<RestService> detached = client->detachedClient();

    EXPECT_FALSE(detached->needsSessionUnlock());
    const int before = tokenRequests();
    // The stored session is a stay-signed-in one, yet the detached client neither unlocks nor
    // refreshes it.
    EXPECT_EQ(run(detached->accessToken()).restError().kind(), Kind::sessionExpired);
    EXPECT_EQ(tokenRequests(), before) << "the stored session was refreshed";
    EXPECT_TRUE(presence.reasons.isEmpty());

    service.addUser({"sub-ion", "ion.ionescu@example.test", "", "pw"});
    ASSERT_FALSE(run(detached->login("ion.ionescu@example.test", "pw")).error);
    ASSERT_FALSE(run(detached->accessToken()).error);
    ASSERT_FALSE(run(detached->accessToken()).error);
    // With rotation, the detached client's two refreshes would change the stored item if it wrote
    // to the store.
    EXPECT_EQ(RemoteSessionStore::load(), stored);
    EXPECT_EQ(run(client->currentSubject()).get(), service.defaultUser().subject) << "the shared client changed";
}

// The epoch changes on a grant, a cache clear and a session takeover, but not on a refresh,
// including a refresh that starts from the stored session after a clear.
TEST_F(OpenIdSession, TheSessionEpochMovesWithAnotherSessionNotWithARefresh) {
    service.settings.accessTokenLifetime = std::nullopt;
    quint64 epoch = client->sessionEpoch();
    // Compares the epoch with the value seen at the previous check and then records the new one,
    // so each check reports only the change since the step before.
    const auto moved = [&] {
        const bool changed = client->sessionEpoch() != epoch;
        epoch = client->sessionEpoch();
        return changed;
    };
    signInAndRemember(false);
    EXPECT_TRUE(moved()) << "a grant";
    ASSERT_FALSE(token().error);
    EXPECT_FALSE(moved()) << "a refresh";
    client->clearTokenCache();
    EXPECT_TRUE(moved()) << "a clear";
    ASSERT_FALSE(token().error);
    EXPECT_FALSE(moved()) << "a refresh from the stored session";
    const std::unique_ptr<RestService> other = client->detachedClient();
    ASSERT_FALSE(run(other->login(service.defaultUser().email, service.defaultUser().password)).error);
    // takeSession moves the other client's session into this one, as the equality of refresh
    // tokens below confirms.
    client->takeSession(*other);
    EXPECT_TRUE(moved()) << "a session taken over";
    EXPECT_EQ(client->refreshTokenInMemory(), other->refreshTokenInMemory());
}

// --- Refusals and failures ----------------------------------------------------------

// A refused refresh token ends the session in memory, and the remembered
// session keeps no copy of it: it is never presented again, in this run or
// after a restart (with rotation, a token refused as reused has ended its
// whole family). The remembered session keeps the rest.
TEST_F(OpenIdSession, InvalidGrantInAnyCaseEndsTheSessionAndItsTokenIsNeverPresentedAgain) {
    // No lifetime means the next token call refreshes and meets the scripted refusal.
    service.settings.accessTokenLifetime = std::nullopt;
    signInAndRemember(true);
    // The code is upper case here while other tests use invalid_grant, so the refusal is
    // recognised in any case.
    service.reactNext(tokenPath, Reaction::error(400, "INVALID_GRANT", "Maximum allowed refresh token reuse exceeded"));
    const LogCapture log;

    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired);
    // Why the signature stopped, with nothing of the token.
    EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR] Sesiunea s-a încheiat: serviciul a refuzat reînnoirea ei "
                                                   "(INVALID_GRANT) — utilizatorul trebuie să se conecteze din nou")))
        << log.text().toStdString();
    // Counted after the first refusal: the later call in this process and the call after the
    // restart must both fail without a request.
    const int sent = tokenRequests();
    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired);
    client = makeClient();  // a restart
    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired);

    EXPECT_EQ(tokenRequests(), sent) << "the refused token was presented again";
    // The stored session keeps its email, credential and stay-signed-in flag, with the refresh
    // token set to nullopt.
    EXPECT_EQ(RemoteSessionStore::load(),
              (RemoteSessionStore::Session{service.defaultUser().email, "cred-ana-1", std::nullopt, true}));
}

// The refused token is not the one the store holds (the session in memory
// was another sign-in): the stored one stays, and the next call takes it.
TEST_F(OpenIdSession, ARefusedTokenTheStoreDoesNotHoldLeavesTheStoredOne) {
    service.settings.accessTokenLifetime = std::nullopt;
    const QString stored = signInAndRemember(false);
    // The second sign-in replaces the refresh token in memory, while the store keeps the first
    // one.
    signIn(*client);  // signed in again, not installed: another token in memory
    ASSERT_NE(client->refreshTokenInMemory(), stored);
    service.reactNext(tokenPath, Reaction::error(400, "invalid_grant", "Token is not active"));

    // The refusal is for the token in memory, which differs from the stored one.
    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired);

    EXPECT_EQ(RemoteSessionStore::load()->refreshToken, stored);
    // With memory emptied by the refusal, this call loads the stored token and refreshes with it.
    ASSERT_FALSE(token().error);
    EXPECT_EQ(lastRefreshTokenSent(), stored);
}

// A refused token that the store holds while it does not answer: the first
// answer drops it from the stored session, and nothing presents it meanwhile.
TEST_F(OpenIdSession, ATokenRefusedWhileTheStoreIsAwayIsDroppedAtItsFirstAnswer) {
    service.settings.accessTokenLifetime = std::nullopt;
    signInAndRemember(false);
    // A non-empty unanswered message makes the fake store fail to answer, here while the refused
    // token is also the stored one.
    secrets.unanswered = QStringLiteral("no answer in time: search failed");
    service.reactNext(tokenPath, Reaction::error(400, "invalid_grant", "Token is not active"));

    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired);
    // The refusal is the cause still, not the keyring: sign in again.
    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired);
    const int sent = tokenRequests();
    secrets.unanswered.clear();
    // Counted before this call: once the store answers again, the stored copy of the refused token
    // is dropped without being sent.
    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired);

    EXPECT_EQ(tokenRequests(), sent) << "the refused token was presented again";
    EXPECT_EQ(RemoteSessionStore::load()->refreshToken, std::nullopt);
}

// A refusal says nothing of a session the store may hold beside the refused
// token: with the store away, that one is the keyring's to give.
TEST_F(OpenIdSession, ARefusalOfAnotherTokenLeavesTheStoresSessionToTheKeyring) {
    service.settings.accessTokenLifetime = std::nullopt;
    signInAndRemember(false);
    ASSERT_TRUE(RemoteSessionStore::load());
    signIn(*client);  // signed in again, not installed: another token in memory
    secrets.unanswered = QStringLiteral("no answer in time: search failed");
    service.reactNext(tokenPath, Reaction::error(400, "invalid_grant", "Token is not active"));

    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired);
    EXPECT_EQ(token().restError().kind(), Kind::keyringUnavailable);
}

// Revoking makes the refresh fail as expired, and the list request is never sent because no access
// token was obtained.
TEST_F(OpenIdSession, ARevokedSessionOnTheServerEndsAsExpired) {
    service.settings.accessTokenLifetime = std::nullopt;
    signInAndRemember(false);
    service.revokeRefreshTokens();

    const auto error = list().restError();

    EXPECT_EQ(error.kind(), Kind::sessionExpired);
    EXPECT_TRUE(service.requestsTo(listPath).isEmpty());
}

// Each row scripts one token answer and gives the error kind, HTTP status and payload the failed
// call must report.
struct TokenFailureCase {
    const char* name;
    Reaction reaction;
    Kind kind;
    int status;
    QString payload;
};

void PrintTo(const TokenFailureCase& c, std::ostream* os) { *os << c.name; }

class TokenFailure : public OpenIdSession, public ::testing::WithParamInterface<TokenFailureCase> {};

// The refresh starts from the remembered session after a restart. Whatever the failure, the token
// loaded into memory must survive it, and none of the failed token traffic may be logged.
TEST_P(TokenFailure, LeavesTheSessionAsItWas) {
    const QString refresh = signInAndRemember(false);
    client = makeClient(patient, 300ms);  // a restart: the refresh starts from the remembered session
    service.reactNext(tokenPath, GetParam().reaction);
    const LogCapture log;

    const auto error = token().restError();

    EXPECT_EQ(error.kind(), GetParam().kind);
    EXPECT_EQ(error.status(), GetParam().status);
    EXPECT_EQ(error.payload(), GetParam().payload);
    // Clearing the store means the next success can only come from the refresh token kept in
    // memory.
    RemoteSessionStore::clear();  // what follows can only come from memory
    ASSERT_FALSE(token().error) << "the refresh token in memory was dropped";
    EXPECT_EQ(lastRefreshTokenSent(), refresh) << "the refresh token in memory changed";
    const QString text = log.text();
    EXPECT_FALSE(text.contains("REST") || text.contains("openid-connect") || text.contains("token"))
        << "token traffic was logged:\n" << text.toStdString();
}

// A 401 whose code is not invalid_grant is an API error with its status, and a raw 503 is an HTTP
// error. A fractional expires_in of 3600.5 and an empty 204 are both parse errors with status 0
// and payload "token response". A stalled answer becomes a network error.
INSTANTIATE_TEST_SUITE_P(
    Answers, TokenFailure,
    ::testing::Values(
        TokenFailureCase{"OtherApiError", Reaction::error(401, "invalid_client"), Kind::apiError, 401, {}},
        TokenFailureCase{"ServerError", Reaction::raw(503, "down"), Kind::httpError, 503, {}},
        TokenFailureCase{"FractionalLifetime", Reaction::json(200, {{"access_token", "a"}, {"expires_in", 3600.5}}),
                         Kind::parseError, 0, "token response"},
        TokenFailureCase{"NoContent", Reaction::raw(204, ""), Kind::parseError, 0, "token response"},
        TokenFailureCase{"Stalled", Reaction::stall(), Kind::networkError, 0, "The request timed out."}),
    [](const auto& info) { return std::string(info.param.name); });

// With no session at all, and then with a stored session that has no refresh token, the call
// expires without any token request.
TEST_F(OpenIdSession, WithoutAnySessionNothingIsSent) {
    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired);
    remember(QString(), false);  // a remembered session without a refresh token
    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired);
    EXPECT_EQ(tokenRequests(), 0);
}

// --- The remembered session and the presence check ------------------------------------

TEST_F(OpenIdSession, AStaySignedInSessionIsUnlockedByAPresenceCheckFirst) {
    // After a restart, a stay-signed-in session needs an unlock. The first call prompts once and
    // refreshes with the stored token, and later calls while the session is open prompt no more.
    const QString refresh = signInAndRemember(true);
    client = makeClient();  // a restart: nothing in memory
    EXPECT_TRUE(client->needsSessionUnlock());

    ASSERT_FALSE(list().error);

    EXPECT_EQ(presence.reasons, QStringList{"unlock your Korvalith session"});
    EXPECT_EQ(service.requestsTo(tokenPath).last().formValue("refresh_token"), refresh);
    EXPECT_FALSE(client->needsSessionUnlock());
    ASSERT_FALSE(list().error);
    EXPECT_EQ(presence.reasons.size(), 1) << "asked again while the session was open";
}

// A keyring that does not answer (locked, stopped, gone) is not a session
// that expired: the call says so without sending anything and without a
// prompt, and once the keyring answers the next call refreshes as before.
TEST_F(OpenIdSession, AStoreThatDoesNotAnswerIsNoExpiredSession) {
    // Each row restarts the client and clears the recorded requests, so the zero count and the
    // last token request belong to that row only.
    const QString refresh = signInAndRemember(false);
    struct Row {
        const char* name;
        QString unanswered;
        bool locked;
    } const rows[] = {{"no answer", QStringLiteral("search failed: the name was not provided"), false},
                      {"locked", QString(), true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        client = makeClient();  // a restart: nothing in memory
        secrets.unanswered = row.unanswered;
        secrets.locked = row.locked;
        service.clearRequests();

        // Whether the store fails with a message or is locked, the call reports
        // keyringUnavailable. It sends nothing, asks neither the keyring's password nor presence,
        // and the next call after recovery refreshes normally.
        EXPECT_EQ(list().restError().kind(), Kind::keyringUnavailable);
        EXPECT_EQ(tokenRequests(), 0);
        EXPECT_EQ(secrets.prompts, 0) << "a REST call asked for the keyring's password";
        EXPECT_TRUE(presence.reasons.isEmpty());

        secrets.unanswered.clear();
        secrets.locked = false;
        ASSERT_FALSE(list().error) << "the client stayed without a session";
        EXPECT_EQ(service.requestsTo(tokenPath).last().formValue("refresh_token"), refresh);
    }
}

// A refresh token rotated while the keyring did not answer (once or many
// times) could not be stored then; the first call the keyring answers stores
// the live one, whatever call it is: a read (a stop's, the menu's) or the next
// refresh. It is never lost to the memory being cleared meanwhile, as a stop
// clears it, so the session still opens after a restart.
namespace {

// Says whether the first call the store answers after its absence is a read of the stored session
// or the next refresh.
enum class FirstAnswer { read, refresh };

struct MissedRotationCase {
    const char* name;
    int rotationsWhileAway;
    FirstAnswer first;
};

void PrintTo(const MissedRotationCase& c, std::ostream* os) { *os << c.name; }

class MissedRotation : public OpenIdSession, public ::testing::WithParamInterface<MissedRotationCase> {};

}  // namespace

// The store stops answering after sign-in, and each token call meanwhile rotates the token in
// memory. Then either a read after clearing memory, or the next refresh, must leave the newest
// token stored with the flag kept, so a restart still refreshes.
TEST_P(MissedRotation, IsStoredAtTheStoresFirstAnswer) {
    const MissedRotationCase& c = GetParam();
    service.settings.accessTokenLifetime = std::nullopt;  // every call refreshes
    service.settings.rotateRefreshTokens = true;          // a spent token ends the session
    signInAndRemember(true);
    const QByteArray before = secrets.items.begin()->second;
    secrets.unanswered = QStringLiteral("the keyring is locked");

    for (int rotation = 0; rotation < c.rotationsWhileAway; ++rotation)
        ASSERT_FALSE(token().error) << "the session in memory needs no keyring";
    // Comparing raw bytes shows that no write reached the store while it was away.
    EXPECT_EQ(secrets.items.begin()->second, before) << "written while it did not answer";
    secrets.unanswered.clear();
    if (c.first == FirstAnswer::read) {
        const std::optional<QString> live = client->refreshTokenInMemory();
        // Memory is emptied before the lookup, so the lookup must still return the token that was
        // live before the clear.
        client->clearTokenCache();  // as a stop that keeps the session does, after its read
        EXPECT_EQ(RemoteSessionStore::lookup().session->refreshToken, live);
    } else {
        ASSERT_FALSE(token().error);
    }

    const QJsonObject stored = QJsonDocument::fromJson(secrets.items.begin()->second).object();
    if (c.first == FirstAnswer::refresh) {
        EXPECT_EQ(stored.value("refreshToken").toString(), client->refreshTokenInMemory());
    }
    // The stay-signed-in flag is stored as the string "1".
    EXPECT_EQ(stored.value("staySignedIn").toString(), "1");
    client = makeClient();
    EXPECT_FALSE(token().error) << "the stored token was spent";
}

// One or three rotations followed by a read, and two rotations followed by a refresh.
INSTANTIATE_TEST_SUITE_P(Rows, MissedRotation,
                         ::testing::Values(MissedRotationCase{"OnceThenARead", 1, FirstAnswer::read},
                                           MissedRotationCase{"ThriceThenARead", 3, FirstAnswer::read},
                                           MissedRotationCase{"TwiceThenARefresh", 2, FirstAnswer::refresh}),
                         [](const auto& info) { return std::string(info.param.name); });

// The keyring answers the read that finds the stored token, then refuses the
// write of its successor (it went away, or was locked, in between): the
// successor is written at its next answer, and the rotations after it are
// not lost.
TEST_F(OpenIdSession, ARotationWhoseWriteTheKeyringRefusedIsWrittenLater) {
    service.settings.accessTokenLifetime = std::nullopt;
    service.settings.rotateRefreshTokens = true;
    signInAndRemember(true);
    // The hook runs during a lookup, so the read succeeds and the following write of the rotated
    // token fails with the given status.
    secrets.whileLookingUp = [&] { secrets.failStores = -25308; };

    ASSERT_FALSE(token().error);
    secrets.whileLookingUp = nullptr;
    secrets.failStores = 0;
    // The second refresh, with writes working again, must store the newest token; the restart
    // below proves the stored token is not a spent one.
    ASSERT_FALSE(token().error);

    client = makeClient();
    EXPECT_FALSE(token().error) << "the stored token was spent";
    EXPECT_TRUE(RemoteSessionStore::load()->staySignedIn);
}

// The write of a rotated token keeps the stay-signed-in flag read with the
// token it replaces; a second read that answers otherwise (the item gone or
// unreadable for a moment) never makes it a session that does not stay.
TEST_F(OpenIdSession, ARotationWritesTheFlagReadWithTheTokenItReplaces) {
    // Only the second lookup sees the item erased; the rotated token's write must still carry
    // staySignedIn "1" taken from the first read.
    service.settings.accessTokenLifetime = std::nullopt;
    service.settings.rotateRefreshTokens = true;
    signInAndRemember(true);
    const FakeSecretStore::Key key = secrets.items.begin()->first;
    int lookups = 0;
    secrets.whileLookingUp = [&] {
        if (++lookups == 2) secrets.items.erase(key);
    };

    ASSERT_FALSE(token().error);
    secrets.whileLookingUp = nullptr;

    ASSERT_EQ(secrets.items.count(key), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(secrets.items.at(key)).object().value("staySignedIn").toString(), "1");
}

// A remembered session that does not stay signed in refreshes after a restart with no unlock and
// no prompt.
TEST_F(OpenIdSession, ASessionNotMarkedStaySignedInRefreshesWithoutAPrompt) {
    signInAndRemember(false);
    client = makeClient();
    EXPECT_FALSE(client->needsSessionUnlock());
    ASSERT_FALSE(list().error);
    EXPECT_TRUE(presence.reasons.isEmpty());
}

// A refused prompt and a failed prompt each give sessionLocked and leave the unlock pending, with
// no token or list request. The prompt is asked again each time, and only the failure with a
// reason writes a log line.
TEST_F(OpenIdSession, ARefusedPromptLocksTheSessionAndAsksAgainNextTime) {
    signInAndRemember(true);
    client = makeClient();
    const int before = tokenRequests();
    presence.verdict = FakePresenceCheck::refused();
    const LogCapture log;

    EXPECT_EQ(list().restError().kind(), Kind::sessionLocked);
    EXPECT_TRUE(client->needsSessionUnlock());
    presence.verdict = FakePresenceCheck::failed("No fingerprint reader is available.");
    EXPECT_EQ(list().restError().kind(), Kind::sessionLocked);

    EXPECT_EQ(presence.reasons.size(), 2);
    EXPECT_EQ(tokenRequests(), before);
    EXPECT_TRUE(service.requestsTo(listPath).isEmpty());
    const QString text = log.text();
    EXPECT_EQ(text.count("Touch ID: "), 1) << "only a failure with a reason is logged";
    EXPECT_TRUE(text.contains("[INFO] Touch ID: No fingerprint reader is available.\n"));
}

// Clearing the cache empties memory, so the next token call has to prompt again for the
// stay-signed-in session.
TEST_F(OpenIdSession, ClearingTheCacheBringsThePromptBack) {
    signInAndRemember(true);
    EXPECT_FALSE(client->needsSessionUnlock());
    client->clearTokenCache();
    EXPECT_TRUE(client->needsSessionUnlock());
    ASSERT_FALSE(token().error);
    EXPECT_EQ(presence.reasons.size(), 1);
}

// --- Concurrent callers ---------------------------------------------------------------

TEST_F(OpenIdSession, CallersThatNeedARefreshTogetherShareOne) {
    // Three callers start together after a restart. With rotation, a second refresh with the spent
    // token would end the session, so all three succeeding with one token request and one prompt
    // shows they shared one refresh.
    service.settings.rotateRefreshTokens = true;  // a second refresh with the spent token would end the session
    signInAndRemember(true);
    client = makeClient();
    const int before = tokenRequests();

    OutcomeOf<QByteArray> first;
    OutcomeOf<QByteArray> second;
    OutcomeOf<QString> third;
    // The calls are started without waiting, so all three are pending on the same missing token
    // before any of them finishes.
    start(client->post(listPath, QJsonObject{}, true), first);
    start(client->post(FakeSigningService::infoPath, QJsonObject{{"credentialID", "cred-ana-1"}}, true), second);
    start(client->accessToken(), third);
    waitUntilDone([&] { return first.done && second.done && third.done; });

    EXPECT_FALSE(first.error);
    EXPECT_FALSE(second.error);
    EXPECT_FALSE(third.error);
    EXPECT_EQ(tokenRequests(), before + 1);
    EXPECT_EQ(presence.reasons.size(), 1) << "one prompt for all waiting callers";
    // The stored token is the live one: a restart refreshes with it.
    client = makeClient();
    ASSERT_FALSE(token().error);
}

// Two callers waiting on one refused refresh both get sessionExpired.
TEST_F(OpenIdSession, CallersWaitingOnAFailedRefreshAllGetItsError) {
    service.settings.accessTokenLifetime = std::nullopt;  // every call refreshes
    signInAndRemember(false);
    client = makeClient();
    service.reactNext(tokenPath, Reaction::error(400, "invalid_grant"));

    OutcomeOf<QString> first;
    OutcomeOf<QString> second;
    start(client->accessToken(), first);
    start(client->accessToken(), second);
    waitUntilDone([&] { return first.done && second.done; });

    EXPECT_EQ(first.restError().kind(), Kind::sessionExpired);
    EXPECT_EQ(second.restError().kind(), Kind::sessionExpired);
    // The count is the sign-in plus one shared refresh, so 2.
    EXPECT_EQ(tokenRequests(), 2) << "sign-in and one refresh";
    signIn(*client);  // a session again
    ASSERT_FALSE(token().error) << "a later call refreshes afresh";
    // The second sign-in and a fresh refresh bring the count from 2 to 4, showing the failed
    // refresh was not reused.
    EXPECT_EQ(tokenRequests(), 4);
}

// --- A session that ends while a refresh runs ------------------------------------------

TEST_F(OpenIdSession, ASignOutDuringThePromptLeavesTheRefreshNothingToRestore) {
    // The refresh waits on the presence check when the sign-out clears memory and the store. The
    // waiting call must end expired without a request, and later calls and the subject must show
    // no session.
    signInAndRemember(true);
    client = makeClient();  // a restart: the refresh waits on the presence check
    const int before = tokenRequests();

    OutcomeOf<QString> stale;
    start(client->accessToken(), stale);
    client->clearTokenCache();  // the sign-out
    RemoteSessionStore::clear();
    waitUntilDone([&] { return stale.done; });

    EXPECT_EQ(stale.restError().kind(), Kind::sessionExpired);
    EXPECT_EQ(tokenRequests(), before) << "the ended session was refreshed";
    EXPECT_EQ(list().restError().kind(), Kind::sessionExpired) << "a REST call went through after the sign-out";
    EXPECT_EQ(run(client->currentSubject()).get(), std::nullopt);
}

// The handler runs when a refresh request reaches the fake service, before its answer comes back,
// so the sign-out happens between the request and the answer.
TEST_F(OpenIdSession, ASignOutWhileTheRefreshIsAnsweredDropsTheAnswer) {
    service.settings.accessTokenLifetime = std::nullopt;  // every call refreshes
    service.settings.rotateRefreshTokens = true;
    signInAndRemember(false);
    QObject signOutScope;
    QObject::connect(&service, &FakeSigningService::requestArrived, &signOutScope,
                     [&](const FakeSigningService::RecordedRequest& request) {
                         if (request.formValue("grant_type") != "refresh_token") return;
                         client->clearTokenCache();
                         RemoteSessionStore::clear();
                     });

    // The answer arrives after the sign-out, so it must be dropped from memory and from the store.
    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired);

    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired) << "the dropped answer was taken into memory";
    EXPECT_FALSE(RemoteSessionStore::load()) << "the dropped answer was saved";
    EXPECT_EQ(tokenRequests(), 2) << "the sign-in and the one refresh whose answer came too late";
}

// A quit clears only memory while the refresh is in flight. With rotation, the presented token is
// spent, so the rotated token must still reach the store while the answer stays out of memory.
TEST_F(OpenIdSession, AQuitWhileTheRefreshIsAnsweredStillStoresTheRotatedToken) {
    service.settings.accessTokenLifetime = std::nullopt;  // every call refreshes
    service.settings.rotateRefreshTokens = true;          // the presented token is spent once answered
    const QString presented = signInAndRemember(true);
    QObject quitScope;
    QObject::connect(&service, &FakeSigningService::requestArrived, &quitScope,
                     [&](const FakeSigningService::RecordedRequest& request) {
                         if (request.formValue("grant_type") == "refresh_token") client->clearTokenCache();
                     });

    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired);
    // Disconnecting keeps the handler from clearing the restarted client's cache during its
    // refresh.
    QObject::disconnect(&service, nullptr, &quitScope, nullptr);

    EXPECT_TRUE(client->needsSessionUnlock()) << "the late answer was taken into memory";
    const auto stored = RemoteSessionStore::load();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->refreshToken, presented) << "the store kept the spent token";
    EXPECT_TRUE(service.issuedRefreshTokens().contains(stored->refreshToken.value_or(QString())));
    EXPECT_TRUE(stored->staySignedIn);
    client = makeClient();  // the next start refreshes with what the store holds
    EXPECT_FALSE(token().error);
}

// Another user's session is saved while the refresh is in flight. The late answer must neither be
// used nor overwrite that stored session.
TEST_F(OpenIdSession, AnotherSignInWhileTheRefreshIsAnsweredKeepsItsStoredSession) {
    service.settings.accessTokenLifetime = std::nullopt;  // every call refreshes
    service.settings.rotateRefreshTokens = true;
    signInAndRemember(true);
    const RemoteSessionStore::Session ion{"ion.ionescu@example.test", "cred-ion-1", QStringLiteral("ion-refresh"), true};
    QObject signInScope;
    QObject::connect(&service, &FakeSigningService::requestArrived, &signInScope,
                     [&](const FakeSigningService::RecordedRequest& request) {
                         if (request.formValue("grant_type") != "refresh_token") return;
                         client->clearTokenCache();
                         RemoteSessionStore::save(ion.email, ion.credentialID, ion.refreshToken, ion.staySignedIn);
                     });

    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired);

    EXPECT_EQ(RemoteSessionStore::load(), ion) << "Ana's late answer overwrote Ion's session";
}

// A second user's tokens come from a code exchange that is not applied. After the restart, the
// first user's refresh waits on the prompt. Then memory is cleared and the second user's tokens
// are applied, so the new caller must not join the old refresh, and the first user's refresh token
// must never be sent.
TEST_F(OpenIdSession, AnotherSignInDuringThePromptWinsAndLaterCallersDoNotJoinTheOldRefresh) {
    service.settings.accessTokenLifetime = std::nullopt;  // every call refreshes
    service.addUser({"sub-ion", "ion.ionescu@example.test", "", "pw"});
    const auto pkce = *RestService::makePKCE();
    const QString code = authorizationCode(
        client->buildAuthorizationURL("http://localhost:9111", "s", pkce.challenge, QString("ion.ionescu@example.test")));
    const auto ion = run(client->exchangeAuthorizationCodeUncommitted(code, "http://localhost:9111", pkce.verifier)).get();
    ASSERT_EQ(ion.subject, QString("sub-ion"));
    const QString anaRefresh = signInAndRemember(true);
    client = makeClient();  // a restart: Ana's refresh waits on the presence check

    OutcomeOf<QString> stale;
    start(client->accessToken(), stale);
    client->clearTokenCache();  // Ana signs out, Ion signs in
    client->applyTokens(ion.token);
    OutcomeOf<QString> fresh;
    start(client->accessToken(), fresh);
    waitUntilDone([&] { return stale.done && fresh.done; });

    EXPECT_EQ(stale.restError().kind(), Kind::sessionExpired);
    EXPECT_FALSE(fresh.error);
    EXPECT_EQ(run(client->currentSubject()).get(), QString("sub-ion"));
    for (const auto& request : service.requestsTo(tokenPath)) {
        if (request.formValue("grant_type") == "refresh_token") {
            EXPECT_NE(request.formValue("refresh_token"), anaRefresh) << "Ana's session was refreshed after she left";
        }
    }
}

// The access tokens are opaque, so the subject must come from the ID token. A refresh answered
// without an ID token keeps that subject, and clearing the cache leaves none.
TEST_F(OpenIdSession, WithAccessTokensThatAreNotJwtsTheSubjectComesFromTheIdToken) {
    service.reactNext(tokenPath, Reaction::json(200, {{"access_token", "opaque-1"},
                                                      {"expires_in", 3600},
                                                      {"refresh_token", "refresh-1"},
                                                      {"id_token", unsignedJwt({{"sub", "sub-opaque"}})}}));
    ASSERT_FALSE(run(client->login(service.defaultUser().email, service.defaultUser().password)).error);
    EXPECT_EQ(run(client->currentSubject()).get(), QString("sub-opaque"));

    // A refresh answered without an ID token continues the same sign-in.
    clock.advance(3600s);
    service.reactNext(tokenPath, Reaction::json(200, {{"access_token", "opaque-2"}, {"expires_in", 3600}}));
    EXPECT_EQ(run(client->currentSubject()).get(), QString("sub-opaque"));
    EXPECT_EQ(tokenRequests(), 2);

    client->clearTokenCache();
    EXPECT_EQ(run(client->currentSubject()).get(), std::nullopt);
}

// --- Grants ---------------------------------------------------------------------------

TEST_F(OpenIdSession, PasswordGrantSendsTheFieldsEncoded) {
    // The +, @, space and & in the credentials must appear in the body as %2B, %40, %20 and %26.
    service.addUser({"sub-plus", "ana+test@example.test", "", "pa ss&word"});

    const auto refresh = run(client->login("ana+test@example.test", "pa ss&word"));

    ASSERT_FALSE(refresh.error);
    EXPECT_TRUE(service.issuedRefreshTokens().contains(refresh.get().value_or("")));
    const auto request = service.requestsTo(tokenPath).last();
    EXPECT_TRUE(request.body.contains("username=ana%2Btest%40example.test")) << request.body.toStdString();
    EXPECT_TRUE(request.body.contains("password=pa%20ss%26word")) << request.body.toStdString();
    EXPECT_EQ(request.formValue("grant_type"), "password");
    EXPECT_EQ(request.formValue("scope"), "openid credential");
    EXPECT_EQ(run(client->currentSubject()).get(), QString("sub-plus"));
}

// A wrong password comes back as an API error with code invalid_grant and the localised
// invalid-credentials description.
TEST_F(OpenIdSession, AWrongPasswordIsAnInvalidGrantApiError) {
    const auto error = run(client->login(service.defaultUser().email, "wrong")).restError();
    EXPECT_EQ(error.kind(), Kind::apiError);
    EXPECT_EQ(error.code(), "invalid_grant");
    EXPECT_EQ(error.errorDescription(), L("error.fault.invalidCredentials"));
}

// The uncommitted exchange returns the email, subject and tokens but leaves memory and store
// untouched. adopt then applies them, replaces the stored refresh token and keeps the
// stay-signed-in flag true.
TEST_F(OpenIdSession, TheBrowserCodeIsExchangedWithoutTouchingTheSession) {
    const auto pkce = RestService::makePKCE();
    ASSERT_TRUE(pkce);
    const QString code = authorizationCode(
        client->buildAuthorizationURL("http://localhost:9111", "st-1", pkce->challenge, QString("ana.popescu")));
    ASSERT_FALSE(code.isEmpty());

    const auto pending = run(client->exchangeAuthorizationCodeUncommitted(code, "http://localhost:9111", pkce->verifier)).get();

    EXPECT_EQ(pending.email, QString("ana.popescu@example.test"));
    EXPECT_EQ(pending.subject, service.defaultUser().subject);
    ASSERT_TRUE(pending.refreshToken());
    const auto request = service.requestsTo(tokenPath).last();
    EXPECT_EQ(request.formValue("grant_type"), "authorization_code");
    EXPECT_EQ(request.formValue("redirect_uri"), "http://localhost:9111");
    // The authorization_code grant carries the redirect URI but no scope field.
    EXPECT_FALSE(request.hasFormField("scope"));
    EXPECT_EQ(token().restError().kind(), Kind::sessionExpired) << "the pending tokens were applied";

    remember("old-refresh", true);
    client->adopt(pending);
    EXPECT_EQ(RemoteSessionStore::load()->refreshToken, pending.refreshToken());
    EXPECT_TRUE(RemoteSessionStore::load()->staySignedIn);
    EXPECT_EQ(token().get(), pending.token.accessToken);
}

// The applied exchange returns the email and refresh token and puts the tokens in memory, so the
// list call needs no further token request. It saves nothing to the store.
TEST_F(OpenIdSession, AnAppliedExchangeReturnsTheEmailAndRefreshToken) {
    const auto pkce = *RestService::makePKCE();
    const QString code = authorizationCode(client->buildAuthorizationURL("http://localhost:9111", "s", pkce.challenge, {}));

    const auto [email, refresh] = run(client->exchangeAuthorizationCode(code, "http://localhost:9111", pkce.verifier)).get();

    EXPECT_EQ(email, QString("ana.popescu@example.test"));
    EXPECT_TRUE(service.issuedRefreshTokens().contains(refresh.value_or("")));
    EXPECT_FALSE(RemoteSessionStore::load()) << "the installer saves the session, not the exchange";
    ASSERT_FALSE(list().error);
    EXPECT_EQ(tokenRequests(), 1);
}

// The code was issued for the first pair's challenge, so presenting the second pair's verifier is
// refused as invalid_grant.
TEST_F(OpenIdSession, AVerifierThatDoesNotMatchTheChallengeIsRefused) {
    const auto pkce = *RestService::makePKCE();
    const auto other = *RestService::makePKCE();
    const QString code = authorizationCode(client->buildAuthorizationURL("http://localhost:9111", "s", pkce.challenge, {}));

    const auto error = run(client->exchangeAuthorizationCodeUncommitted(code, "http://localhost:9111", other.verifier)).restError();

    EXPECT_EQ(error.kind(), Kind::apiError);
    EXPECT_EQ(error.code(), "invalid_grant");
}

// For a user with no email, the pending email falls back to the preferred username. With ID tokens
// turned off, no email is found and the subject is read from the access token.
TEST_F(OpenIdSession, ClaimsFallBackToPreferredUsernameAndTheAccessToken) {
    service.addUser({"sub-nomail", "", "ion.ionescu", "pw"});
    const auto pkce = *RestService::makePKCE();
    QString code = authorizationCode(client->buildAuthorizationURL("http://localhost:9111", "s", pkce.challenge, "ion.ionescu"));
    auto pending = run(client->exchangeAuthorizationCodeUncommitted(code, "http://localhost:9111", pkce.verifier)).get();
    EXPECT_EQ(pending.email, QString("ion.ionescu"));
    EXPECT_EQ(pending.subject, QString("sub-nomail"));

    service.settings.idTokens = false;
    code = authorizationCode(client->buildAuthorizationURL("http://localhost:9111", "s", pkce.challenge, "ion.ionescu"));
    pending = run(client->exchangeAuthorizationCodeUncommitted(code, "http://localhost:9111", pkce.verifier)).get();
    EXPECT_EQ(pending.email, std::nullopt);
    EXPECT_EQ(pending.subject, QString("sub-nomail")) << "taken from the access token";
}

// Before sign-in there is no subject; after it, the subject is the default user's.
TEST_F(OpenIdSession, CurrentSubjectIsEmptyWithoutASession) {
    EXPECT_EQ(run(client->currentSubject()).get(), std::nullopt);
    signInAndRemember(false);
    EXPECT_EQ(run(client->currentSubject()).get(), service.defaultUser().subject);
}

// --- The service that issued the session ----------------------------------------

namespace {

// Another service now configured in the signing service's place (the address
// changed in Info.json): it must never see the session the first one issued.
class AnotherService : public OpenIdSession {
protected:
    AnotherService() {
        if (!other.start()) ADD_FAILURE() << "the other service did not start";
    }
    std::unique_ptr<TestableRestService> clientOfTheOther() {
        return makeClient(RestService::Configuration{other.apiBaseUrl(), other.authBaseUrl(), other.settings.clientID,
                                                     QString()});
    }
    static FakeSecretStore::Key sessionKey() {
        return {QString::fromUtf8(RemoteSessionStore::kService), QString::fromUtf8(RemoteSessionStore::kAccount)};
    }

    fakes::FakeSigningService other{clock};
};

}  // namespace

// The stored session says who issued it; after the address changed, the
// session is not presented and ends at its first read, whichever reads it (a
// REST call, the menu): the call says the session expired, the log says why,
// and the new service receives nothing.
TEST_F(AnotherService, NeverReceivesTheStoredSessionOfTheFirst) {
    // Each row signs in at the first service, then restarts with the other service's addresses.
    // The session is reached either by a call or by a direct store read, and the stay-signed-in
    // flag varies.
    struct Row {
        const char* name;
        bool staySignedIn;
        bool readFirst;
    } const rows[] = {{"a call first", false, false}, {"a call first, staying signed in", true, false},
                      {"a read first", true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        client = makeClient();
        const QString refresh = signInAndRemember(row.staySignedIn);
        ASSERT_FALSE(refresh.isEmpty());
        // A credential count is stored so the test can check that ending the session also resets
        // it to 0.
        RemoteSessionStore::setCredentialCount(3);
        const QJsonObject item = QJsonDocument::fromJson(secrets.items[sessionKey()]).object();
        EXPECT_EQ(item.value("issuer").toString(), client->issuer());
        other.clearRequests();
        presence.reasons.clear();
        // This is the start of the expected log line, holding the first service's issuer; it is
        // completed below with the issuer of the client pointed at the other service.
        const QString said = QStringLiteral("[ERROR] Sesiunea memorată a fost emisă de alt serviciu (") + client->issuer() +
                             QStringLiteral(") decât cel configurat (");
        const LogCapture log;

        client = clientOfTheOther();  // a restart with the new address
        if (row.readFirst) {
            EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
        }
        EXPECT_EQ(list().restError().kind(), Kind::sessionExpired);
        EXPECT_EQ(list().restError().kind(), Kind::sessionExpired);

        // The other service must receive no request at all, and no prompt may appear for a session
        // that cannot be used.
        EXPECT_TRUE(other.requests().isEmpty()) << "the other service was asked, with "
                                                << other.requests().first().formValue("refresh_token").toStdString();
        EXPECT_TRUE(presence.reasons.isEmpty()) << "asked to confirm a session that cannot be used";
        // Ending the session deletes the item from the store, and the expected log line must
        // appear exactly once even though there are two calls.
        EXPECT_EQ(secrets.items.count(sessionKey()), 0u) << "the session was not ended";
        EXPECT_EQ(RemoteSessionStore::credentialCount(), 0);
        EXPECT_EQ(log.text().count(said + client->issuer() +
                                   QStringLiteral(") — nu o folosesc și o închei; utilizatorul trebuie să se conecteze din nou")),
                  1)
            << log.text().toStdString();
    }
}

// A session stored by the version that recorded no issuer is the configured
// service's: it refreshes there, and is recorded as its session from then on.
TEST_F(AnotherService, ASessionWithoutItsIssuerIsTheConfiguredServices) {
    // The item is written with email, credential and refresh token but no issuer. The restarted
    // client refreshes it at the configured service and rewrites it with the issuer and the
    // rotated token.
    service.settings.accessTokenLifetime = std::nullopt;
    service.settings.rotateRefreshTokens = true;
    // value() throws if the login returned no refresh token, so the test stops instead of storing
    // an empty one.
    const QString refresh = run(client->login(service.defaultUser().email, service.defaultUser().password)).get().value();
    secrets.items[sessionKey()] = QJsonDocument(QJsonObject{{"email", service.defaultUser().email},
                                                            {"credentialID", "cred-ana-1"},
                                                            {"refreshToken", refresh}})
                                      .toJson(QJsonDocument::Compact);
    client = makeClient();  // a restart

    ASSERT_FALSE(list().error);

    EXPECT_EQ(lastRefreshTokenSent(), refresh);
    const QJsonObject item = QJsonDocument::fromJson(secrets.items[sessionKey()]).object();
    EXPECT_EQ(item.value("issuer").toString(), client->issuer()) << "the rotated session was not recorded as its own";
    EXPECT_NE(item.value("refreshToken").toString(), refresh);
}
