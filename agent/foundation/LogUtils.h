#pragma once

#include <QString>
#include <cstddef>
#include <string>

// The agent's only log, in both start modes. Each line goes to
// $XDG_STATE_HOME/Korvalith/helper.log (written by a worker thread, so callers
// never wait for the disk) and, as the bare message, to the system log.
class LogUtils {
public:
    // The system-log side: the message alone, without time stamp or level.
    struct Logger {
        void info(const QString& message) const;
        void error(const QString& message) const;
    };

    static void info(const QString& message);
    static void error(const QString& message);

    // Formats the line now, on the calling thread, and queues its append; the
    // time stamp is taken as it joins the queue, so the file is in time order.
    static void appendToFile(const QString& level, const QString& message);
    static const Logger& logger();

    // "[yyyy-MM-dd HH:mm:ss.SSS] [LEVEL] message\n" for the current local time,
    // one line whatever the message holds (see escapedMessage).
    static std::string formatLine(const QString& level, const QString& message);
    // The message with line breaks and other control characters written as
    // escapes (\n, \r, \t, \xHH, \uHHHH): text from outside cannot end a
    // line and make the next look like an entry of its own.
    static QString escapedMessage(const QString& message);
    // The log file; fixed for the process on first use.
    static std::string logFilePath();
    // Blocks until every line queued so far is in the file. Also runs at exit.
    static void flush();

    // Lines waiting for the file are kept up to this many bytes; more are
    // dropped from the file (not from the system log), and a line says so.
    static constexpr std::size_t maxQueuedBytes = 1024 * 1024;
    static std::size_t queuedBytes();

    LogUtils() = delete;
};
