#pragma once

#include <QString>
#include <optional>

// The operating system's identification (os-release(5)): KEY=value lines,
// values optionally in single or double quotes.
namespace platform::osrelease {

inline const QString systemPath = QStringLiteral("/etc/os-release");

// The value of `key`; nullopt when the file cannot be read or has no such key.
std::optional<QString> value(const QString& key, const QString& path = systemPath);

}  // namespace platform::osrelease
