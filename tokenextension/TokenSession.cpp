/*
 * Runs a session's object searches and sign operations under the session lock and sends each
 * signature request to the agent through signingClient. A search collects the matching handles in
 * findObjectsInit and hands them out in batches until findObjectsFinal. A sign operation starts in
 * signInit, may gather data through signUpdate, and ends in finishSignature. That method asks the
 * agent with the lock released and marks the operation as waiting meanwhile, so no other call can
 * end or change it. The received signature stays on the operation until it is copied out, so a
 * retry after a short buffer needs no second request.
 */
#include "tokenextension/TokenSession.h"

#include "tokenextension/SigningClientError.h"
#include "tokenextension/SigningConnections.h"
#include "tokenextension/Token.h"

#include <algorithm>
#include <cstring>

TokenSession::TokenSession(std::shared_ptr<const Token> token, bool readWrite)
    : token_(std::move(token)), readWrite_(readWrite) {}

// rsaSignatureRaw has no OID and gets nullopt, so signData rejects it before any request to the
// agent.
std::optional<std::string> TokenSession::hashOID(SigningAlgorithm algorithm) {
    switch (algorithm) {
    case SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA256:
        return "2.16.840.1.101.3.4.2.1";
    case SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA384:
        return "2.16.840.1.101.3.4.2.2";
    case SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA512:
        return "2.16.840.1.101.3.4.2.3";
    case SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA1:
        return "1.3.14.3.2.26";
    default:
        return std::nullopt;
    }
}

bool TokenSession::supportsOperation(Operation operation, SigningAlgorithm algorithm) const {
    return operation == Operation::signData && hashOID(algorithm).has_value();
}

std::vector<std::uint8_t> TokenSession::signData(std::span<const std::uint8_t> digest, const std::string& keyObjectID,
                                                 SigningAlgorithm algorithm) const {
    const auto oid = hashOID(algorithm);
    if (!oid) throw TokenError(TokenError::Code::badParameter, "Unsupported signing algorithm.");
    std::vector<std::uint8_t> signature;
    try {
        // Every client failure except cancellation becomes authenticationFailed, with the client's
        // text.
        signature = signingClient.sign(keyObjectID, digest, *oid);
    } catch (const SigningClientError& error) {
        if (error.which() == SigningClientError::Case::cancelled)
            throw TokenError(TokenError::Code::canceledByUser, "Signing was cancelled by the user.");
        throw TokenError(TokenError::Code::authenticationFailed, error.errorDescription());
    }
    // Nothing is no signature.
    if (signature.empty()) throw TokenError(TokenError::Code::authenticationFailed, "Helper returned an empty signature.");
    return signature;
}

void TokenSession::findObjectsInit(std::span<const CK_ATTRIBUTE> attributes) {
    std::lock_guard lock(mutex_);
    // One search per session at a time; a new one needs findObjectsFinal first.
    if (found_) failWith(CKR_OPERATION_ACTIVE);
    std::vector<CK_OBJECT_HANDLE> handles;
    for (const TokenObject& object : token_->objects())
        if (object.matches(attributes)) handles.push_back(object.handle());
    // pop_back then yields ascending handles: matches 2, 5, 8 are stored as 8, 5, 2 and handed out
    // as 2, 5, 8.
    std::reverse(handles.begin(), handles.end());  // handed out from the back
    found_ = std::move(handles);
}

std::vector<CK_OBJECT_HANDLE> TokenSession::findObjects(std::size_t maximum) {
    std::lock_guard lock(mutex_);
    if (!found_) failWith(CKR_OPERATION_NOT_INITIALIZED);
    std::vector<CK_OBJECT_HANDLE> batch;
    // A maximum of 0 returns an empty batch and leaves the search as it is; a finished search
    // keeps returning empty batches until findObjectsFinal.
    while (batch.size() < maximum && !found_->empty()) {
        batch.push_back(found_->back());
        found_->pop_back();
    }
    return batch;
}

void TokenSession::findObjectsFinal() {
    std::lock_guard lock(mutex_);
    if (!found_) failWith(CKR_OPERATION_NOT_INITIALIZED);
    found_.reset();
}

void TokenSession::signInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key) {
    std::lock_guard lock(mutex_);
    // One sign operation per session; it ends when a signature is copied out, on a failure, or
    // through abandonSignature.
    if (signing_) failWith(CKR_OPERATION_ACTIVE);
    const TokenObject* object = token_->object(key);
    // The only kind of key object without an identifier here: one we do not have.
    if (!object || object->objectClass() == CKO_CERTIFICATE) failWith(CKR_KEY_HANDLE_INVALID);
    // The checks run in a fixed order: key, then mechanism, then parameters, then permission. The
    // length is the modulus in bytes, for example 256 for a 2048-bit key.
    auto operation = SignOperation::begin(mechanism.mechanism, object->container(), object->modulusLength());
    if (!operation) failWith(CKR_MECHANISM_INVALID);
    // None of the offered mechanisms takes parameters.
    if (mechanism.pParameter || mechanism.ulParameterLen) failWith(CKR_MECHANISM_PARAM_INVALID);
    if (!object->canSign()) failWith(CKR_KEY_FUNCTION_NOT_PERMITTED);
    signing_ = std::move(operation);
}

