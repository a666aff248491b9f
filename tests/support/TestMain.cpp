// Test entry: isolates the process in a temporary home before Qt starts, then
// runs GoogleTest inside a QApplication (offscreen) so event loops and
// coroutines work in every test.
#include <QApplication>
#include <QDir>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string makeHome() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvalith-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void isolate(const std::string& home) {
    const auto sub = [&](const char* name) {
        const std::string path = home + "/" + name;
        ::mkdir(path.c_str(), 0700);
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
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("LANGUAGE", "", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string home = makeHome();
    isolate(home);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QDir(QString::fromStdString(home)).removeRecursively();
    return result;
}
