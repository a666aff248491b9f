#pragma once

#include "agent/foundation/LogUtils.h"

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace bootstrap_test {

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

// The log lines written since construction, as "INFO message" / "ERROR message".
class LogCapture {
public:
    LogCapture() : start_(currentSize()) {}

    QStringList lines() const {
        LogUtils::flush();
        QFile file(QString::fromStdString(LogUtils::logFilePath()));
        if (!file.open(QIODevice::ReadOnly)) return {};
        file.seek(start_);
        static const QRegularExpression prefix(QStringLiteral(R"(^\[[^\]]*\] \[(INFO|ERROR)\] )"));
        QStringList result;
        for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const auto match = prefix.match(line);
            result << (match.hasMatch() ? match.captured(1) + QLatin1Char(' ') + line.mid(match.capturedLength()) : line);
        }
        return result;
    }

private:
    static qint64 currentSize() {
        LogUtils::flush();
        return QFile(QString::fromStdString(LogUtils::logFilePath())).size();
    }
    qint64 start_;
};

}  // namespace bootstrap_test
