#pragma once

#include <QString>
#include <functional>

class QObject;

namespace platform {

// The program opened again while its agent runs: the desktop's launcher
// starts the bootstrap, which asks the running agent to show itself. A
// method call on the session bus, on a name the agent owns while it runs.
class ReopenService {
public:
    static inline const QString busName = QStringLiteral("ro.mirovance.korvalith.helper");
    static inline const QString path = QStringLiteral("/ro/mirovance/korvalith/helper");
    static inline const QString interface = QStringLiteral("ro.mirovance.korvalith.Agent");
    static inline const QString method = QStringLiteral("Reopen");

    virtual ~ReopenService() = default;

    // The agent's side: `handler` runs on `context`'s thread for each request,
    // until `context` is destroyed. False when there is no session bus or
    // another process owns the name.
    virtual bool listen(QObject* context, std::function<void()> handler) = 0;
    // The bootstrap's side: asks the running agent and waits for its answer.
    // False when no agent answered (none runs, or no session bus). Never
    // starts an agent.
    virtual bool requestReopen() = 0;

    static ReopenService& system();
};

}  // namespace platform
