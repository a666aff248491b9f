/*
 * Records the log file's byte size when constructed, then re-reads the file after flushing and
 * keeps only what was appended since. The new text is split into non-empty lines, and each line's
 * bracketed time stamp is removed while its level stays as a bare word.
 */
#pragma once

#include "agent/foundation/LogUtils.h"
#include "tests/publication/QtPrinters.h"
#include "tests/support/TestSupport.h"

#include <QRegularExpression>
#include <QStringList>

// The log lines written since it was made, as "LEVEL message" without the
// time stamp.
class LogCapture {
public:
    LogCapture() : start_(current().size()) {}

    QStringList lines() const {
        const QString text = QString::fromUtf8(current().mid(start_));
        QStringList result;
        // Turns "[stamp] [INFO] text" into "INFO text"; a line without that prefix is kept
        // unchanged.
        static const QRegularExpression prefix(QStringLiteral("^\\[[^\\]]*\\] \\[([A-Z]+)\\] "));
        for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
            QString cleaned = line;
            cleaned.replace(prefix, QStringLiteral("\\1 "));
            result << cleaned;
        }
        return result;
    }

    int count(const QString& line) const { return static_cast<int>(lines().count(line)); }

private:
    static QByteArray current() {
        LogUtils::flush();
        return testsupport::readAll(QString::fromStdString(LogUtils::logFilePath()));
    }

    qsizetype start_;
};
