/*
 * Drives RestService coroutines to their end inside Google Test and gives a fixture that points
 * clients at a fake signing service. capture runs a task and stores its value or exception in an
 * Outcome, setting done last. run starts that capture and spins the event loop until done is set,
 * stopping the process after 30 s. Outcome::restError and get turn the stored result into a
 * RestError or a value, recording a test failure otherwise. ServiceTest builds the fake clock, the
 * fake service on that clock, the installed in-memory secret store and the presence check, and
 * every client it makes shares that clock.
 */
#pragma once

#include "agent/foundation/LogUtils.h"
#include "tests/support/LogCapture.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/service/RestService.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FakePresenceCheck.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/signing-service/FakeSigningService.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <gtest/gtest.h>
#include <qcoro/qcoronetworkreply.h>
#include <variant>

namespace servicetest {

// The outcome of one coroutine run to its end on the event loop.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;

    // The RestError it ended with; a test failure when it ended otherwise.
    RestService::RestError restError() const {
        // No stored exception means the call succeeded: after recording the failure it still
        // returns an error, so the caller's expectations run and fail too.
        if (!error) {
            ADD_FAILURE() << "expected a RestError, the call succeeded";
            return RestService::RestError::notConfigured();
        }
        try {
            std::rethrow_exception(error);
        } catch (const RestService::RestError& restError) {
            return restError;
        } catch (const std::exception& other) {
            ADD_FAILURE() << "expected a RestError, got " << other.what();
        }
        // Reached only after a std::exception that is not a RestError; an exception of any other
        // type is rethrown out of restError itself.
        return RestService::RestError::notConfigured();
    }
    const T& get() const {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                ADD_FAILURE() << "the call failed: " << failure.what();
            }
            // value is empty whenever error is set, so dereferencing it below would be undefined.
            std::abort();
        }
        return *value;
    }
};

// Catches every exception so the coroutine always reaches the line that sets done; without that,
// run would wait until its 30 s abort. For a void task, monostate is stored, so value is set on
// success whatever T is.
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, Outcome<std::conditional_t<std::is_void_v<T>, std::monostate, T>>& out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out.value = std::monostate{};
        } else {
            out.value = co_await std::move(task);
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    // Set only after value or error is stored, so a waiter that sees done reads a complete
    // Outcome.
    out.done = true;
}

template <typename T>
using OutcomeOf = Outcome<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

// Starts the task and spins the event loop until it ends.
template <typename T>
void start(QCoro::Task<T> task, OutcomeOf<T>& out) {
    // The Task capture returns is not kept, so out must outlive the coroutine; run keeps it alive
    // by waiting for done before returning.
    capture<T>(std::move(task), out);
}

inline void waitUntilDone(const std::function<bool()>& done) {
    if (!testsupport::spinUntil(done, std::chrono::seconds(30))) {
        // A coroutine still refers to the test's state: stopping is the only safe end.
        std::fprintf(stderr, "a coroutine did not finish within 30 s\n");
        std::abort();
    }
}

template <typename T>
OutcomeOf<T> run(QCoro::Task<T> task) {
    OutcomeOf<T> out;
    start<T>(std::move(task), out);
    // The lambda reads out by reference; out is returned only once the coroutine has finished
    // writing it.
    waitUntilDone([&] { return out.done; });
    return out;
}

// Follows the browser part of a sign-in: the code the authorisation endpoint redirects with.
inline QString authorizationCode(const QUrl& url) {
    QNetworkAccessManager browser;
    QNetworkRequest request(url);
    // Manual redirects leave the redirect itself as the reply, so its Location header still
    // carries the code instead of being followed to the redirect address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Declared after browser, so the reply is deleted before its manager.
    std::unique_ptr<QNetworkReply> reply(browser.get(request));
    waitUntilDone([&] { return reply->isFinished(); });
    const QUrl location(QString::fromUtf8(reply->rawHeader("Location")));
    // With no Location header or no code item, this returns an empty string.
    return QUrlQuery(location).queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
}

using ::LogCapture;

// Exposes the POST that the REST operations are built on.
class TestableRestService : public RestService {
public:
    using RestService::RestService;
    using RestService::post;
};

// A client of the fake service with a fake clock, an in-memory secret store
// and a fake presence check.
class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() {
        // Installed before the fake service starts, so no client made later sees the real presence
        // check.
        presence.install();
        if (!service.start()) ADD_FAILURE() << "the fake service did not start";
    }

    RestService::Configuration configuration() const {
        return RestService::Configuration{service.apiBaseUrl(), service.authBaseUrl(), service.settings.clientID,
                                          QString()};
    }

    // 20 s stays under the 30 s that waitUntilDone allows, so a stuck request ends in a time-out
    // error rather than in abort.
    static constexpr std::chrono::milliseconds patient = std::chrono::seconds(20);

    std::unique_ptr<TestableRestService> makeClient(std::chrono::milliseconds requestTimeout = patient,
                                                    std::chrono::milliseconds tokenTimeout = patient) {
        return makeClient(configuration(), requestTimeout, tokenTimeout);
    }

    std::unique_ptr<TestableRestService> makeClient(RestService::Configuration configuration,
                                                    std::chrono::milliseconds requestTimeout = patient,
                                                    std::chrono::milliseconds tokenTimeout = patient) {
        return std::make_unique<TestableRestService>(std::move(configuration), environment(requestTimeout, tokenTimeout));
    }

    // The fake clock and these time-outs; the rest as the agent has it.
    RestService::Environment environment(std::chrono::milliseconds requestTimeout = patient,
                                         std::chrono::milliseconds tokenTimeout = patient) {
        RestService::Environment environment;
        // Clients hold a pointer to the fixture's clock and must not outlive the fixture.
        environment.clock = &clock;
        environment.requestTimeout = requestTimeout;
        environment.tokenTimeout = tokenTimeout;
        return environment;
    }

    void signIn(RestService& client) {
        const auto outcome = run(client.login(service.defaultUser().email, service.defaultUser().password));
        // ASSERT_FALSE returns only from signIn; the calling test carries on after a failed
        // sign-in.
        ASSERT_FALSE(outcome.error) << "sign-in failed";
    }

    void remember(const QString& refreshToken, bool staySignedIn) {
        // Stores the session under the default user's email, as if a previous run had signed in.
        RemoteSessionStore::save(service.defaultUser().email, QStringLiteral("cred-ana-1"), refreshToken, staySignedIn);
    }

    QString authorizationCode(const QUrl& url) { return servicetest::authorizationCode(url); }

    // Counts the requests the fake service has seen at its token path.
    int tokenRequests() const { return int(service.requestsTo(fakes::FakeSigningService::tokenPath).size()); }

    // Declared before service, which takes it in its initialiser; members are built in declaration
    // order.
    FakeClock clock;
    fakes::FakeSigningService service{clock};
    FakeSecretStore secrets;
    ScopedSecretStore installedSecrets{secrets};
    FakePresenceCheck presence;
};

}  // namespace servicetest
