#pragma once

#include "agent/foundation/Localizer.h"
#include "agent/legacy/SoapService.h"
#include "tests/support/TaskOutcome.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <type_traits>

// Pins the interface language for one test.
class ScopedLanguage {
public:
    explicit ScopedLanguage(AppLanguage language) { Localizer::shared().setLanguageOverride(language); }
    ~ScopedLanguage() { Localizer::shared().setLanguageOverride(std::nullopt); }
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;
};

namespace legacytest {

// What an operation without a result ends with (QCoro keeps std::monostate for itself).
struct Done {};

template <typename T>
using Value = std::conditional_t<std::is_void_v<T>, Done, T>;

template <typename T>
QCoro::Task<Value<T>> valued(QCoro::Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        co_return Done{};
    } else {
        co_return co_await std::move(task);
    }
}

// Runs an operation to its end on the event loop.
template <typename T>
testsupport::TaskOutcome<Value<T>> run(QCoro::Task<T> task) {
    auto outcome = testsupport::finish(valued(std::move(task)), std::chrono::seconds(30));
    if (!outcome.done) {
        // The coroutine still refers to the test's state: stopping is the only safe end.
        std::fprintf(stderr, "a SOAP call did not finish within 30 s\n");
        std::abort();
    }
    return outcome;
}

// The SoapError an outcome ended with; a test failure when it ended otherwise.
template <typename T>
SoapService::SoapError soapError(const testsupport::TaskOutcome<T>& outcome) {
    if (const auto error = outcome.template errorAs<SoapService::SoapError>()) return *error;
    ADD_FAILURE() << (outcome.error ? "ended with another error" : "the call succeeded");
    return SoapService::SoapError::emptyResponse();
}

}  // namespace legacytest
