/*
 * Tests how the REST client's HTTP transport works against a fake signing service. They cover how
 * a status becomes a body or a RestError and how each exchange is logged, and how dropped,
 * stalled, trickled, oversized and damaged answers end. They also cover which redirects are
 * followed and in which language transport texts reach the user. The RestTransport fixture starts
 * each test with a signed-in client; endpointsOf offers the API and the token endpoint as
 * callables, so a fault can be checked on both, and failure turns the exception a call left into
 * its RestError. Most tests queue one reaction, make one call, then check the error, the requests
 * the service recorded, and the captured log; TransferFailure calls RestService::transferFailure
 * directly, with no service.
 */
#include "tests/service/ServiceTestSupport.h"
#include "platform/network/HttpTransport.h"
#include "tests/fakes/legacy-soap/TlsFrontend.h"
#include "tests/support/RefusingPort.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <functional>
#include <vector>

using namespace servicetest;
using fakes::FakeSigningService;
using Kind = RestService::RestError::Kind;
using Reaction = FakeSigningService::Reaction;
using fakes::HttpResponse;

namespace {

const QString credentialsListPath = FakeSigningService::listPath;

class RestTransport : public ServiceTest {
protected:
    // Sign-in happens in the constructor, so its token request is already recorded when a test
    // starts. Tests count from a `before` value or allow for that request.
    RestTransport() {
        client = makeClient();
        signIn(*client);
    }

    // The plain API call most tests make: an empty JSON object posted to the credentials list and
    // run to completion.
    OutcomeOf<QByteArray> list() { return run(client->post(credentialsListPath, QJsonObject{}, true)); }

    std::unique_ptr<TestableRestService> client;

    // The API and the token endpoint, each called as the client calls it;
    // an answer's fault must end both the same way.
    struct Endpoint {
        const char* name;
        QString path;
        // Returns the exception the call ended with, or null when the call succeeded.
        std::function<std::exception_ptr()> call;
    };
    // The lambdas hold `this` and a reference to `other`, so the vector must not outlive that
    // client or the fixture. The token call is a password grant for the fake's default user, which
    // succeeds once the queued fault is used up.
    std::vector<Endpoint> endpointsOf(TestableRestService& other) {
        return {
            {"api", credentialsListPath,
             [this, &other] { return run(other.post(credentialsListPath, QJsonObject{}, true)).error; }},
            {"token", FakeSigningService::tokenPath,
             [this, &other] {
                 return run(other.login(service.defaultUser().email, service.defaultUser().password)).error;
             }},
        };
    }
};

// The RestError a call ended with; nothing when it succeeded.
std::optional<RestService::RestError> failure(const std::exception_ptr& error) {
    // A null exception_ptr means the call succeeded.
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const RestService::RestError& restError) {
        return restError;
    } catch (...) {
    }
    // Any other exception fails the test here, and the function still returns nullopt, so a
    // following ASSERT_TRUE fails as well.
    ADD_FAILURE() << "not a RestError";
    return std::nullopt;
}

}  // namespace

