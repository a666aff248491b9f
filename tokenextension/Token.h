#pragma once

#include "shared/TokenConfiguration.h"
#include "tokenextension/TokenObject.h"

#include <memory>
#include <string>
#include <vector>

class TokenSession;

// The token made for one published configuration: its objects, fixed for the
// life of the sessions opened on it.
class Token : public std::enable_shared_from_this<Token> {
public:
    explicit Token(const TokenConfiguration& configuration);

    const std::string& instanceID() const { return instanceID_; }
    const std::vector<TokenObject>& objects() const { return objects_; }
    // nullptr for a handle this token does not have.
    const TokenObject* object(CK_OBJECT_HANDLE handle) const;

    std::shared_ptr<TokenSession> createSession(bool readWrite) const;

private:
    std::string instanceID_;
    std::vector<TokenObject> objects_;
};
