#pragma once

#include <QString>
#include <vector>

// systemd socket activation (the sd_listen_fds protocol): the user manager
// binds the socket, starts the agent at the first connection and hands the
// listening socket over as a file descriptor from 3 on, described by
// LISTEN_PID and LISTEN_FDS.
namespace platform::ipc::activation {

// The first file descriptor systemd passes.
inline constexpr int firstPassedDescriptor = 3;

// A listening AF_UNIX stream socket bound to `path` among those passed to this
// process, or -1. The caller gets its own duplicate (close-on-exec) and may
// close it; the passed descriptors stay open for the life of the process, so
// a listener can stop and start again on the same socket. The first call
// reads and removes LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, so child
// processes do not inherit them.
int takeListeningSocket(const QString& path);

// The descriptors the two variables describe, when they are meant for
// process `pid`; none otherwise.
std::vector<int> passedDescriptors(const char* listenPid, const char* listenFds, long pid, int first);
// A duplicate of the listening stream socket bound to `path` among `fds`, or -1.
int duplicateListeningSocket(const QString& path, const std::vector<int>& fds);

}  // namespace platform::ipc::activation
