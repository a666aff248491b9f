#pragma once

#include "tokenextension/KorvalithSigningClient.h"
#include "tokenextension/Pkcs11.h"
#include "tokenextension/SignOperation.h"
#include "tokenextension/SigningAlgorithm.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

class Token;

// A failure of the token session, with the code and text the token reports.
class TokenError : public std::exception {
public:
    enum class Code : int { objectNotFound = -6, badParameter = -8, canceledByUser = -4, authenticationFailed = -5 };

    TokenError(Code code, std::string text) : code_(code), text_(std::move(text)) {}
    Code code() const { return code_; }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Code code_;
    std::string text_;
};

// One session on a token. Its core maps a requested algorithm to the digest's
// OID and forwards the digest to the agent; around it sit the PKCS#11
// session's object search and sign operation. Safe to call from several
// threads: the lock guards only the session's state and is never held while
// the agent is asked.
class TokenSession {
public:
    enum class Operation { readData, signData, decryptData, performKeyExchange };

    TokenSession(std::shared_ptr<const Token> token, bool readWrite);

    // The agent is given 900 s to answer each signature.
    KorvalithSigningClient signingClient{900.0};

    // The digest algorithm OID for a requested algorithm; nullopt when not supported.
    static std::optional<std::string> hashOID(SigningAlgorithm algorithm);
    // True only for signing with an algorithm that has a hash OID.
    bool supportsOperation(Operation operation, SigningAlgorithm algorithm) const;
    // The agent's signature over `digest`, unchanged. Throws TokenError.
    std::vector<std::uint8_t> signData(std::span<const std::uint8_t> digest, const std::string& keyObjectID,
                                       SigningAlgorithm algorithm) const;

    const Token& token() const { return *token_; }
    bool readWrite() const { return readWrite_; }

    // PKCS#11 operations; each throws Pkcs11Error with the return value.
    void findObjectsInit(std::span<const CK_ATTRIBUTE> attributes);
    std::vector<CK_OBJECT_HANDLE> findObjects(std::size_t maximum);
    void findObjectsFinal();

    void signInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key);
    // Both end with the standard length rules: no buffer gives the length,
    // a short buffer gives CKR_BUFFER_TOO_SMALL, and the operation stays.
    void sign(std::span<const std::uint8_t> data, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength);
    void signUpdate(std::span<const std::uint8_t> data);
    void signFinal(CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength);
    // Ends the sign operation after a call that failed before reaching it
    // (bad arguments), unless another thread is waiting for its signature.
    void abandonSignature();
    // The session is closed: a signature waiting for the agent ends at once
    // (the agent sees it abandoned) and none may start.
    void close();
    bool closed() const;

private:
    enum class Part { single, final };
    void finishSignature(Part part, std::span<const std::uint8_t> data, CK_BYTE_PTR signature,
                         CK_ULONG_PTR signatureLength);

    const std::shared_ptr<const Token> token_;
    const bool readWrite_;

    std::mutex mutex_;
    std::optional<std::vector<CK_OBJECT_HANDLE>> found_;  // engaged during a search
    std::optional<SignOperation> signing_;
};
