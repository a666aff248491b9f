#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The agent's folders computed without Qt, so the token module finds exactly
// what the agent writes. Each rule gives the same answer as the agent's
// platform::paths for the same environment.
namespace sharedpaths {

// Looks up one environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The process environment. secure_getenv: a module loaded into a setuid
// program does not take its paths from the caller's environment.
Environment processEnvironment();

// "/a//b/./c/../" -> "/a/b"; ".." above the root is kept, as Qt keeps it.
std::string cleanPath(std::string_view path);

// $XDG_DATA_HOME when absolute, else $HOME/.local/share.
std::string applicationSupport(const Environment& environment);
// $XDG_RUNTIME_DIR when absolute. Without it, a folder of the user's own in
// the system temporary folder ($TMPDIR or /tmp, links resolved), named after
// the user id: "korvalith-<uid>". There anyone may create that name first, so
// it is taken only as a real folder (no link) owned by this user that nobody
// else may enter; `create` makes it (0700) when it is missing. Empty when it
// cannot be had, with the reason in `refusal` when given.
std::string temporary(const Environment& environment, bool create = false, std::string* refusal = nullptr);

}  // namespace sharedpaths
