#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {
namespace {

// Depth first; a folder is opened to its owner before it is read, as rm -rf
// does not do for a user other than root.
void removeTree(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (error) return;
    if (std::filesystem::is_directory(status)) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
        std::filesystem::directory_iterator entry(path, error);
        for (const std::filesystem::directory_iterator end; !error && entry != end; entry.increment(error))
            removeTree(entry->path());
    }
    std::filesystem::remove(path, error);
}

pid_t child = 0;

void forwardToChild(int signal) {
    if (child > 0) ::kill(child, signal);
}

}  // namespace

int runInProcessHome(const std::function<int(const QString& home)>& body) {
    const QString home = isolateProcessHome();
    const pid_t parent = ::getpid();
    child = ::fork();
    if (child < 0) std::abort();
    if (child == 0) {
        // A parent killed outright (a test run's time-out) takes the tests along.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        std::exit(body(home));
    }
    struct sigaction forward {};
    forward.sa_handler = forwardToChild;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &forward, nullptr);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    removeTree(std::filesystem::path(QFile::encodeName(home).toStdString()));
    if (WIFSIGNALED(status)) {
        // Ended as the child ended, for whoever runs the tests; its core, if any, is the child's.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

QString isolateProcessHome() {
    const char* base = std::getenv("TMPDIR");
    std::string home = std::string(base && *base ? base : "/tmp") + "/korvalith-test-XXXXXX";
    if (!::mkdtemp(home.data())) std::abort();
    // Programs some tests run as another user (a compositor) reach their own
    // folders below the temporary one through these, as through /tmp.
    ::chmod(home.c_str(), 0711);
    const auto sub = [&](const char* name, mode_t mode = 0700) {
        const std::string path = home + "/" + name;
        ::mkdir(path.c_str(), mode);
        ::chmod(path.c_str(), mode);
        return path;
    };
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", sub("data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", sub("state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", sub("config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", sub("cache").c_str(), 1);
    // Private per process: sockets and lock files of parallel tests never meet.
    // The session bus and the keyring are reached through D-Bus, not this folder.
    ::setenv("XDG_RUNTIME_DIR", sub("runtime").c_str(), 1);
    // What the tests, the programs they start and Qt make in the temporary
    // folder (a browser killed in the middle leaves its folders there).
    ::setenv("TMPDIR", sub("tmp", 01777).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("LANGUAGE", "", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    return QString::fromStdString(home);
}

void useOffscreenScreens(const QString& home, const QList<OffscreenScreen>& screens) {
    if (qEnvironmentVariable("QT_QPA_PLATFORM") != QLatin1String("offscreen")) return;
    QJsonArray list;
    for (const OffscreenScreen& screen : screens)
        list.append(QJsonObject{{QStringLiteral("name"), screen.name},
                                {QStringLiteral("x"), screen.geometry.x()},
                                {QStringLiteral("y"), screen.geometry.y()},
                                {QStringLiteral("width"), screen.geometry.width()},
                                {QStringLiteral("height"), screen.geometry.height()},
                                {QStringLiteral("logicalDpi"), 96},
                                {QStringLiteral("logicalBaseDpi"), 96},
                                {QStringLiteral("dpr"), 1.0}});
    const QString path = home + QStringLiteral("/offscreen-screens.json");
    writeAll(path, QJsonDocument(QJsonObject{{QStringLiteral("screens"), list}}).toJson());
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toLocal8Bit());
}

QScreen* shortScreen() {
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == shortScreenName) return screen;
    return nullptr;
}

QString processHome() { return qEnvironmentVariable("HOME"); }

ScratchDir::ScratchDir() : dir_(processHome() + QStringLiteral("/scratch-XXXXXX")) {
    if (!dir_.isValid()) throw std::runtime_error("cannot create a scratch folder");
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write test file");
    file.write(bytes);
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

uid_t unprivilegedUid() {
    if (::geteuid() != 0) return ::geteuid();
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? nobody->pw_uid : 65534;
}

gid_t unprivilegedGid() {
    if (::geteuid() != 0) return ::getegid();
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? nobody->pw_gid : 65534;
}

int runUnprivileged(const std::function<int()>& body) {
    const uid_t uid = unprivilegedUid();
    const gid_t gid = unprivilegedGid();
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(255);
        ::_exit(body() & 0xff);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
