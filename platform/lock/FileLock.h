#pragma once

#include <QString>
#include <sys/types.h>

namespace platform {

// An exclusive advisory lock on a whole file, shared across processes: held
// from a successful tryLock until the object goes away or the process ends.
class FileLock {
public:
    // unavailable: the file cannot be opened or locked at all (not held by anyone).
    enum class Result { acquired, heldElsewhere, unavailable };

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens (creating with `mode` if needed) and locks without waiting. Any
    // other open description of the file counts as another holder, also one
    // in this process.
    Result tryLock(const QString& path, mode_t mode);
    bool held() const { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;
};

}  // namespace platform
