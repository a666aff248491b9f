#pragma once

#include <string_view>

// The system log: syslog(3) under the ident "ro.mirovance.korvalith.helper".
namespace platform::systemlog {

void info(std::string_view message);
void error(std::string_view message);

}  // namespace platform::systemlog
