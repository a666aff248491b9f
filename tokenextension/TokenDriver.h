#pragma once

#include "shared/TokenConfiguration.h"
#include "tokenextension/Pkcs11.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

class Token;
class TokenSession;

// The module between C_Initialize and C_Finalize: one slot, whose token is
// present while the agent publishes a token configuration, and the open
// sessions. Its lock guards the session table only, for a few instructions.
class TokenDriver {
public:
    static constexpr CK_SLOT_ID slotID = 1;

    // The token for the configuration published now (the file is read on
    // every call); nullptr while nothing is published.
    std::shared_ptr<const Token> currentToken() const;
    std::shared_ptr<const Token> tokenForConfiguration(const TokenConfiguration& configuration) const;

    CK_SESSION_HANDLE addSession(std::shared_ptr<TokenSession> session);
    // Throws Pkcs11Error(CKR_SESSION_HANDLE_INVALID) for an unknown handle.
    std::shared_ptr<TokenSession> session(CK_SESSION_HANDLE handle) const;
    void removeSession(CK_SESSION_HANDLE handle);
    void removeAllSessions();
    std::size_t sessionCount() const;

    // C_Login is accepted and only remembered: the agent authorises each signature.
    std::atomic<bool> loggedIn{false};

private:
    mutable std::mutex mutex_;
    std::map<CK_SESSION_HANDLE, std::shared_ptr<TokenSession>> sessions_;
    CK_SESSION_HANDLE nextHandle_ = 1;
};
