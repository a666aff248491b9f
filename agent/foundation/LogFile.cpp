#include "agent/foundation/LogFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LogFile {
namespace {

class FolderLock {
public:
    explicit FolderLock(const std::string& filePath) {
        const auto slash = filePath.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : filePath.substr(0, slash == 0 ? 1 : slash);
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

void rotateIfNeeded(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return;
    if (std::uint64_t(info.st_size) < rotationSize) return;
    // Each step may fail on its own (a copy missing); the next one still runs.
    ::unlink((path + ".3").c_str());
    ::rename((path + ".2").c_str(), (path + ".3").c_str());
    ::rename((path + ".1").c_str(), (path + ".2").c_str());
    ::rename(path.c_str(), (path + ".1").c_str());
}

}  // namespace

bool append(const std::string& path, std::string_view line) {
    FolderLock lock(path);
    rotateIfNeeded(path);
    // The mode is given at creation; the umask can only take bits away from 0600.
    // Without blocking: a FIFO in the file's place must not hold the log thread.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return false;
    struct stat before {};
    bool whole = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
    std::size_t done = 0;
    while (whole && done < line.size()) {
        const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
        if (written > 0) done += std::size_t(written);
        else if (written < 0 && errno == EINTR) continue;
        else whole = false;
    }
    // Under the folder lock nobody else appended meanwhile: cutting back to
    // the old end removes exactly the part of this line that went out.
    if (!whole && done > 0) (void)::ftruncate(fd, before.st_size);
    ::close(fd);
    return whole;
}

}  // namespace LogFile