struct StatusCase {
    const char* name;
    Reaction reaction;
    // Success: the body returned. Failure: the error.
    std::optional<QByteArray> body;
    // kind, status and code are checked only when body is empty, meaning the call is expected to
    // fail.
    Kind kind = Kind::networkError;
    int status = 0;
    QString code;
    // Success lines are INFO with a byte count, or "(no content)" for an empty body. Failures are
    // ERROR with the body and no count.
    QString logLine;  // the response line, as logged
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class RestStatus : public RestTransport, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(RestStatus, DecidesByTheHttpStatusAndLogsTheAnswer) {
    const StatusCase& c = GetParam();
    // reactNext answers only the next request to the path, so the fixture's later state is
    // untouched.
    service.reactNext(credentialsListPath, c.reaction);
    const LogCapture log;

    const auto outcome = list();

    if (c.body) {
        ASSERT_FALSE(outcome.error);
        EXPECT_EQ(outcome.get(), *c.body);
    } else {
        const RestService::RestError error = outcome.restError();
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.code(), c.code);
    }
    const QString text = log.text();
    EXPECT_TRUE(text.contains("[INFO] REST → POST /v2/credentials/list body: {}\n")) << text.toStdString();
    EXPECT_TRUE(text.contains(c.logLine + "\n")) << text.toStdString();
    // Exactly two lines: the request line and the response line, nothing more.
    EXPECT_EQ(text.count('\n'), 2) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RestStatus,
    ::testing::Values(
        StatusCase{"Ok", Reaction::json(200, {{"credentialIDs", QJsonArray{"c1"}}}), QByteArray(R"({"credentialIDs":["c1"]})"),
                   {}, 0, {}, R"([INFO] REST /v2/credentials/list → HTTP 200 (24 bytes): {"credentialIDs":["c1"]})"},
        StatusCase{"Created", Reaction::raw(201, "created"), QByteArray("created"), {}, 0, {},
                   "[INFO] REST /v2/credentials/list → HTTP 201 (7 bytes): created"},
        StatusCase{"NoContent", Reaction::raw(204, ""), QByteArray(), {}, 0, {},
                   "[INFO] REST /v2/credentials/list → HTTP 204 (no content)"},
        // Qt marks a 401 with a challenge as an error of its own; the answer still counts.
        StatusCase{"UnauthorizedWithChallenge",
                   Reaction::error(401, "invalid_token").header("WWW-Authenticate", "Bearer error=\"invalid_token\""),
                   std::nullopt, Kind::apiError, 401, "invalid_token",
                   R"([ERROR] REST /v2/credentials/list → HTTP 401: {"error":"invalid_token"})"},
        StatusCase{"ServerErrorHtml", Reaction::raw(500, "<html>oops</html>", "text/html"), std::nullopt,
                   Kind::httpError, 500, {}, "[ERROR] REST /v2/credentials/list → HTTP 500: <html>oops</html>"},
        StatusCase{"NotFoundEmptyCode", Reaction::error(404, "", "gone"), std::nullopt, Kind::httpError, 404, {},
                   R"([ERROR] REST /v2/credentials/list → HTTP 404: {"error":"","error_description":"gone"})"},
        StatusCase{"RedirectWithoutTarget", Reaction::raw(302, ""), std::nullopt, Kind::httpError, 302, {},
                   "[ERROR] REST /v2/credentials/list → HTTP 302: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestTransport, SendsJsonWithTheBearerTokenOfTheSession) {
    ASSERT_FALSE(list().error);
    const auto requests = service.requestsTo(credentialsListPath);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, "{}");
    const QByteArray authorization = requests[0].header("authorization");
    ASSERT_TRUE(authorization.startsWith("Bearer "));
    // mid(7) drops the "Bearer " prefix and leaves the token, which must be one the fake service
    // issued.
    EXPECT_TRUE(service.issuedAccessTokens().contains(QString::fromLatin1(authorization.mid(7))));
}

TEST_F(RestTransport, AConnectionClosedWithoutAnswerIsANetworkError) {
    // Every request is dropped. If the client retried, the count of one would fail instead of the
    // call only repeating the same failure.
    service.reactAlways(credentialsListPath, Reaction::drop());
    const LogCapture log;

    const auto error = list().restError();

    EXPECT_EQ(error.kind(), Kind::networkError);
    EXPECT_EQ(error.networkCode(), QNetworkReply::RemoteHostClosedError);
    EXPECT_EQ(service.requestsTo(credentialsListPath).size(), 1) << "a POST reached the service more than once";
    // A drop gets no response line, so only the request line is logged.
    EXPECT_EQ(log.text().count('\n'), 1) << "a transport failure logs the request line only";
}

TEST_F(RestTransport, AGrantWhoseConnectionClosesIsSentOnce) {
    const int before = tokenRequests();
    // The count starts after the fixture's sign-in, so only this grant is counted.
    service.reactAlways(FakeSigningService::tokenPath, Reaction::drop());

    const auto error = run(client->login(service.defaultUser().email, service.defaultUser().password)).restError();

    EXPECT_EQ(error.kind(), Kind::networkError);
    EXPECT_EQ(tokenRequests() - before, 1) << "a grant reached the service more than once";
}

TEST_F(RestTransport, AStalledAnswerEndsAsATimeOutWithItsOwnText) {
    // The client is given a 300 ms limit, so a stalled answer ends in well under a second.
    const auto impatient = makeClient(std::chrono::milliseconds(300), patient);
    signIn(*impatient);
    service.reactNext(credentialsListPath, Reaction::stall());

    const auto error = run(impatient->post(credentialsListPath, QJsonObject{}, true)).restError();

    EXPECT_EQ(error.kind(), Kind::networkError);
    EXPECT_EQ(error.errorDescription(), QString("The request timed out."));
    EXPECT_EQ(service.requestsTo(credentialsListPath).size(), 1) << "nothing is retried";
}

// However the body comes, over HTTP or HTTPS, an answer of the API or of the
// token endpoint that never ends is read no further than the limit, the
// connection is dropped, the call ends with one error, and the next call goes
// through.
TEST_F(RestTransport, AnEndlessAnswerIsNotReadPastTheLimit) {
    // The TLS front end is given the service's port and listens on its own. The HTTPS client
    // reaches the service through it, trusting its authority certificate while `trust` lives.
    fakes::TlsFrontend tls;
    ASSERT_TRUE(tls.listen(quint16(service.baseUrl().port())));
    const fakes::ScopedTrust trust(tls.authorityCertificate());
    for (const bool https : {false, true}) {
        RestService::Configuration configuration = this->configuration();
        if (https) {
            const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(tls.port());
            // Only the origin changes; the API and auth prefixes of the service are kept.
            configuration.baseURL = QUrl(origin + service.settings.apiPrefix);
            configuration.authURL = QUrl(origin + service.settings.authPrefix);
        }
        const auto client = makeClient(configuration);
        signIn(*client);
        for (const auto& endpoint : endpointsOf(*client)) {
            for (const HttpResponse::Framing framing : HttpResponse::framings) {
                SCOPED_TRACE(std::string(https ? "https " : "http ") + endpoint.name + ' ' + HttpResponse::name(framing));
                // The tally records what the endless answer sent, how many answers it started,
                // whether the client hung up, and when it is done.
                const auto tally = std::make_shared<fakes::EndlessTally>();
                service.reactNext(endpoint.path,
                                  Reaction{HttpResponse::oversized(framing, "application/json", "{\"a\":\"", tally)});
                const qsizetype before = service.requestsTo(endpoint.path).size();

                const auto error = failure(endpoint.call());

                ASSERT_TRUE(error);
                EXPECT_EQ(error->kind(), Kind::parseError);
                // The payload names the path and the limit that was passed. It does not carry any
                // of the oversized body.
                EXPECT_EQ(error->payload(), endpoint.path + QStringLiteral(" (over 4194304 bytes)"));
                EXPECT_EQ(service.requestsTo(endpoint.path).size() - before, 1);
                EXPECT_EQ(tally->answers, 1);
                // The tally finishes asynchronously after the call has already failed, so the test
                // spins until it is done.
                ASSERT_TRUE(testsupport::spinUntil([&] { return tally->done; }));
                EXPECT_TRUE(tally->clientHungUp);
                // The limit and what the sockets hold on the way, far below what was on offer.
                EXPECT_LT(tally->sent, platform::network::answerLimit + (qint64(32) << 20)) << "the client read on";
                // The queued reaction is used up, so this call gets a normal answer. This shows
                // the dropped connection leaves no harm behind.
                EXPECT_FALSE(failure(endpoint.call()));
            }
        }
    }
}

// A server that sends its answer a byte now and then never lets the idle
// deadline fire: the whole transfer still ends at its own deadline, with the
// time-out error, for an API call and for the token endpoint alike, and the
// next call goes through.
TEST_F(RestTransport, ATrickledAnswerEndsAtTheWholeTransferDeadline) {
    constexpr auto whole = std::chrono::milliseconds(4000);
    constexpr auto interval = std::chrono::milliseconds(25);
    // 800 bytes a byte at a time: 20 s, five times the deadline. The deadline
    // also bounds the next call, which a machine running the whole suite on
    // two cores may slow past 2 s.
    const QByteArray body = R"({"credentialIDs":[")" + QByteArray(800 - 22, 'c') + R"("]})";
    RestService::Environment environment = this->environment();
    // Only the whole-transfer deadline is changed. The idle deadline is left as the environment
    // sets it, and each byte resets it.
    environment.wholeTransferTimeout = whole;
    const auto client = std::make_unique<TestableRestService>(configuration(), environment);
    signIn(*client);
    for (const auto& endpoint : endpointsOf(*client)) {
        SCOPED_TRACE(endpoint.name);
        const auto tally = std::make_shared<fakes::EndlessTally>();
        service.reactNext(endpoint.path, Reaction{HttpResponse::trickle(HttpResponse::json(200, body), interval, tally)});
        QElapsedTimer took;
        took.start();

        const auto error = failure(endpoint.call());

        const auto elapsed = std::chrono::milliseconds(took.elapsed());
        ASSERT_TRUE(error) << "the trickle was read to its end";
        EXPECT_EQ(error->kind(), Kind::networkError);
        EXPECT_EQ(error->errorDescription(), QString("The request timed out."));
        // Qt's coarse timers may fire a little early.
        EXPECT_GE(elapsed, whole * 9 / 10);
        // 25 ms × 800 × 8/10 = 16000 ms, far above the 4 s deadline but below the trickle's 20 s
        // end.
        EXPECT_LT(elapsed, interval * body.size() * 8 / 10) << "it ended with the trickle, not at the deadline";
        ASSERT_TRUE(testsupport::spinUntil([&] { return tally->done; }));
        EXPECT_TRUE(tally->clientHungUp);
        EXPECT_GT(tally->sent, 0);
        const auto next = failure(endpoint.call());
        // next is dereferenced only for the failure message, so only when it holds an error.
        EXPECT_FALSE(next) << "the next call: " << next->errorDescription().value_or(QString()).toStdString();
    }
}

// An answer Qt reports damaged is no answer, whatever its status says, for an
// API call and for the token endpoint alike: the call ends with the broken
// answer's own error as soon as Qt reports it, not when the transfer would
// end, and the next call goes through.
struct DamagedCase {
    const char* name;
    std::function<HttpResponse()> answer;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedAnswer : public RestTransport, public ::testing::WithParamInterface<DamagedCase> {};

// Each endpoint gets the same damaged answer in turn. The reaction is queued once per endpoint.
TEST_P(DamagedAnswer, IsATransferFailureAtOnce) {
    for (const auto& endpoint : endpointsOf(*client)) {
        SCOPED_TRACE(endpoint.name);
        service.reactNext(endpoint.path, Reaction{GetParam().answer()});
        QElapsedTimer took;
        took.start();

        const auto error = failure(endpoint.call());

        ASSERT_TRUE(error) << "a damaged answer was taken";
        EXPECT_EQ(error->kind(), Kind::networkError);
        EXPECT_EQ(error->errorDescription(), QString("The server's response arrived damaged or cut short."));
        // 3 s is far below the 9 s the trickled case would take to finish.
        EXPECT_LT(took.elapsed(), 3000) << "the call waited for the transfer to end";
        EXPECT_FALSE(failure(endpoint.call()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DamagedAnswer,
    ::testing::Values(
        // Labelled gzip, but plain JSON, one byte every 200 ms: 9 s to its end.
        DamagedCase{"OkNotGzipStillComing",
                    [] {
                        // The body has fields for both endpoints, credentialIDs and access_token.
                        // Read as plain JSON it would pass either call, so only the rejected gzip
                        // label makes it fail.
                        HttpResponse answer = HttpResponse::json(200, R"({"credentialIDs":[],"access_token":"t"})");
                        answer.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
                        return HttpResponse::trickle(answer, std::chrono::milliseconds(200),
                                                     std::make_shared<fakes::EndlessTally>());
                    }},
        // An error answer that is not what it claims is not the service's error either.
        DamagedCase{"ErrorNotGzip",
                    [] {
                        HttpResponse answer = HttpResponse::json(400, R"({"error":"invalid_pin"})");
                        // Sent all at once. A 400 with a readable invalid_pin code would otherwise
                        // count as an API error.
                        answer.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
                        return answer;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// The transport's own texts reach the user in the interface language.
struct TransferTextCase {
    const char* name;
    AppLanguage language;
    std::optional<Reaction> reaction;  // nullopt: nothing listens on the service's port
    QString text;
};

void PrintTo(const TransferTextCase& c, std::ostream* os) { *os << c.name; }

class TransferText : public RestTransport, public ::testing::WithParamInterface<TransferTextCase> {
protected:
    void SetUp() override { Localizer::shared().setLanguageOverride(GetParam().language); }
    void TearDown() override { Localizer::shared().setLanguageOverride(std::nullopt); }
};

TEST_P(TransferText, IsInTheInterfaceLanguage) {
    auto configuration = this->configuration();
    // The refusing port is opened in every case but used only when no reaction is given.
    const testsupport::RefusingPort refusing;
    if (!GetParam().reaction) {
        // A port of 0 would mean no refusing port could be had.
        ASSERT_NE(refusing.port(), 0);
        // Only the API base moves. The token endpoint keeps the service's address, so signIn below
        // still reaches it.
        configuration.baseURL.setPort(refusing.port());
    } else {
        service.reactNext(credentialsListPath, *GetParam().reaction);
    }
    // The 300 ms limit keeps the stalled cases short.
    const auto impatient = makeClient(configuration, std::chrono::milliseconds(300));
    signIn(*impatient);

    const auto error = run(impatient->post(credentialsListPath, QJsonObject{}, true)).restError();

    EXPECT_EQ(error.kind(), Kind::networkError);
    EXPECT_EQ(error.errorDescription(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TransferText,
    ::testing::Values(
        TransferTextCase{"ClosedInRomanian", AppLanguage::romanian, Reaction::drop(), "Conexiunea a fost închisă"},
        TransferTextCase{"ClosedInEnglish", AppLanguage::english, Reaction::drop(), "Connection closed"},
        TransferTextCase{"RefusedInRomanian", AppLanguage::romanian, std::nullopt, "Conexiune refuzată"},
        TransferTextCase{"RefusedInEnglish", AppLanguage::english, std::nullopt, "Connection refused"},
        TransferTextCase{"TimedOutInRomanian", AppLanguage::romanian, Reaction::stall(), "Cererea a expirat."},
        TransferTextCase{"TimedOutInEnglish", AppLanguage::english, Reaction::stall(), "The request timed out."},
        // A relative Location back to the request's own address.
        TransferTextCase{"RedirectLoopInRomanian", AppLanguage::romanian,
                         Reaction::raw(307, "").header("Location", "/v2/credentials/list"), "Prea multe redirecționări"},
        TransferTextCase{"RedirectLoopInEnglish", AppLanguage::english,
                         Reaction::raw(307, "").header("Location", "/v2/credentials/list"), "Too many redirects"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a transfer that timed out is told as a time-out.
struct TransferFailureCase {
    const char* name;
    QNetworkReply::NetworkError code;
    QString transportText;
    bool timedOut;
    QNetworkReply::NetworkError reportedCode;
    QString text;
};

void PrintTo(const TransferFailureCase& c, std::ostream* os) { *os << c.name; }

// Has no service or client; it checks only the mapping from a transport failure to a RestError.
class TransferFailure : public ::testing::TestWithParam<TransferFailureCase> {
protected:
    // English, with the catalogue a request of an earlier test may have swapped.
    void SetUp() override {
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        Localizer::shared().applyToolkitTranslations();
    }
    void TearDown() override { Localizer::shared().setLanguageOverride(std::nullopt); }
};

TEST_P(TransferFailure, KeepsTheTransportTextUnlessItTimedOut) {
    const auto& c = GetParam();
    // timedOut tells whether the client's own timer ended the transfer.
    const auto error = RestService::transferFailure(c.code, c.transportText, c.timedOut);
    EXPECT_EQ(error.kind(), Kind::networkError);
    EXPECT_EQ(error.networkCode(), c.reportedCode);
    EXPECT_EQ(error.errorDescription(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TransferFailure,
    ::testing::Values(
        TransferFailureCase{"CancelledByTheTimer", QNetworkReply::OperationCanceledError, "Operation canceled", true,
                            QNetworkReply::OperationCanceledError, "The request timed out."},
        TransferFailureCase{"CancelledOtherwise", QNetworkReply::OperationCanceledError, "Operation canceled", false,
                            QNetworkReply::OperationCanceledError, "Operation canceled"},
        TransferFailureCase{"SocketTimedOut", QNetworkReply::TimeoutError, "Socket operation timed out", false,
                            QNetworkReply::TimeoutError, "The request timed out."},
        TransferFailureCase{"NotSentAgain", QNetworkReply::ContentReSendError, "Unknown error", false,
                            QNetworkReply::RemoteHostClosedError, "Connection closed"},
        TransferFailureCase{"HostNotFound", QNetworkReply::HostNotFoundError, "Host nowhere.test not found", false,
                            QNetworkReply::HostNotFoundError, "Host nowhere.test not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestTransport, ARedirectToAnotherOriginIsNotFollowed) {
    // A second fake service on its own port, sharing the test clock.
    FakeSigningService elsewhere(clock);
    ASSERT_TRUE(elsewhere.start());
    const QByteArray target = elsewhere.baseUrl().toEncoded() + credentialsListPath.toLatin1();
    service.reactNext(credentialsListPath, Reaction::raw(307, "").header("Location", target));

    const auto error = list().restError();

    EXPECT_EQ(error.kind(), Kind::networkError);
    // The follow is refused before any request leaves for the other host. A followed request would
    // have carried the session's bearer token.
    EXPECT_TRUE(elsewhere.requests().isEmpty()) << "the bearer token went to another host";
}

TEST_F(RestTransport, ARedirectWithinTheOriginIsFollowed) {
    service.reactNext(credentialsListPath,
                      Reaction::raw(307, "").header("Location", service.baseUrl().toEncoded() + "/v2/credentials/list?again"));
    ASSERT_FALSE(list().error);
    EXPECT_EQ(service.requestsTo(credentialsListPath).size(), 2);
}

TEST_F(RestTransport, ARedirectChainIsFollowedWithTheBodyAtEveryHop) {
    const QByteArray base = service.baseUrl().toEncoded();
    // 307 to the info path, then 308 back to the list path with a query. Three distinct addresses,
    // each keeping the method.
    service.reactNext(credentialsListPath, Reaction::raw(307, "").header("Location", base + FakeSigningService::infoPath.toLatin1()));
    service.reactNext(FakeSigningService::infoPath,
                      Reaction::raw(308, "").header("Location", base + credentialsListPath.toLatin1() + "?again"));

    ASSERT_FALSE(run(client->post(credentialsListPath, QJsonObject{{"maxResults", 10}}, true)).error);

    const auto requests = service.requests();
    // Earlier requests from sign-in come first, so only the last three are checked, and each must
    // carry the original body.
    ASSERT_GE(requests.size(), 3);
    for (qsizetype i = requests.size() - 3; i < requests.size(); ++i) EXPECT_EQ(requests[i].body, R"({"maxResults":10})");
}

TEST_F(RestTransport, ARedirectedRequestWhoseConnectionClosesIsNotSentAgain) {
    const QByteArray base = service.baseUrl().toEncoded();
    service.reactNext(credentialsListPath, Reaction::raw(307, "").header("Location", base + FakeSigningService::infoPath.toLatin1()));
    // The second hop is always dropped. The redirect is queued only once, so a resend would have
    // been recorded by the counts below.
    service.reactAlways(FakeSigningService::infoPath, Reaction::drop());

    const auto error = list().restError();

    EXPECT_EQ(error.kind(), Kind::networkError);
    EXPECT_EQ(service.requestsTo(FakeSigningService::infoPath).size(), 1);
    EXPECT_EQ(service.requestsTo(credentialsListPath).size(), 1);
}

TEST_F(RestTransport, PathsGoBelowTheConfiguredBasePaths) {
    // The prefixes are set before configuration() is read, so the new client is built on them, as
    // the baseURL check confirms.
    service.settings.apiPrefix = "/csc/api";
    service.settings.authPrefix = "/idp/";
    // chop leaves "/idp".
    service.settings.authPrefix.chop(1);
    const auto prefixed = makeClient(configuration());
    EXPECT_EQ(prefixed->baseURL().path(), "/csc/api");
    // This client signs in on its own, which is the second token request counted below.
    signIn(*prefixed);

    const auto outcome = run(prefixed->post(credentialsListPath, QJsonObject{}, true));

    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(service.requestsTo(credentialsListPath).size(), 1);
    EXPECT_EQ(tokenRequests(), 2) << "the fixture's sign-in and this one";
}

TEST_F(RestTransport, BodiesAreLoggedRedactedAtAnyDepth) {
    service.reactNext(FakeSigningService::authorizePath,
                      Reaction::json(200, QJsonDocument::fromJson(R"({"SAD":{"opaque":["sad-secret-1"]},"expiresIn":300,
                                                                     "extra":[{"code":"code-secret-2"}]})")
                                              .object()));
    // QJsonObject keeps its keys sorted, which is why the expected request line lists authData
    // before challenge and credentialID, whatever order this text gives.
    const QJsonObject body = QJsonDocument::fromJson(R"({"credentialID":"cred-ana-1","numSignatures":1,
        "hashes":["aGFzaA=="],"hashAlgorithmOID":"2.16.840.1.101.3.4.2.1","challenge":"",
        "authData":[{"id":"PIN","value":"pin-secret-3"},{"id":"SMS","value":"sms-secret-4"}]})").object();
    const LogCapture log;

    ASSERT_FALSE(run(client->post(FakeSigningService::authorizePath, body, true)).error);

    const QString text = log.text();
    EXPECT_TRUE(text.contains(
        R"(REST → POST /v2/credentials/authorize body: {"authData":[{"id":"PIN","value":"<redacted>"},)"
        R"({"id":"SMS","value":"<redacted>"}],"challenge":"","credentialID":"cred-ana-1","hashAlgorithmOID":)"
        R"("2.16.840.1.101.3.4.2.1","hashes":["aGFzaA=="],"numSignatures":1})"))
        << text.toStdString();
    // SAD is replaced as a whole even though it is an object. The code inside an array element is
    // redacted too.
    EXPECT_TRUE(text.contains(R"({"SAD":"<redacted>","expiresIn":300,"extra":[{"code":"<redacted>"}]})")) << text.toStdString();
    for (const char* secret : {"sad-secret-1", "code-secret-2", "pin-secret-3", "sms-secret-4"})
        EXPECT_FALSE(text.contains(secret)) << secret;
}

// The log names only requests that went: one that gets no token sends nothing.
TEST_F(RestTransport, NoRequestLineIsLoggedWhenNoTokenCanBeHad) {
    // This client never signs in, so it has no token to send.
    const auto signedOut = makeClient();
    const LogCapture log;

    const auto error = run(signedOut->post(credentialsListPath, QJsonObject{}, true)).restError();

    EXPECT_EQ(error.kind(), Kind::sessionExpired);
    EXPECT_FALSE(log.text().contains("REST → POST")) << log.text().toStdString();
    // The fake service saw no request at all to the list path.
    EXPECT_TRUE(service.requestsTo(credentialsListPath).isEmpty());
}
