/*
 * Tests the helpers that take sockets handed over by socket activation. passedDescriptors must
 * return the consecutive descriptors only when the process id and the count are valid, and must
 * mark them close-on-exec. duplicateListeningSocket returns a close-on-exec duplicate of the one
 * listening stream socket bound at a given path, or -1. takeListeningSocket must clear the
 * activation variables, and this is checked in a fresh child process because they are read only
 * once per process.
 */
#include "platform/ipc/SocketActivation.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace platform::ipc;

namespace {

// A socket of `type` bound at `path`, listening when asked.
int boundSocket(const QString& path, int type, bool listening) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
}

// getsockname fills sun_path with the bound path, which is decoded back to a QString.
QString boundPath(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return QFile::decodeName(address.sun_path);
}

}  // namespace

TEST(SocketActivation, ReadsTheDescriptorsMeantForThisProcessOnly) {
    // Two consecutive descriptors, as systemd passes them.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    int pair[2];
    // F_DUPFD returns the lowest free descriptor at or above 900, keeping the pair clear of the
    // low descriptors in use.
    pair[0] = ::fcntl(pipeEnds[0], F_DUPFD, 900);
    // F_GETFD gives -1 on a closed descriptor, so the dup2 below cannot overwrite one already
    // open.
    ASSERT_EQ(::fcntl(pair[0] + 1, F_GETFD), -1) << "the next descriptor must be free";
    pair[1] = ::dup2(pipeEnds[1], pair[0] + 1);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    const long pid = long(::getpid());
    const std::string me = std::to_string(pid);
    // The pid text matches this process and the count is 2, so both descriptors come back in
    // order, starting from pair[0].
    EXPECT_EQ(activation::passedDescriptors(me.c_str(), "2", pid, pair[0]), (std::vector<int>{pair[0], pair[1]}));
    EXPECT_TRUE(::fcntl(pair[0], F_GETFD) & FD_CLOEXEC) << "not leaked to the programs the agent starts";

    const std::string parent = std::to_string(pid + 1);
    // A pid text one above this process's pid is for another process, so nothing is taken.
    EXPECT_TRUE(activation::passedDescriptors(parent.c_str(), "2", pid, pair[0]).empty());
    // Zero, negative, trailing characters, empty and 65 are all refused as counts.
    for (const char* count : {"0", "-1", "2x", "", "65"})
        EXPECT_TRUE(activation::passedDescriptors(me.c_str(), count, pid, pair[0]).empty()) << count;
    // With no pid text at all, nothing is taken.
    EXPECT_TRUE(activation::passedDescriptors(nullptr, "2", pid, pair[0]).empty());
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(SocketActivation, AdoptsOnlyAListeningStreamSocketAtOurPath) {
    testsupport::ScratchDir dir;
    const QString ours = dir.file(QStringLiteral("ro.mirovance.korvalith.helper.xpc"));
    const int datagram = boundSocket(dir.file(QStringLiteral("d")), SOCK_DGRAM, false);
    const int notListening = boundSocket(dir.file(QStringLiteral("n")), SOCK_STREAM, false);
    const int other = boundSocket(dir.file(QStringLiteral("other")), SOCK_STREAM, true);
    const int listening = boundSocket(ours, SOCK_STREAM, true);
    const std::vector<int> passed{datagram, notListening, other, listening};

    const int adopted = activation::duplicateListeningSocket(ours, passed);
    ASSERT_GE(adopted, 0);
    EXPECT_NE(adopted, listening) << "a duplicate: the passed descriptor stays for a later start";
    EXPECT_EQ(boundPath(adopted), ours);
    EXPECT_TRUE(::fcntl(adopted, F_GETFD) & FD_CLOEXEC);
    // Bound at the path but not listening, datagram, or no socket at that path: each gives -1.
    EXPECT_EQ(activation::duplicateListeningSocket(dir.file(QStringLiteral("n")), passed), -1);
    EXPECT_EQ(activation::duplicateListeningSocket(dir.file(QStringLiteral("d")), passed), -1);
    EXPECT_EQ(activation::duplicateListeningSocket(dir.file(QStringLiteral("none")), passed), -1);
    for (int fd : {datagram, notListening, other, listening, adopted}) ::close(fd);
}

// The variables are read once per process, by the first take: a fresh process
// shows it, whatever ran in this one before (a listener of another test).
TEST(SocketActivation, TakingClearsTheVariablesSoChildrenDoNotInheritThem) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary, so
    // the once-per-process read has not happened there yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells the parent whether all three variables were gone after the take, even
    // though nothing at the given path can be adopted.
    EXPECT_EXIT(
        {
            const std::string me = std::to_string(::getpid());
            ::setenv("LISTEN_PID", me.c_str(), 1);
            ::setenv("LISTEN_FDS", "1", 1);
            ::setenv("LISTEN_FDNAMES", "ro.mirovance.korvalith.helper.socket", 1);
            activation::takeListeningSocket(QStringLiteral("/nowhere/ro.mirovance.korvalith.helper.xpc"));
            const bool cleared =
                !std::getenv("LISTEN_PID") && !std::getenv("LISTEN_FDS") && !std::getenv("LISTEN_FDNAMES");
            std::_Exit(cleared ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
