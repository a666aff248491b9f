#pragma once

#include "agent/foundation/LogUtils.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

// What the log file gained since this was made.
class LogCapture {
public:
    LogCapture() : start_(current().size()) {}

    // The new text as written, time stamps and all.
    QString text() const { return QString::fromUtf8(current().mid(start_)); }

    // The new lines as "LEVEL message", without the time stamp.
    QStringList lines() const {
        static const QRegularExpression prefix(QStringLiteral(R"(^\[[^\]]*\] \[([A-Z]+)\] )"));
        QStringList result;
        for (const QString& line : text().split(u'\n', Qt::SkipEmptyParts)) {
            const auto match = prefix.match(line);
            result << (match.hasMatch() ? match.captured(1) + u' ' + line.mid(match.capturedLength()) : line);
        }
        return result;
    }

    int count(const QString& line) const { return static_cast<int>(lines().count(line)); }

private:
    static QByteArray current() {
        LogUtils::flush();
        QFile file(QString::fromStdString(LogUtils::logFilePath()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    qsizetype start_;
};
