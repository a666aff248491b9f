#pragma once

#include "agent/foundation/Localizer.h"
#include "agent/legacy/SoapService.h"
#include "tests/support/TaskOutcome.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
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

// RSA PKCS#1 v1.5 verification of a raw signature over a digest with the
// certificate's public key, straight through OpenSSL.
inline bool verifiesWithOpenSsl(const QByteArray& certificateDer, const QByteArray& digest,
                                const QByteArray& signature, const EVP_MD* hash = EVP_sha256()) {
    const auto* in = reinterpret_cast<const unsigned char*>(certificateDer.constData());
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &in, certificateDer.size()), &X509_free);
    if (!certificate) return false;
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(context.get(), hash) == 1 &&
           EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                           size_t(signature.size()), reinterpret_cast<const unsigned char*>(digest.constData()),
                           size_t(digest.size())) == 1;
}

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
