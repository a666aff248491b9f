#pragma once

#include <exception>
#include <string>

// Why KorvalithSigningClient got no signature. Fixed English texts: the
// module has no localisation.
class SigningClientError : public std::exception {
public:
    enum class Case { helper, proxyUnavailable, timedOut, cancelled, badSignatureEncoding };

    // The agent answered with an error text, or the connection failed.
    static SigningClientError helper(std::string message) { return {Case::helper, std::move(message)}; }
    static SigningClientError proxyUnavailable() {
        return {Case::proxyUnavailable, "KorvalithHelper is not running or unreachable."};
    }
    static SigningClientError timedOut() { return {Case::timedOut, "Timed out waiting for KorvalithHelper."}; }
    static SigningClientError cancelled() { return {Case::cancelled, "Signing was cancelled."}; }
    static SigningClientError badSignatureEncoding() {
        return {Case::badSignatureEncoding, "Helper returned a malformed signature."};
    }

    Case which() const { return case_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    SigningClientError(Case which, std::string description) : case_(which), description_(std::move(description)) {}

    Case case_;
    std::string description_;
};
