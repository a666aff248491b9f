/*
 * Starts a separate headless Chromium for each address given to the openUrl slot, once
 * becomeDefaultBrowser has registered the object as the "http" handler. Each launch gets its own
 * profile and log file in a temporary folder under HOME, numbered in launch order. The process id
 * of each browser that started goes into groups_. On destruction the "http" handler is removed
 * first, then killAll kills each whole group and waits for and drops every QProcess. log() reads
 * the numbered log files back in launch order.
 */
#include "tests/browser/HeadlessChromium.h"

#include <QDesktopServices>
#include <QFile>
#include <QStandardPaths>
#include <csignal>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

// QTemporaryDir replaces the XXXXXX with a unique suffix, so browsers from separate test processes
// never share a folder.
HeadlessChromium::HeadlessChromium() : scratch_(qEnvironmentVariable("HOME") + QStringLiteral("/chromium-XXXXXX")) {}

HeadlessChromium::~HeadlessChromium() {
    if (handling_) QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    killAll();
}

QString HeadlessChromium::program() { return QStandardPaths::findExecutable(QStringLiteral("chromium")); }

void HeadlessChromium::becomeDefaultBrowser() {
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
    handling_ = true;
}

void HeadlessChromium::openUrl(const QUrl& url) {
    // The count before this launch is added numbers its profile and log, so the first browser uses
    // profile-0 and log-0.txt, which are the names log() reads back.
    const int index = static_cast<int>(processes_.size());
    auto process = std::make_unique<QProcess>();
    process->setProgram(program());
    process->setArguments({
        QStringLiteral("--headless"),
        QStringLiteral("--no-sandbox"),
        QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-quic"),
        QStringLiteral("--no-first-run"),
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-sync"),
        QStringLiteral("--user-data-dir=") + scratch_.filePath(QStringLiteral("profile-%1").arg(index)),
        url.toString(QUrl::FullyEncoded),
    });
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(scratch_.filePath(QStringLiteral("log-%1.txt").arg(index)));
    // Its own process group, so that the renderers and helpers it starts end
    // with it; and it dies with the test process, even one that crashed.
    process->setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    process->start();
    // Only a browser that started has a group to kill; one that failed to start still counts as a
    // launch.
    if (process->waitForStarted()) groups_.push_back(process->processId());
    processes_.push_back(std::move(process));
}

QByteArray HeadlessChromium::log() const {
    QByteArray all;
    for (size_t index = 0; index < processes_.size(); ++index) {
        QFile file(scratch_.filePath(QStringLiteral("log-%1.txt").arg(index)));
        if (file.open(QIODevice::ReadOnly)) all += file.readAll();
    }
    return all;
}

void HeadlessChromium::killAll() {
    // The whole group: helpers may outlive the browser's main process.
    for (const qint64 group : groups_) ::kill(static_cast<pid_t>(-group), SIGKILL);
    // Each process gets up to ten seconds to be reaped after the kill.
    for (const auto& process : processes_) process->waitForFinished(10000);
    groups_.clear();
    processes_.clear();
}
