// Redirects of the calls the service acts on: a signature, an authorisation
// (a PIN attempt), an SMS, a grant. Each reaches any address at most once.
#include "tests/service/ServiceTestSupport.h"
#include "tests/support/RedirectChecks.h"
#include "tests/support/TaskOutcome.h"

#include <QJsonArray>
#include <functional>
#include <vector>

using namespace servicetest;
using namespace std::chrono_literals;
using fakes::FakeSigningService;
using Reaction = FakeSigningService::Reaction;
using testsupport::discard;

namespace {

// The fixed hash, algorithm identifiers and PIN or OTP values only need to form a well-shaped
// request, because every row ends at the redirect or at the queued result.
const QString sha256Oid = QStringLiteral("2.16.840.1.101.3.4.2.1");
const QString rsaOid = QStringLiteral("1.2.840.113549.1.1.1");
const QString someHash = QStringLiteral("aGFzaA==");

// One call the service must not repeat, as a test parameter: the path it first reaches, a
// coroutine that makes it on a signed-in client, and the success answer that only rows which end
// at a fresh address get to use.
struct OnceOnlyCall {
    const char* name;
    QString path;
    // discard turns each call's task into the one QCoro::Task<> type this field holds. The clock
    // is passed so a call can move time before it starts.
    std::function<QCoro::Task<>(TestableRestService&, FakeClock&)> call;
    Reaction result;  // what the call would take for its result
};

// Makes gtest print a failing parameter by its name rather than by its bytes.
void PrintTo(const OnceOnlyCall& c, std::ostream* os) { *os << c.name; }

// The success answer shared by the three calls that go to the token endpoint.
Reaction tokenAnswer() {
    return Reaction::json(200, {{"access_token", "taken"}, {"token_type", "Bearer"}, {"expires_in", 300}});
}

// How the service's answers send a call on, from `here` (its endpoint) and
// `there` (another path of the same origin).
struct RedirectRow {
    const char* name;
    std::function<void(FakeSigningService&, const OnceOnlyCall&, const QString& there, const QByteArray& base)> arrange;
    // This counts the redirect hops too. PingPong gives 2: here, then there. The next hop would
    // reach here again, so it is never sent.
    int requests;       // that reach the service
    int refusedStatus;  // 0: the call succeeds; a 3xx: that answer stands as an HTTP error;
                        // -1: the redirect loops back and ends the call
};

// The Location is absolute, the service's base URL plus the path, so every target stays on the
// same origin.
Reaction redirect(int status, const QByteArray& base, const QString& path) {
    return Reaction::raw(status, "").header("Location", base + path.toLatin1());
}

std::vector<RedirectRow> redirectRows() {
    // The first answer to the path is a 301, 302 or 303 that sends it back to itself, and the real
    // result is queued after it. With 1 request and that status as the refusal, the client stands
    // on the redirect and the queued result is never taken.
    const auto changesMethod = [](int status) {
        return [status](FakeSigningService& service, const OnceOnlyCall& c, const QString&, const QByteArray& base) {
            service.reactNext(c.path, redirect(status, base, c.path));
            service.reactNext(c.path, c.result);
        };
    };
    // Every request to the path is answered with a redirect to itself, so following even once
    // would reach the same address twice. The row therefore allows 1 request.
    const auto toItself = [](int status) {
        return [status](FakeSigningService& service, const OnceOnlyCall& c, const QString&, const QByteArray& base) {
            service.reactAlways(c.path, redirect(status, base, c.path));
        };
    };
    return {
        {"PingPong",
         [](FakeSigningService& service, const OnceOnlyCall& c, const QString& there, const QByteArray& base) {
             // here → there → here. Each address gets one request before the loop is seen.
             service.reactAlways(c.path, redirect(307, base, there));
             service.reactAlways(there, redirect(307, base, c.path));
         },
         2, -1},
        {"TemporaryToItself", toItself(307), 1, -1},
        {"OnThenToItself",
         [](FakeSigningService& service, const OnceOnlyCall& c, const QString& there, const QByteArray& base) {
             // The first hop goes to a fresh address, and there then answers with itself. That
             // gives 2 requests.
             service.reactNext(c.path, redirect(307, base, there));
             service.reactAlways(there, redirect(307, base, there));
         },
         2, -1},
        {"PermanentToItself", toItself(308), 1, -1},
        // An empty query is no other address.
        {"ToItselfWithAnEmptyQuery",
         [](FakeSigningService& service, const OnceOnlyCall& c, const QString&, const QByteArray& base) {
             // The address key built in the test body joins path, '?' and query, so path and path
             // + '?' both give the same key.
             service.reactAlways(c.path, redirect(307, base, c.path + u'?'));
         },
         1, -1},
        {"MovedPermanently", changesMethod(301), 1, 301},
        {"Found", changesMethod(302), 1, 302},
        {"SeeOther", changesMethod(303), 1, 303},
        {"OnThroughFreshAddresses",
         [](FakeSigningService& service, const OnceOnlyCall& c, const QString& there, const QByteArray& base) {
             // 307 and 308 both keep the method. Three distinct addresses are each reached once,
             // and the third gives the result, so the call succeeds.
             service.reactNext(c.path, redirect(307, base, there));
             service.reactNext(there, redirect(308, base, there + QStringLiteral("/more")));
             service.reactNext(there + QStringLiteral("/more"), c.result);
         },
         3, 0},
    };
}

// SetUp pins the interface language to English so the error descriptions the checks receive do not
// depend on the machine. TearDown lifts the override so later tests are not affected.
class OnceOnlyRedirects : public ServiceTest, public ::testing::WithParamInterface<OnceOnlyCall> {
protected:
    void SetUp() override { Localizer::shared().setLanguageOverride(AppLanguage::english); }
    void TearDown() override { Localizer::shared().setLanguageOverride(std::nullopt); }
};

TEST_P(OnceOnlyRedirects, NeverReachOneAddressTwiceNorChangeTheMethod) {
    const OnceOnlyCall& c = GetParam();
    // A second address on the same origin, nested below the call's own path.
    const QString there = c.path + QStringLiteral("/again");
    // Both the REST paths and the token endpoint lie below the server's root here.
    const QByteArray base = service.baseUrl().toEncoded();
    // Each row gets cleared reactions and a fresh client, so standing or queued reactions of one
    // row cannot answer another row's requests.
    for (const RedirectRow& row : redirectRows()) {
        SCOPED_TRACE(row.name);
        service.clearReactions();
        const auto client = makeClient();
        // The client signs in before the row is arranged, so the sign-in's own token request is
        // not redirected. This matters for the calls whose path is the token endpoint. Taking
        // `before` after arranging also leaves the sign-in's requests out of the count.
        signIn(*client);
        row.arrange(service, c, there, base);
        const qsizetype before = service.requests().size();

        const auto outcome = run(c.call(*client, clock));

        // Only the requests the call itself caused.
        const auto requests = service.requests().mid(before);
        EXPECT_EQ(requests.size(), row.requests);
        testsupport::redirects::expectEachAddressReachedOnce(
            requests, [](const FakeSigningService::RecordedRequest& request) {
                // An address is its path and query together, so a redirect that only adds a
                // non-empty query counts as a new address.
                return request.path + u'?' + request.query.toString();
            });
        // Rows with 0 must succeed. Every other row must be refused, either with its 3xx status
        // or, for -1, as a loop.
        if (row.refusedStatus == 0) {
            EXPECT_FALSE(outcome.error);
            continue;
        }
        const auto error = outcome.restError();
        // A missing description is passed as an empty string.
        testsupport::redirects::expectRefused(error, row.refusedStatus, error.errorDescription().value_or(QString()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OnceOnlyRedirects,
    ::testing::Values(
        OnceOnlyCall{"SignHash", FakeSigningService::signHashPath,
                     [](TestableRestService& client, FakeClock&) {
                         return discard(client.signHash(QStringLiteral("cred-ana-1"), QStringLiteral("sad"), {someHash},
                                                        sha256Oid, rsaOid));
                     },
                     Reaction::json(200, {{"signatures", QJsonArray{"AAAA"}}})},
        OnceOnlyCall{"Authorize", FakeSigningService::authorizePath,
                     [](TestableRestService& client, FakeClock&) {
                         return discard(client.authorize(QStringLiteral("cred-ana-1"), {someHash}, sha256Oid,
                                                         QStringLiteral("1234"), QStringLiteral("123456"),
                                                         std::nullopt, 1));
                     },
                     Reaction::json(200, {{"SAD", "sad"}, {"expiresIn", 300}})},
        OnceOnlyCall{"GetChallenge", FakeSigningService::challengePath,
                     [](TestableRestService& client, FakeClock&) {
                         return discard(client.getChallenge(QStringLiteral("cred-ana-1"), QStringLiteral("SMS")));
                     },
                     Reaction::json(200, {{"challenge", "c"}})},
        OnceOnlyCall{"CodeExchange", FakeSigningService::tokenPath,
                     [](TestableRestService& client, FakeClock&) {
                         return discard(client.exchangeAuthorizationCodeUncommitted(
                             QStringLiteral("code"), QStringLiteral("http://localhost:9111"), QStringLiteral("verifier")));
                     },
                     tokenAnswer()},
        OnceOnlyCall{"Refresh", FakeSigningService::tokenPath,
                     [](TestableRestService& client, FakeClock& clock) {
                         // Moving the clock by reuseMargin plus 300 s makes accessToken fetch a
                         // token from the token endpoint instead of reusing the one from sign-in.
                         // The row counts expect that request.
                         clock.advance(RestService::reuseMargin + 300s);
                         return discard(client.accessToken());
                     },
                     tokenAnswer()},
        OnceOnlyCall{"PasswordGrant", FakeSigningService::tokenPath,
                     [](TestableRestService& client, FakeClock&) {
                         return discard(client.login(QStringLiteral("ana@example.test"), QStringLiteral("secret")));
                     },
                     tokenAnswer()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
