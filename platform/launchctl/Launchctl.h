#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>

namespace platform {

class CommandRunner;

// launchctl's verbs for the signing agent, over the user's service manager.
// Each answers like a launchctl run would: whether it could be launched, its
// exit status and its standard output.
class Launchctl {
public:
    struct Run {
        bool launched = false;
        QString launchError;  // why it could not be launched (or did not finish in time)
        int exitStatus = 0;
        QByteArray standardOutput;
    };

    // What bootout reports when nothing was loaded.
    static constexpr int notLoadedStatus = 3;

    virtual ~Launchctl() = default;
    // Stops the agent (and its socket) and waits, bounded by a time-out.
    virtual Run bootout(const QString& label) = 0;
    // Asks for the agent to be started and does not wait for anything.
    virtual Run kickstart(const QString& label) = 0;
    // The agent's state: a line "state = running" while it is active and a
    // line "pid = N" while it has a main process.
    virtual Run print(const QString& label) = 0;
    // Keeps the agent (and its socket) from starting at the next log-in.
    // notLoadedStatus when neither was set to start; a failure's text is in
    // launchError.
    virtual Run disable(const QString& label) = 0;
    // Hands the named variables of this process (those that are set) to the
    // environment the agent is started with. True when there was nothing to hand.
    virtual bool importEnvironment(const QStringList& names) = 0;

    static Launchctl& system();
};

// True when a print of the agent ran, succeeded and says "state = running" on
// a line of its own (blanks around it aside).
bool isRunning(const Launchctl::Run& print);

// Over "systemctl --user".
std::unique_ptr<Launchctl> makeSystemctlLaunchctl(CommandRunner& runner);

}  // namespace platform
