/*
 * Lists the process's open descriptors from /proc/self/fd, and marks close-on-exec those opened
 * since an earlier listing, so a listing taken before a library call bounds what that call opened.
 */
#include "platform/network/Descriptors.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>

namespace platform::network {

std::set<int> openDescriptors() {
    std::set<int> open;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return open;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", names with anything after the digits, and the listing's own
        // descriptor, which closes right after.
        if (end == entry->d_name || *end || fd == ::dirfd(folder)) continue;
        open.insert(int(fd));
    }
    ::closedir(folder);
    return open;
}

void closeOnExecSince(const std::set<int>& before) {
    for (const int fd : openDescriptors()) {
        if (fd <= 2 || before.count(fd)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace platform::network
