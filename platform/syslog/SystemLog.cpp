#include "platform/syslog/SystemLog.h"

#include <mutex>
#include <string>
#include <syslog.h>

namespace platform::systemlog {
namespace {

void write(int priority, std::string_view message) {
    static std::once_flag opened;
    // openlog keeps the pointer, so the ident must outlive the process.
    std::call_once(opened, [] { openlog("ro.mirovance.korvalith.helper", LOG_PID, LOG_USER); });
    const std::string text(message);
    syslog(priority, "%s", text.c_str());
}

}  // namespace

void info(std::string_view message) { write(LOG_INFO, message); }
void error(std::string_view message) { write(LOG_ERR, message); }

}  // namespace platform::systemlog
