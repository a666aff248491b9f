/*
 * Supplies the Linux ServiceManagement. An agent becomes a SystemdAgentService and the main app
 * becomes an AutostartLoginItem, each built fresh on every call around one shared runner and
 * executable path. system() builds a single process-wide instance on first use.
 */
#include "platform/servicemanagement/ServiceManagement.h"

#include "platform/bundle/BundleInfo.h"
#include "platform/process/CommandRunner.h"
#include "platform/servicemanagement/AutostartLoginItem.h"
#include "platform/servicemanagement/SystemdAgentService.h"

namespace platform {
namespace {

class LinuxServiceManagement final : public ServiceManagement {
public:
    LinuxServiceManagement(CommandRunner& runner, QString executablePath)
        : runner_(runner), executablePath_(std::move(executablePath)) {}

    std::unique_ptr<ManagedService> agent(const QString& plistName) override {
        QString label = plistName;
        // A name without the suffix passes unchanged; e.g. "x.plist" becomes "x", which then names
        // x.service and x.socket.
        if (label.endsWith(QLatin1String(".plist"))) label.chop(6);
        return std::make_unique<SystemdAgentService>(runner_, label, executablePath_);
    }

    std::unique_ptr<ManagedService> mainApp() override {
        return std::make_unique<AutostartLoginItem>(executablePath_);
    }

private:
    // Held by reference and handed on to every agent, so the runner must outlive this object and
    // each service it returns.
    CommandRunner& runner_;
    QString executablePath_;
};

}  // namespace

std::unique_ptr<ServiceManagement> makeServiceManagement(CommandRunner& runner, const QString& executablePath) {
    return std::make_unique<LinuxServiceManagement>(runner, executablePath);
}

ServiceManagement& ServiceManagement::system() {
    // A function-local static, built only on the first call with the system runner and the running
    // executable's path.
    static const std::unique_ptr<ServiceManagement> management =
        makeServiceManagement(CommandRunner::system(), bundle::executablePath());
    return *management;
}

}  // namespace platform
