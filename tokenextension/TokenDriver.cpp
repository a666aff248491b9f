#include "tokenextension/TokenDriver.h"

#include "tokenextension/Token.h"
#include "tokenextension/TokenSession.h"

std::shared_ptr<const Token> TokenDriver::currentToken() const {
    auto configuration = TokenConfiguration::readFile(TokenConfiguration::filePath(sharedpaths::processEnvironment()));
    if (!configuration) return nullptr;
    return tokenForConfiguration(*configuration);
}

std::shared_ptr<const Token> TokenDriver::tokenForConfiguration(const TokenConfiguration& configuration) const {
    return std::make_shared<const Token>(configuration);
}

CK_SESSION_HANDLE TokenDriver::addSession(std::shared_ptr<TokenSession> session) {
    std::lock_guard lock(mutex_);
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
    std::shared_ptr<TokenSession> removed;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(handle);
    if (found == sessions_.end()) failWith(CKR_SESSION_HANDLE_INVALID);
    removed = std::move(found->second);
    sessions_.erase(found);
    if (sessions_.empty()) loggedIn = false;
}

void TokenDriver::removeAllSessions() {
    std::map<CK_SESSION_HANDLE, std::shared_ptr<TokenSession>> removed;
    std::lock_guard lock(mutex_);
    removed.swap(sessions_);
    loggedIn = false;
}

std::size_t TokenDriver::sessionCount() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}
