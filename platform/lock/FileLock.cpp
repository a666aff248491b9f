/*
 * Takes an exclusive, non-blocking flock on a file and keeps its descriptor open for as long as
 * the lock is held; the destructor's close releases it.
 */
#include "platform/lock/FileLock.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

FileLock::~FileLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

FileLock::Result FileLock::tryLock(const QString& path, mode_t mode) {
    // A second call while the lock is held succeeds without reopening the file.
    if (descriptor_ >= 0) return Result::acquired;
    const QByteArray name = QFile::encodeName(path);
    const int descriptor = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (descriptor < 0) return Result::unavailable;
    int status;
    do {
        status = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (status != 0 && errno == EINTR);
    if (status != 0) {
        // errno is read before close, which may change it.
        const bool held = errno == EWOULDBLOCK;
        ::close(descriptor);
        return held ? Result::heldElsewhere : Result::unavailable;
    }
    descriptor_ = descriptor;
    return Result::acquired;
}

}  // namespace platform
