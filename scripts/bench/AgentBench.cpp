// The agent program from outside, on the display it is given (DISPLAY):
//   start: from starting the program to its signing socket accepting a
//          connection (listening) and to its log's ready line (ready), each
//          start in a fresh home; medians;
//   idle:  the memory of the agent idle after its start-up, against a bare
//          Qt application with a tray icon: its resident set, its
//          proportional share (PSS) and its private memory, the pages it
//          wrote itself (Private_Dirty: heap, stacks, libraries' data). The
//          private figure is what it costs a desktop whatever else runs;
//          PSS and the unique set count a library's clean pages as its own
//          whenever no other program maps that library at the moment.
//   korvalith-agent-bench <agent> <bare-tray> [runs] [idle-seconds]
// prints "start <listening ms> <ready ms>", "idle <agent KiB> <bare KiB>" (resident),
// "private <agent KiB> <bare KiB>" (Private_Dirty), "proportional <agent KiB> <bare KiB>" (PSS)
// and each run's figures.
#include "scripts/bench/BenchSupport.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <fstream>
#include <string>

namespace {

long residentKiB(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct Memory {
    long resident = -1;
    long proportional = -1;  // PSS
    long own = -1;           // Private_Dirty
};

// From /proc/PID/smaps_rollup, one pass.
Memory memoryOf(qint64 pid) {
    Memory memory;
    memory.resident = residentKiB(pid);
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    long privateDirty = -1;
    const auto field = [&](const char* key, long& into) {
        if (line.rfind(key, 0) == 0) into = std::stol(line.substr(std::strlen(key)));
    };
    while (std::getline(rollup, line)) {
        field("Pss:", memory.proportional);
        field("Private_Dirty:", privateDirty);
    }
    memory.own = privateDirty;
    return memory;
}

bool accepts(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A fresh home as the agent finds it at the first start after an install:
// its token driver registered, the welcome window already seen.
QProcessEnvironment freshHome(const QString& home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QStringList folders{QStringLiteral("config"), QStringLiteral("data"), QStringLiteral("state"),
                              QStringLiteral("cache"), QStringLiteral("runtime")};
    for (const QString& folder : folders) QDir().mkpath(home + QLatin1Char('/') + folder);
    QFile::setPermissions(home + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("KORVALITH_AGENT"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QDir().mkpath(home + QStringLiteral("/config/pkcs11/modules"));
    QFile module(home + QStringLiteral("/config/pkcs11/modules/ro.mirovance.korvalith.tokenextension.module"));
    if (module.open(QIODevice::WriteOnly)) module.write("module: libkorvalith-pkcs11.so\n");
    QDir().mkpath(home + QStringLiteral("/config/ro.mirovance"));
    QFile preferences(home + QStringLiteral("/config/ro.mirovance/korvalith.conf"));
    if (preferences.open(QIODevice::WriteOnly)) preferences.write("[General]\nKorvalithSuppressWelcome=true\n");
    return environment;
}

void stop(QProcess& process) {
    process.terminate();
    if (!process.waitForFinished(10000)) process.kill();
    process.waitForFinished(10000);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: korvalith-agent-bench <agent> <bare-tray> [runs] [idle-seconds]\n");
        return 64;
    }
    const QString agent = QString::fromLocal8Bit(argv[1]);
    const QString bare = QString::fromLocal8Bit(argv[2]);
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
    const int idleSeconds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;

    std::vector<double> listening;
    std::vector<double> ready;
    Memory agentIdle;
    for (int run = 0; run < runs; ++run) {
        QTemporaryDir home;
        QProcess process;
        process.setProcessEnvironment(freshHome(home.path()));
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        const QString socket = home.path() + QStringLiteral("/runtime/ro.mirovance.korvalith.helper.xpc");
        const QString log = home.path() + QStringLiteral("/state/Korvalith/helper.log");
        const qint64 started = bench::nowNs();
        process.start(agent, {});
        qint64 listeningAt = 0;
        qint64 readyAt = 0;
        while ((!listeningAt || !readyAt) && process.state() != QProcess::NotRunning) {
            if (!listeningAt && accepts(socket)) listeningAt = bench::nowNs();
            if (!readyAt) {
                QFile file(log);
                if (file.open(QIODevice::ReadOnly) && file.readAll().contains("KorvalithHelper gata")) readyAt = bench::nowNs();
            }
            QThread::usleep(500);
        }
        if (!listeningAt || !readyAt) {
            std::fprintf(stderr, "the agent ended before it was ready\n");
            return 1;
        }
        listening.push_back(double(listeningAt - started) / 1e6);
        ready.push_back(double(readyAt - started) / 1e6);
        if (run == runs - 1) {
            QThread::sleep(idleSeconds);
            agentIdle = memoryOf(process.processId());
        }
        stop(process);
    }

    QProcess yardstick;
    yardstick.start(bare, {});
    if (!yardstick.waitForReadyRead(30000)) return 1;
    QThread::sleep(idleSeconds);
    const Memory bareIdle = memoryOf(yardstick.processId());
    stop(yardstick);

    std::printf("start %.1f %.1f\n", bench::median(listening), bench::median(ready));
    std::printf("idle %ld %ld\n", agentIdle.resident, bareIdle.resident);
    std::printf("private %ld %ld\n", agentIdle.own, bareIdle.own);
    std::printf("proportional %ld %ld\n", agentIdle.proportional, bareIdle.proportional);
    for (int run = 0; run < runs; ++run)
        std::printf("run %d: listening %.1f ms, ready %.1f ms\n", run + 1, listening[std::size_t(run)], ready[std::size_t(run)]);
    return 0;
}
