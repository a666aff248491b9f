#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The rotating log file: helper.log with the copies .1 (newest) to .3 (oldest).
namespace LogFile {

inline constexpr std::uint64_t rotationSize = 1'000'000;

// Appends one line (already formatted, with its line feed). A file of
// `rotationSize` bytes or more is first rotated, so the line starts a new file.
// Two processes append to the same file: the line goes out in O_APPEND writes,
// and the rotation and append run under a lock on the folder, so no line is
// torn or lost between them. The whole line is written or none of it (a full
// disk leaves no half line for the next one to join); false when it was not.
bool append(const std::string& path, std::string_view line);

}  // namespace LogFile
