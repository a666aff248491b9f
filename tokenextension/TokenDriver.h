#pragma once

#include "shared/TokenConfiguration.h"
#include "tokenextension/Pkcs11.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>

class SigningConnections;
class Token;
class TokenSession;

// The module between C_Initialize and C_Finalize: one slot, whose token is
// present while the agent publishes a token configuration, and the open
// sessions. Its locks guard the session table and the kept token only, for a
// few instructions.
class TokenDriver {
public:
    static constexpr CK_SLOT_ID slotID = 1;

    TokenDriver();
    ~TokenDriver();

    // The token for the configuration published now; nullptr while nothing
    // (or nothing readable) is published. The parsed token is kept while the
    // file stays the same (device, inode, size, modification and change
    // times): the agent replaces the file whenever it publishes.
    std::shared_ptr<const Token> currentToken() const;
    std::shared_ptr<const Token> tokenForConfiguration(const TokenConfiguration& configuration) const;

    // Sessions added here wait for the agent on connections of their own,
    // which are also this driver's.
    CK_SESSION_HANDLE addSession(std::shared_ptr<TokenSession> session);
    // Throws Pkcs11Error(CKR_SESSION_HANDLE_INVALID) for an unknown handle.
    std::shared_ptr<TokenSession> session(CK_SESSION_HANDLE handle) const;
    // Removing a session closes it: a signature waiting in it ends.
    void removeSession(CK_SESSION_HANDLE handle);
    void removeAllSessions();
    std::size_t sessionCount() const;

    SigningConnections& connections() const { return *connections_; }

    // C_Login is accepted and only remembered: the agent authorises each signature.
    std::atomic<bool> loggedIn{false};
    // Entry points running on this driver; guarded by the module's lock.
    std::size_t calls = 0;

private:
    struct FileIdentity {
        dev_t device;
        ino_t inode;
        off_t size;
        timespec modified;
        timespec changed;
        bool operator==(const FileIdentity& other) const;
        static FileIdentity of(const struct stat& info);
    };
    struct Kept {
        std::string path;
        FileIdentity identity;
        std::shared_ptr<const Token> token;  // nullptr for an unreadable file
    };

    mutable std::mutex mutex_;
    std::map<CK_SESSION_HANDLE, std::shared_ptr<TokenSession>> sessions_;
    CK_SESSION_HANDLE nextHandle_ = 1;
    const std::shared_ptr<SigningConnections> connections_;

    mutable std::mutex keptMutex_;
    mutable std::optional<Kept> kept_;
};
