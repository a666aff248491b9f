#pragma once

#include <QString>

namespace platform::files {

// What removing a tree did.
struct TreeRemoval {
    bool existed = false;  // something was at the path
    QString failure;       // the first entry that stayed and why; empty when all went
};

// Removes `path` and, when it is a folder, everything below it. A symbolic
// link is removed itself, never followed, and no permission is changed
// anywhere: what the user may not remove stays where it is. Goes on past
// such an entry, so the rest still goes.
TreeRemoval removeTree(const QString& path);

}  // namespace platform::files
