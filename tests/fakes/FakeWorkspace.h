#pragma once

#include "platform/workspace/Workspace.h"

#include <QHash>

// A workspace answering from its fields. Applications are listed by
// identifier; recycling moves nothing on disk, it records the paths and
// answers with `recycleAnswer` when one is set, else with each path under
// "/trash".
class FakeWorkspace final : public platform::Workspace {
public:
    QHash<QString, QStringList> applications;
    // Paths whose folder is read-only (false) or cannot be checked (nullopt);
    // every other path is writable.
    QHash<QString, std::optional<bool>> writable;
    std::optional<Recycled> recycleAnswer;
    QList<QStringList> recycled;

    QStringList applicationsWithIdentifier(const QString& identifier) override {
        return applications.value(identifier);
    }
    std::optional<bool> isInWritableLocation(const QString& path) override {
        return writable.contains(path) ? writable.value(path) : std::optional<bool>(true);
    }
    Recycled recycle(const QStringList& paths) override {
        recycled << paths;
        if (recycleAnswer) return *recycleAnswer;
        Recycled moved;
        for (const QString& path : paths) moved.newLocations << QStringLiteral("/trash") + path;
        return moved;
    }
};
