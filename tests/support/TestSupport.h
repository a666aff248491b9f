#pragma once

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <sys/types.h>

class QScreen;

namespace testsupport {

// Points HOME, every XDG folder and TMPDIR at a fresh temporary folder and
// returns it. Called before Qt starts, so no test or tool touches the user's
// real files, and what the process and its children leave in the temporary
// folder goes with it.
QString isolateProcessHome();

// Runs `body` in a child process in a fresh home (isolateProcessHome), and
// removes the home and all in it once the child has ended, whether it
// returned, crashed or was stopped by a signal (which goes on to the child):
// nothing the child or a worker of its writes late is left behind. Returns
// the child's status, or ends by the signal that ended it. Called first in
// main, before Qt starts.
int runInProcessHome(const std::function<int(const QString& home)>& body);

// A screen of the offscreen platform, in device pixels.
struct OffscreenScreen {
    QString name;
    QRect geometry;
};
// Gives the offscreen platform these screens, the first one primary, through
// a configuration file in `home`. Called before the QApplication exists;
// under another platform nothing changes.
void useOffscreenScreens(const QString& home, const QList<OffscreenScreen>& screens);

// Every test process has, beside the primary 800 × 800 screen, a short one of
// 800 × 400 for windows that must fit it; null under another platform.
inline const QString shortScreenName = QStringLiteral("short");
QScreen* shortScreen();

// The temporary home every test process runs in: HOME and the XDG folders
// point below it, so no test touches the user's real files.
QString processHome();

// A fresh folder for one test, removed afterwards.
class ScratchDir {
public:
    ScratchDir();
    QString path() const { return dir_.path(); }
    QString file(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

// Sets an environment variable (or removes it, for a null value) for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
        if (value.isNull()) qunsetenv(name);
        else qputenv(name, value);
    }
    ~ScopedEnv() {
        if (had_) qputenv(name_, old_);
        else qunsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    QByteArray old_;
    bool had_;
};

QByteArray readAll(const QString& path);
void writeAll(const QString& path, const QByteArray& bytes);

// Runs the Qt event loop until `done` holds or the time-out passes.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs `body` in a forked child without privileges: when this process is
// root, the child first becomes the user "nobody" (root may remove entries
// of read-only folders and change any file's mode, which hides what a user
// meets). The body's result (0..255) is the child's exit status; -1 when the
// child did not end normally. The child runs only `body`: no event loop, no log.
int runUnprivileged(const std::function<int()>& body);
// Who that child is.
uid_t unprivilegedUid();
gid_t unprivilegedGid();

}  // namespace testsupport
