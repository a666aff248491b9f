#pragma once

#include <QFile>
#include <QString>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// A FIFO at `path` that nobody feeds. Whoever opens it the blocking way, to
// read or to write, would wait for good; after `patience` this opens the other
// end so such a caller goes on (and a test can fail instead of hanging), and
// sprung() tells that it had to.
class FifoTrap {
public:
    explicit FifoTrap(const QString& path, std::chrono::milliseconds patience = std::chrono::seconds(5))
        : path_(QFile::encodeName(path)) {
        made_ = ::mkfifo(path_.constData(), 0600) == 0;
        if (made_) watcher_ = std::thread([this, patience] { watch(patience); });
    }
    ~FifoTrap() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (watcher_.joinable()) watcher_.join();
        if (readEnd_ >= 0) ::close(readEnd_);
    }
    FifoTrap(const FifoTrap&) = delete;
    FifoTrap& operator=(const FifoTrap&) = delete;

    bool made() const { return made_; }
    // Someone had opened it and waited for the other end.
    bool sprung() const {
        // A writer got through: it wrote, or it came and went (hang-up).
        pollfd end{readEnd_.load(), POLLIN, 0};
        if (end.fd >= 0 && ::poll(&end, 1, 0) > 0 && (end.revents & (POLLIN | POLLHUP))) sprung_ = true;
        return sprung_;
    }

private:
    void watch(std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, patience, [&] { return stopped_; })) return;
        // Succeeds only while a reader holds the FIFO open.
        const int writeEnd = ::open(path_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writeEnd >= 0) {
            sprung_ = true;
            ::close(writeEnd);  // the reader sees the end of the stream
        }
        // Lets a waiting writer through; what it writes tells.
        readEnd_ = ::open(path_.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }

    QByteArray path_;
    bool made_ = false;
    mutable std::atomic<bool> sprung_{false};
    std::atomic<int> readEnd_{-1};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread watcher_;
};
