/*
 * Keeps the module's session table and a cache of the token parsed from the published
 * configuration file. currentToken stats the file and returns the kept token while path and file
 * identity match; otherwise it reads and parses the file again and replaces the cache. Each added
 * session gets a SigningConnections that is a part of the driver's, so shutting down either the
 * session's set or the driver's ends its agent connections. Removed sessions are closed after the
 * table lock is released.
 */
#include "tokenextension/TokenDriver.h"

#include "tokenextension/SigningConnections.h"
#include "tokenextension/Token.h"
#include "tokenextension/TokenSession.h"

namespace {

// Nanoseconds are compared too, so a rewrite within the same second still counts as a change.
bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool TokenDriver::FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size && same(modified, other.modified) &&
           same(changed, other.changed);
}

TokenDriver::FileIdentity TokenDriver::FileIdentity::of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

TokenDriver::TokenDriver() : connections_(std::make_shared<SigningConnections>()) {}

TokenDriver::~TokenDriver() = default;

std::shared_ptr<const Token> TokenDriver::currentToken() const {
    const std::string path = TokenConfiguration::filePath(sharedpaths::processEnvironment());
    struct stat info {};
    // With no file there is no token, and the cache is left as it was.
    if (::stat(path.c_str(), &info) != 0) return nullptr;
    {
        std::lock_guard lock(keptMutex_);
        if (kept_ && kept_->path == path && kept_->identity == FileIdentity::of(info)) return kept_->token;
    }
    // Read outside the lock; what is kept is the file as it was when opened.
    struct stat read {};
    const auto configuration = TokenConfiguration::readFile(path, nullptr, &read);
    std::shared_ptr<const Token> token = configuration ? tokenForConfiguration(*configuration) : nullptr;
    std::lock_guard lock(keptMutex_);
    // An inode of zero, the value `read` was initialised with, leaves the cache as it was. A file
    // that was read but did not parse is kept with a null token, so it is not read again until it
    // changes.
    if (read.st_ino != 0) kept_ = Kept{path, FileIdentity::of(read), token};
    return token;
}

std::shared_ptr<const Token> TokenDriver::tokenForConfiguration(const TokenConfiguration& configuration) const {
    return std::make_shared<const Token>(configuration);
}

CK_SESSION_HANDLE TokenDriver::addSession(std::shared_ptr<TokenSession> session) {
    // Done before the table lock: the session is not yet visible to any other thread.
    session->signingClient.connections = std::make_shared<SigningConnections>(connections_);
    std::lock_guard lock(mutex_);
    // Handles start at 1 and are not handed out twice by this driver, so a closed session's handle
    // stays invalid.
    const CK_SESSION_HANDLE handle = nextHandle_++;
    sessions_.emplace(handle, std::move(session));
    return handle;
}

std::shared_ptr<TokenSession> TokenDriver::session(CK_SESSION_HANDLE handle) const {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(handle);
    if (found == sessions_.end()) failWith(CKR_SESSION_HANDLE_INVALID);
    return found->second;
}

void TokenDriver::removeSession(CK_SESSION_HANDLE handle) {
    std::shared_ptr<TokenSession> removed;
    {
        std::lock_guard lock(mutex_);
        auto found = sessions_.find(handle);
        if (found == sessions_.end()) failWith(CKR_SESSION_HANDLE_INVALID);
        removed = std::move(found->second);
        sessions_.erase(found);
        // The login is shared by all sessions and ends with the last one.
        if (sessions_.empty()) loggedIn = false;
    }
    // A thread may still wait in it: woken, it lets the session go.
    removed->close();
}

void TokenDriver::removeAllSessions() {
    std::map<CK_SESSION_HANDLE, std::shared_ptr<TokenSession>> removed;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the table in one step under the lock; the sessions are closed
        // afterwards without holding it.
        removed.swap(sessions_);
        loggedIn = false;
    }
    for (auto& [handle, session] : removed) session->close();
}

std::size_t TokenDriver::sessionCount() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}
