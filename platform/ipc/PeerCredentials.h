#pragma once

#include <sys/types.h>

namespace platform::ipc {

// Who is at the other end of a local stream socket, as the kernel saw it at
// connect() time.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
};

}  // namespace platform::ipc
