#pragma once

#include <QString>
#include <memory>

namespace platform {

class CommandRunner;

// One service the system starts on the user's behalf: the signing agent (a
// systemd user service) or the main application's login item (an XDG
// autostart entry).
class ManagedService {
public:
    // The numbers are the ones the log shows.
    enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    struct Result {
        bool ok = true;
        QString errorDescription;  // why it failed, for the log

        static Result success() { return {}; }
        static Result failure(QString description) { return {false, std::move(description)}; }
    };

    virtual ~ManagedService() = default;
    virtual Status status() = 0;
    virtual Result registerService() = 0;
    virtual Result unregisterService() = 0;
};

class ServiceManagement {
public:
    virtual ~ServiceManagement() = default;
    // The agent described by `plistName` ("<label>.plist"); its units come
    // from the program's resources.
    virtual std::unique_ptr<ManagedService> agent(const QString& plistName) = 0;
    // The login item that starts this program at log-in.
    virtual std::unique_ptr<ManagedService> mainApp() = 0;

    // The real one, for the running executable.
    static ServiceManagement& system();
};

// The user's systemd manager and autostart folder, for `executablePath`.
std::unique_ptr<ServiceManagement> makeServiceManagement(CommandRunner& runner, const QString& executablePath);

}  // namespace platform
