#include "tokenextension/SigningConnections.h"

#include <sys/socket.h>
#include <unistd.h>

SigningConnections::SigningConnections(std::shared_ptr<SigningConnections> whole) : whole_(std::move(whole)) {}

// A part's lock is taken before its whole's, never the other way round.
int SigningConnections::open(const std::function<int()>& connect) {
    std::lock_guard lock(mutex_);
    if (shutDown_) return -1;
    const int fd = whole_ ? whole_->open(connect) : connect();
    if (fd < 0) return -1;
    open_.insert(fd);
    return fd;
}

void SigningConnections::forget(int fd) {
    {
        std::lock_guard lock(mutex_);
        open_.erase(fd);
    }
    if (whole_) whole_->forget(fd);
}

void SigningConnections::shutDown() {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

bool SigningConnections::isShutDown() const {
    std::lock_guard lock(mutex_);
    return shutDown_;
}

void SigningConnections::beforeFork() { mutex_.lock(); }

void SigningConnections::afterForkInParent() { mutex_.unlock(); }

void SigningConnections::afterForkInChild() {
    // Closing our copy leaves the parent's connection as it is; shutdown()
    // would end it for the parent too.
    for (int fd : open_) ::close(fd);
    open_.clear();
    mutex_.unlock();
}
