#pragma once

#include "platform/requester/RequesterLookup.h"

#include <QHash>
#include <QList>
#include <QStringList>

namespace platform::requester {

// Finds the desktop entry (Type=Application, not Hidden) whose Exec or
// TryExec program is the process's executable (/proc/PID/exe), else one whose
// program has the process's name (/proc/PID/comm, or the executable's name).
// The entry gives the name (localised) and the icon; without an entry the
// process name is the name. Entries are read once and again only when an
// application folder changes.
class DesktopEntryRequesterLookup final : public RequesterLookup {
public:
    struct Options {
        QString procRoot = QStringLiteral("/proc");
        // Searched in order, the first entry of a desktop file ID wins. Empty:
        // the XDG application folders ($XDG_DATA_HOME, then $XDG_DATA_DIRS).
        QStringList applicationFolders;
        pid_t ownPid = 0;  // 0: this process
    };

    DesktopEntryRequesterLookup();
    explicit DesktopEntryRequesterLookup(Options options);

    std::optional<Requester> requester(pid_t pid, const QString& language) override;

    struct Entry {
        QString id;                  // desktop file ID
        QStringList programPaths;    // Exec's and TryExec's programs, resolved, canonical
        QStringList programNames;    // their file names
        QHash<QString, QString> names;  // locale ("" for the plain Name) -> name
        QString icon;
        bool noDisplay = false;
    };

private:
    const QList<Entry>& entries();

    Options options_;
    QStringList indexedFolders_;
    QList<QPair<QString, QString>> stamps_;
    QList<Entry> entries_;
};

}  // namespace platform::requester
