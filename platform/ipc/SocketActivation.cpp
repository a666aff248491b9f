/*
 * Finds the listening socket the service manager handed this process. The environment is read
 * once. The descriptors it names are checked to belong to this process and marked close-on-exec.
 * Each request for a path gets a fresh duplicate of the matching listening Unix stream socket, so
 * the passed descriptors themselves are never closed here.
 */
#include "platform/ipc/SocketActivation.h"

#include <QFile>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::ipc::activation {
namespace {

// Only a whole decimal number passes: null, empty, trailing text such as "2x" or a value out of
// range for long give nullopt.
std::optional<long> parseNumber(const char* text) {
    if (!text || !*text) return std::nullopt;
    long value = 0;
    const std::string_view view(text);
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    return value;
}

bool isListeningUnixStream(int fd, const QByteArray& path) {
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
    length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) return false;
    sockaddr_un address{};
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX ||
        length <= offsetof(sockaddr_un, sun_path))
        return false;
    // An unnamed socket reports only the family field and was refused above; the name is compared
    // up to its first zero byte.
    const std::size_t nameLength = length - offsetof(sockaddr_un, sun_path);
    const std::string_view bound(address.sun_path, ::strnlen(address.sun_path, nameLength));
    return bound == std::string_view(path.constData(), std::size_t(path.size()));
}

}  // namespace

std::vector<int> passedDescriptors(const char* listenPid, const char* listenFds, long pid, int first) {
    const auto owner = parseNumber(listenPid);
    const auto count = parseNumber(listenFds);
    // Variables meant for another process (a parent that did not clear them) are not ours.
    if (!owner || *owner != pid || !count || *count <= 0 || *count > 64) return {};
    std::vector<int> descriptors;
    for (int fd = first; fd < first + int(*count); ++fd) {
        // A number in the range that is not open fails F_GETFD and is skipped.
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        descriptors.push_back(fd);
    }
    return descriptors;
}

int duplicateListeningSocket(const QString& path, const std::vector<int>& fds) {
    const QByteArray wanted = QFile::encodeName(path);
    for (int fd : fds) {
        if (isListeningUnixStream(fd, wanted)) return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    return -1;
}

int takeListeningSocket(const QString& path) {
    static std::once_flag once;
    static std::vector<int> passed;
    // call_once lets only the first caller, on any thread, read and clear the variables; later
    // calls reuse the stored list.
    std::call_once(once, [] {
        passed = passedDescriptors(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), long(::getpid()),
                                   firstPassedDescriptor);
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
    });
    return duplicateListeningSocket(path, passed);
}

}  // namespace platform::ipc::activation
