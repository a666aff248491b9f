#include "platform/process/CommandRunner.h"

#include <QProcess>

namespace platform {
namespace {

class ProcessCommandRunner final : public CommandRunner {
public:
    CommandResult run(const QString& program, const QStringList& arguments,
                      std::chrono::milliseconds timeout) override {
        CommandResult result;
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start();
        if (!process.waitForStarted()) {
            result.state = CommandResult::State::failedToStart;
            result.errorString = program + QStringLiteral(": ") + process.errorString();
            return result;
        }
        if (!process.waitForFinished(int(timeout.count()))) {
            process.kill();
            process.waitForFinished();
            result.state = CommandResult::State::timedOut;
            result.errorString = program + QStringLiteral(" ") + arguments.join(QLatin1Char(' ')) +
                                 QStringLiteral(": no answer within %1 ms").arg(timeout.count());
            result.standardOutput = process.readAllStandardOutput();
            result.standardError = process.readAllStandardError();
            return result;
        }
        result.standardOutput = process.readAllStandardOutput();
        result.standardError = process.readAllStandardError();
        if (process.exitStatus() == QProcess::CrashExit) {
            result.state = CommandResult::State::crashed;
            result.errorString = program + QStringLiteral(": ") + process.errorString();
            return result;
        }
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
        if (process.startDetached()) return true;
        if (errorString) {
            const QString reason = process.errorString();
            *errorString = program + QStringLiteral(": ") +
                           (reason.isEmpty() ? QStringLiteral("cannot be started") : reason);
        }
        return false;
    }
};

}  // namespace

CommandRunner& CommandRunner::system() {
    static ProcessCommandRunner runner;
    return runner;
}

}  // namespace platform
