#pragma once

#include "platform/requester/RequesterLookup.h"

#include <QHash>
#include <QList>
#include <QPair>

// Names the processes a test tells it about; every other pid has no requester.
class FakeRequesterLookup final : public platform::requester::RequesterLookup {
public:
    std::optional<platform::requester::Requester> requester(pid_t pid, const QString& language) override {
        asked.append({pid, language});
        const auto found = requesters.constFind(pid);
        if (found == requesters.constEnd()) return std::nullopt;
        return *found;
    }

    QHash<pid_t, platform::requester::Requester> requesters;
    QList<QPair<pid_t, QString>> asked;
};
