/*
 * Runs external programs with QProcess for CommandRunner::system(). runUnlessStopped() starts a
 * program with empty input and waits in slices, so that a requested stop or the deadline can end
 * it. A program still running at that point is killed and reported as timedOut or stopped,
 * together with whatever it wrote. run() is the same with a default stop token. The base
 * runUnlessStopped() checks the stop only once before delegating to run(), and startDetached()
 * discards all output.
 */
#include "platform/process/CommandRunner.h"

#include <QProcess>
#include <algorithm>

namespace platform {
namespace {

// The result for a run declined because a stop was already requested. exitCode stays -1 and both
// output buffers stay empty.
CommandResult stoppedBeforeStart(const QString& program) {
    CommandResult result;
    result.state = CommandResult::State::stopped;
    result.errorString = program + QStringLiteral(": not started, stopping");
    return result;
}

// How often a waiting run looks whether it should stop.
constexpr std::chrono::milliseconds stopPoll{50};

class ProcessCommandRunner final : public CommandRunner {
public:
    CommandResult run(const QString& program, const QStringList& arguments,
                      std::chrono::milliseconds timeout) override {
        return runUnlessStopped(program, arguments, timeout, {});
    }

    CommandResult runUnlessStopped(const QString& program, const QStringList& arguments,
                                   std::chrono::milliseconds timeout, std::stop_token stop) override {
        CommandResult result;
        if (stop.stop_requested()) return stoppedBeforeStart(program);
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        // Standard input is the null device, so a program that reads input gets end-of-file
        // instead of waiting.
        process.setStandardInputFile(QProcess::nullDevice());
        process.start();
        // A missing or non-executable program ends here with failedToStart and QProcess's error
        // text.
        if (!process.waitForStarted()) {
            result.state = CommandResult::State::failedToStart;
            result.errorString = program + QStringLiteral(": ") + process.errorString();
            return result;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        bool finished = false;
        bool stopped = false;
        for (;;) {
            // With a stop possible, the wait is cut into slices of at most stopPoll. For example,
            // a 2000 ms time-out gives about 40 waits of 50 ms, with the stop checked after each.
            // A default token gives one 2000 ms wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A zero or negative time-out never waits, so a program still running is then killed
            // as timedOut.
            if (left <= std::chrono::milliseconds::zero()) break;
            // Without a way to stop, one wait to the end.
            const auto slice = stop.stop_possible() ? std::min(left, stopPoll) : left;
            if (process.waitForFinished(int(slice.count()))) {
                finished = true;
                break;
            }
            // waitForFinished() can return false for a process that has already ended. Checking
            // the state keeps that case from being taken as a time-out.
            if (process.state() == QProcess::NotRunning) break;
            if (stop.stop_requested()) {
                stopped = true;
                break;
            }
        }
        // Only a process still running is killed. One that ended without waitForFinished()
        // reporting it falls through to the reading below.
        if (!finished && process.state() != QProcess::NotRunning) {
            process.kill();
            // Waiting after kill() lets the process end, so its remaining output can still be
            // read.
            process.waitForFinished();
            result.state = stopped ? CommandResult::State::stopped : CommandResult::State::timedOut;
            // The arguments are joined into the message, so the log shows which call hung, e.g.
            // "prog a b: no answer within 5000 ms".
            result.errorString = program + QStringLiteral(" ") + arguments.join(QLatin1Char(' ')) +
                                 (stopped ? QStringLiteral(": stopped") :
                                            QStringLiteral(": no answer within %1 ms").arg(timeout.count()));
            result.standardOutput = process.readAllStandardOutput();
            result.standardError = process.readAllStandardError();
            return result;
        }
        result.standardOutput = process.readAllStandardOutput();
        result.standardError = process.readAllStandardError();
        // A crash gives QProcess's error text and leaves exitCode at -1, but keeps the output read
        // just above.
        if (process.exitStatus() == QProcess::CrashExit) {
            result.state = CommandResult::State::crashed;
            result.errorString = program + QStringLiteral(": ") + process.errorString();
            return result;
        }
        // A nonzero exit status still counts as finished. Callers read exitCode to tell success
        // from failure.
        result.state = CommandResult::State::finished;
        result.exitCode = process.exitCode();
        return result;
    }

    bool startDetached(const QString& program, const QStringList& arguments, QString* errorString) override {
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        // The detached process outlives this QProcess object, and nothing it writes is kept.
        if (process.startDetached()) return true;
        // An empty error text from QProcess becomes "cannot be started".
        if (errorString) {
            const QString reason = process.errorString();
            *errorString = program + QStringLiteral(": ") +
                           (reason.isEmpty() ? QStringLiteral("cannot be started") : reason);
        }
        return false;
    }
};

}  // namespace

// Checks the stop once, before starting. After that, the run goes to completion or time-out
// whatever is requested later.
CommandResult CommandRunner::runUnlessStopped(const QString& program, const QStringList& arguments,
                                              std::chrono::milliseconds timeout, std::stop_token stop) {
    if (stop.stop_requested()) return stoppedBeforeStart(program);
    return run(program, arguments, timeout);
}

CommandRunner& CommandRunner::system() {
    // One runner for the whole process, made on first use.
    static ProcessCommandRunner runner;
    return runner;
}

}  // namespace platform
