/*
 * Builds the token's object list from a configuration, three objects per container in container
 * order, so that a handle maps straight to a position; each session it creates holds a shared
 * reference to the token.
 */
#include "tokenextension/Token.h"

#include "tokenextension/TokenSession.h"

Token::Token(const TokenConfiguration& configuration) : instanceID_(configuration.instanceID) {
    for (std::size_t i = 0; i < configuration.containers.size(); ++i) {
        for (TokenObject& object : TokenObject::objectsOf(configuration.containers[i], i))
            objects_.push_back(std::move(object));
    }
}

const TokenObject* Token::object(CK_OBJECT_HANDLE handle) const {
    // Handles are 1-based positions in objects_.
    if (handle == CK_INVALID_HANDLE || handle > objects_.size()) return nullptr;
    // Example: handle 5 gives objects_[4], the private key of the container at index 1.
    return &objects_[handle - 1];
}

std::shared_ptr<TokenSession> Token::createSession(bool readWrite) const {
    return std::make_shared<TokenSession>(shared_from_this(), readWrite);
}
