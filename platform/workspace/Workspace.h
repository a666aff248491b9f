#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace platform {

// The desktop's side of installed applications: finding another program by
// its identifier and putting it in the Trash. An application is its desktop
// entry "<identifier>.desktop" in the XDG application folders.
class Workspace {
public:
    // What a move to the Trash did.
    struct Recycled {
        QStringList newLocations;  // where the moved paths are now, in the order given
        QString error;             // the first failure's text; empty when every path moved
    };

    virtual ~Workspace() = default;

    // The desktop entries of the application with this identifier, in lookup
    // order: $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS/applications.
    virtual QStringList applicationsWithIdentifier(const QString& identifier) = 0;
    // Whether this user may change the folder that holds `path`: false on a
    // read-only file system or without write permission; nullopt when that
    // cannot be told.
    virtual std::optional<bool> isInWritableLocation(const QString& path) = 0;
    // Moves each path to the user's Trash, going on past a failure.
    virtual Recycled recycle(const QStringList& paths) = 0;

    static Workspace& system();
};

// The XDG application folders in lookup order, each once.
QStringList applicationFolders();

}  // namespace platform
