#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <stop_token>

namespace platform {

// The outcome of one waited program run.
struct CommandResult {
    enum class State {
        finished,       // exited on its own; exitCode holds its status
        failedToStart,  // never ran (missing program, no permission)
        timedOut,       // still running at the time-out; it was killed
        crashed,        // ended by a signal
        stopped,        // still running when the caller asked to stop; it was killed
    };
    State state = State::failedToStart;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    QString errorString;  // why it did not finish, for the log

    bool finished() const { return state == State::finished; }
};

// Runs other programs with an explicit argument list, never through a shell,
// so no argument can change what runs.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Runs and waits at most `timeout`; standard output and error are read into
    // two separate buffers. A run past the time-out is killed.
    virtual CommandResult run(const QString& program, const QStringList& arguments,
                              std::chrono::milliseconds timeout) = 0;
    // The same, and also ended at once when `stop` is requested, from any
    // thread. Only for programs that change nothing: killing one halfway
    // through a write would leave its file half written. This one only
    // declines to start once a stop is requested.
    virtual CommandResult runUnlessStopped(const QString& program, const QStringList& arguments,
                                           std::chrono::milliseconds timeout, std::stop_token stop);
    // Starts and does not wait; its output goes nowhere. False when it could
    // not be started, with the reason in `errorString`.
    virtual bool startDetached(const QString& program, const QStringList& arguments, QString* errorString) = 0;

    // QProcess: the program is looked up in PATH unless its path is absolute.
    static CommandRunner& system();
};

}  // namespace platform
