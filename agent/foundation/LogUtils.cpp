#include "agent/foundation/LogUtils.h"

#include "agent/foundation/LogFile.h"
#include "platform/paths/Paths.h"
#include "platform/syslog/SystemLog.h"

#include <QDir>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <sys/time.h>
#include <thread>
#include <utility>

namespace {

// The current local time as "yyyy-MM-dd HH:mm:ss.SSS".
std::string timeStamp() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(now.tv_usec / 1000));
    return stamp;
}

// "] [LEVEL] message\n": what follows the time stamp.
std::string lineAfterStamp(const QString& level, const QString& message) {
    std::string rest;
    rest.reserve(12 + size_t(message.size()));
    rest += "] [";
    rest += level.toStdString();
    rest += "] ";
    rest += LogUtils::escapedMessage(message).toStdString();
    rest += '\n';
    return rest;
}

std::string stamped(const std::string& rest) { return '[' + timeStamp() + rest; }

// A plain worker thread with a queue: the bootstrap start mode has no Qt event
// loop, and lines must keep their order within the process.
class LogQueue {
public:
    static LogQueue& shared() {
        // Never destroyed: lines may still be logged while statics go away.
        static LogQueue* queue = [] {
            auto* created = new LogQueue;
            std::atexit([] { LogQueue::shared().shutdown(); });
            return created;
        }();
        return *queue;
    }

    // `rest` is the line after its time stamp. The stamp is taken under the
    // queue's lock, so lines from several threads go in in the order of their times.
    void push(const std::string& rest) {
        std::lock_guard lock(mutex_);
        std::string line = stamped(rest);
        if (stopped_) {
            LogFile::append(path(), line);  // after the exit flush: write in place
            return;
        }
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        // Lines come faster than the disk takes them: the newest are dropped
        // (the system log still has them) and the file says how many.
        if (queuedBytes_ + line.size() > LogUtils::maxQueuedBytes) {
            ++dropped_;
            return;
        }
        queuedBytes_ += line.size();
        lines_.push_back(std::move(line));
        ++queued_;
        wake_.notify_all();
    }

    std::size_t queuedBytes() {
        std::lock_guard lock(mutex_);
        return queuedBytes_;
    }

    void flush() {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = queued_;
        done_.wait(lock, [&] { return written_ >= target || !worker_.joinable(); });
    }

    void shutdown() {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            wake_.notify_all();
        }
        if (worker_.joinable()) worker_.join();
    }

    const std::string& path() {
        std::call_once(pathOnce_, [this] {
            const QString folder = platform::paths::logs() + QStringLiteral("/Korvalith");
            QDir().mkpath(folder);  // a failure only means lines are lost
            path_ = (folder + QStringLiteral("/helper.log")).toStdString();
        });
        return path_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !lines_.empty() || stopped_; });
            while (!lines_.empty()) {
                std::string line = std::move(lines_.front());
                lines_.pop_front();
                queuedBytes_ -= line.size();
                lock.unlock();
                LogFile::append(path(), line);
                lock.lock();
                ++written_;
                done_.notify_all();
                if (lines_.empty() && dropped_ > 0) {
                    // Stamped before any line queued after it.
                    const std::string notice = stamped(
                        lineAfterStamp(QStringLiteral("ERROR"), QStringLiteral("Jurnal: %1 linii pierdute — coada era plină")
                                                                    .arg(std::exchange(dropped_, 0))));
                    lock.unlock();
                    LogFile::append(path(), notice);
                    lock.lock();
                }
            }
            if (stopped_) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::string> lines_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t queued_ = 0;
    std::uint64_t written_ = 0;
    bool stopped_ = false;
    std::thread worker_;
    std::once_flag pathOnce_;
    std::string path_;
};

}  // namespace

void LogUtils::Logger::info(const QString& message) const { platform::systemlog::info(message.toStdString()); }

void LogUtils::Logger::error(const QString& message) const { platform::systemlog::error(message.toStdString()); }

QString LogUtils::escapedMessage(const QString& message) {
    const auto needsEscape = [](char16_t c) {
        return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
    };
    if (std::none_of(message.begin(), message.end(), [&](QChar c) { return needsEscape(c.unicode()); })) return message;
    QString escaped;
    escaped.reserve(message.size() + 8);
    for (const QChar c : message) {
        const char16_t code = c.unicode();
        if (!needsEscape(code)) escaped += c;
        else if (code == u'\n') escaped += QLatin1String("\\n");
        else if (code == u'\r') escaped += QLatin1String("\\r");
        else if (code == u'\t') escaped += QLatin1String("\\t");
        else if (code < 0x100) escaped += QStringLiteral("\\x%1").arg(int(code), 2, 16, QLatin1Char('0'));
        else escaped += QStringLiteral("\\u%1").arg(int(code), 4, 16, QLatin1Char('0'));
    }
    return escaped;
}

std::string LogUtils::formatLine(const QString& level, const QString& message) {
    return stamped(lineAfterStamp(level, message));
}

void LogUtils::appendToFile(const QString& level, const QString& message) {
    LogQueue::shared().push(lineAfterStamp(level, message));
}

const LogUtils::Logger& LogUtils::logger() {
    static const Logger shared;
    return shared;
}

void LogUtils::info(const QString& message) {
    appendToFile(QStringLiteral("INFO"), message);
    logger().info(message);
}

void LogUtils::error(const QString& message) {
    appendToFile(QStringLiteral("ERROR"), message);
    logger().error(message);
}

std::string LogUtils::logFilePath() { return LogQueue::shared().path(); }

void LogUtils::flush() { LogQueue::shared().flush(); }

std::size_t LogUtils::queuedBytes() { return LogQueue::shared().queuedBytes(); }