void TokenSession::sign(std::span<const std::uint8_t> data, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    finishSignature(Part::single, data, signature, signatureLength);
}

void TokenSession::signUpdate(std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (!signing_) failWith(CKR_OPERATION_NOT_INITIALIZED);
    // No more data is taken once a request has started or a signature is held.
    if (signing_->waiting || signing_->signature) failWith(CKR_OPERATION_ACTIVE);
    if (!signing_->update(data)) {
        // The operation is dropped, so the caller must begin again with signInit.
        signing_.reset();
        failWith(CKR_FUNCTION_NOT_SUPPORTED);  // CKM_RSA_PKCS signs in one part only
    }
}

void TokenSession::signFinal(CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    finishSignature(Part::final, {}, signature, signatureLength);
}

void TokenSession::abandonSignature() {
    std::lock_guard lock(mutex_);
    // An operation in the waiting state is left to the thread that waits, which clears it when its
    // request ends.
    if (signing_ && !signing_->waiting) signing_.reset();
}

void TokenSession::close() {
    // Shutting the session's connections ends a request waiting on one of them, and
    // finishSignature then drops the operation as it does on any failure.
    if (signingClient.connections) signingClient.connections->shutDown();
}

// A session that was never added to a driver has no connections and never counts as closed.
bool TokenSession::closed() const { return signingClient.connections && signingClient.connections->isShutDown(); }

void TokenSession::finishSignature(Part part, std::span<const std::uint8_t> data, CK_BYTE_PTR signature,
                                   CK_ULONG_PTR signatureLength) {
    std::unique_lock lock(mutex_);
    if (!signing_) failWith(CKR_OPERATION_NOT_INITIALIZED);
    if (signing_->waiting) failWith(CKR_OPERATION_ACTIVE);  // another thread waits for this one
    // Calling C_Sign after C_SignUpdate ends the operation as well as failing.
    if (part == Part::single && signing_->updated()) {
        signing_.reset();
        failWith(CKR_OPERATION_ACTIVE);  // a multi-part operation ends with C_SignFinal
    }
    // Length query and short buffer: answered without asking the agent.
    const std::size_t needed = signing_->signatureLength();
    // Before the agent answers, the length is the modulus length; after that it is the stored
    // signature's own length.
    if (!signature) {
        *signatureLength = needed;
        return;
    }
    // The operation stays, so the caller can retry with a larger buffer.
    if (*signatureLength < needed) {
        *signatureLength = needed;
        failWith(CKR_BUFFER_TOO_SMALL);
    }

    if (!signing_->signature) {
        // The digest is taken only here; a retry after a short buffer skips this branch and reuses
        // the stored signature.
        SignOperation::Digest digest = part == Part::single ? signing_->digestOf(data) : signing_->finish();
        // Copied so that the request reads nothing from the operation while the lock is released.
        const std::string container = signing_->container();
        // Set before unlocking: other calls see CKR_OPERATION_ACTIVE, and abandonSignature leaves
        // the operation alone.
        signing_->waiting = true;
        // The agent may take up to the client's 900 s to answer; holding the lock that long would
        // block searches and every other call on the session.
        lock.unlock();
        std::vector<std::uint8_t> received;
        CK_RV failure = CKR_OK;
        try {
            received = signData(digest.bytes, container, digest.algorithm);
        } catch (const TokenError& error) {
            switch (error.code()) {
            case TokenError::Code::objectNotFound:
                failure = CKR_KEY_HANDLE_INVALID;
                break;
            case TokenError::Code::badParameter:
                failure = CKR_DATA_INVALID;  // CKM_RSA_PKCS over something that is no DigestInfo
                break;
            case TokenError::Code::canceledByUser:
                failure = CKR_FUNCTION_CANCELED;
                break;
            case TokenError::Code::authenticationFailed:
                failure = CKR_FUNCTION_FAILED;
                break;
            }
        } catch (...) {
            failure = CKR_FUNCTION_FAILED;  // never leave the operation waiting
        }
        // Locked again before signing_ is touched.
        lock.lock();
        if (failure != CKR_OK) {
            // Any failure ends the operation; signing again needs a new signInit.
            signing_.reset();
            failWith(failure);
        }
        signing_->waiting = false;
        signing_->signature = std::move(received);
        // Longer than the key: kept for the caller's retry with a larger buffer.
        if (*signatureLength < signing_->signature->size()) {
            *signatureLength = signing_->signature->size();
            failWith(CKR_BUFFER_TOO_SMALL);
        }
    }
    // The size was already checked against *signatureLength, either above or on the earlier call
    // that stored it; the copy ends the operation.
    const std::vector<std::uint8_t>& bytes = *signing_->signature;
    std::memcpy(signature, bytes.data(), bytes.size());
    *signatureLength = bytes.size();
    signing_.reset();
}
