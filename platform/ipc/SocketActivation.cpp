#include "platform/ipc/SocketActivation.h"

#include <QFile>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace platform::ipc::activation {
namespace {

std::optional<long> parseNumber(const char* text) {
    if (!text || !*text) return std::nullopt;
    long value = 0;
    const std::string_view view(text);
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    return value;
}

// The descriptors passed to this process, read once.
std::vector<int> passedDescriptors(int firstDescriptor) {
    static std::once_flag once;
    static std::vector<int> descriptors;
    std::call_once(once, [&] {
        const auto pid = parseNumber(std::getenv("LISTEN_PID"));
        const auto count = parseNumber(std::getenv("LISTEN_FDS"));
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        // Meant for another process (a parent that did not clear them): not ours.
        if (!pid || *pid != long(::getpid()) || !count || *count <= 0 || *count > 64) return;
        for (int fd = firstDescriptor; fd < firstDescriptor + int(*count); ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags < 0) continue;
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            descriptors.push_back(fd);
        }
    });
    return descriptors;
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
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX)
        return false;
    const std::size_t nameLength = length - offsetof(sockaddr_un, sun_path);
    const std::string_view bound(address.sun_path, ::strnlen(address.sun_path, nameLength));
    return bound == std::string_view(path.constData(), std::size_t(path.size()));
}

}  // namespace

int takeListeningSocket(const QString& path, int firstDescriptor) {
    const QByteArray wanted = QFile::encodeName(path);
    for (int fd : passedDescriptors(firstDescriptor)) {
        if (isListeningUnixStream(fd, wanted)) return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    return -1;
}

}  // namespace platform::ipc::activation
