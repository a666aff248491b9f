/*
 * Computes the agent's data folder and temporary folder from an environment lookup that can be
 * swapped out. The data folder is found from the text alone: cleanPath normalises paths, home()
 * falls back to "/", and xdgFolder takes an absolute variable or a default below HOME. temporary()
 * prefers XDG_RUNTIME_DIR. Without it, it resolves TMPDIR or /tmp through realpath, names a
 * "korvalith-<uid>" folder there, can create it, and accepts it only after lstat shows a real
 * folder that belongs to this user and is closed to everyone else.
 */
#include "shared/SharedPaths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sharedpaths {
namespace {

// An unset variable and an empty one both give "", so callers treat them the same way.
std::string nonEmpty(const Environment& environment, const char* name) {
    auto value = environment(name);
    return value ? *value : std::string();
}

std::string home(const Environment& environment) {
    const std::string value = nonEmpty(environment, "HOME");
    // With HOME unset or empty, ".local/share" becomes "/.local/share".
    return cleanPath(value.empty() ? std::string("/") : value);
}

std::string xdgFolder(const Environment& environment, const char* name, const char* belowHome) {
    // XDG: a relative value is invalid and ignored.
    const std::string value = nonEmpty(environment, name);
    // A relative value such as "data" is ignored in favour of the default below HOME.
    if (!value.empty() && value.front() == '/') return cleanPath(value);
    return cleanPath(home(environment) + "/" + belowHome);
}

}  // namespace

Environment processEnvironment() {
    return [](const char* name) -> std::optional<std::string> {
        // In secure-execution mode secure_getenv returns null, so every variable looks unset.
        const char* value = ::secure_getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

std::string cleanPath(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    // The <= also handles the last segment: "a/b" gives "a" and then "b". A trailing slash leaves
    // an empty last segment, which is skipped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == ".") {
            // nothing
        } else if (segment == ".." && !segments.empty() && segments.back() != "..") {
            segments.pop_back();
        } else {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += '/';
        out += segments[i];
    }
    // A relative path that cancels out, such as "a/..", gives ".". An absolute path always yields
    // at least "/".
    if (out.empty()) out = ".";
    return out;
}

std::string applicationSupport(const Environment& environment) {
    return xdgFolder(environment, "XDG_DATA_HOME", ".local/share");
}

std::string temporary(const Environment& environment, bool create, std::string* refusal) {
    const std::string runtime = nonEmpty(environment, "XDG_RUNTIME_DIR");
    // The runtime folder is returned without any of the checks below, and create has no effect
    // here.
    if (!runtime.empty() && runtime.front() == '/') return cleanPath(runtime);
    const auto refuse = [&](const std::string& why) {
        if (refusal) *refusal = why;
        return std::string();
    };
    // What Qt's temporary path gives: $TMPDIR or /tmp, with links resolved.
    std::string fallback = nonEmpty(environment, "TMPDIR");
    if (fallback.empty()) fallback = "/tmp";
    char resolved[PATH_MAX];
    // realpath needs the fallback to exist, and it resolves links, so the folder name is built on
    // the real location.
    if (!::realpath(cleanPath(fallback).c_str(), resolved))
        return refuse("no temporary folder " + fallback + ": " + std::strerror(errno));
    const uid_t user = ::geteuid();
    const std::string folder = cleanPath(std::string(resolved) + "/korvalith-" + std::to_string(user));
    // EEXIST is accepted because the lstat checks below vet an existing entry. mkdir does not
    // follow a link already at the name, so such a link fails here with EEXIST and is then caught
    // by lstat.
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return refuse("cannot create " + folder + ": " + std::strerror(errno));
    // lstat: a link planted under the name would lead elsewhere.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return refuse("no folder " + folder + ": " + std::strerror(errno));
    // On lstat a link is not a directory, so a link at the name is refused here.
    if (!S_ISDIR(info.st_mode)) return refuse(folder + " is not a folder");
    if (info.st_uid != user)
        return refuse(folder + " belongs to uid " + std::to_string(info.st_uid) + ", not to uid " + std::to_string(user));
    // Any group or other permission bit refuses the folder. A umask can only narrow the 0700 given
    // to mkdir.
    if ((info.st_mode & 077) != 0) return refuse(folder + " is open to other users");
    return folder;
}

}  // namespace sharedpaths
