#pragma once

#include "platform/servicemanagement/ServiceManagement.h"

namespace platform {

class CommandRunner;

// The signing agent as two systemd user units: "<label>.service" runs the
// executable with KORVALITH_AGENT=1, "<label>.socket" listens on the signing
// socket so that the first request starts the agent. Registering writes both
// from the templates in the program's resources, reloads the manager and
// enables (and starts) the socket.
class SystemdAgentService final : public ManagedService {
public:
    SystemdAgentService(CommandRunner& runner, QString label, QString executablePath);

    // notFound: the program carries no units for this label. enabled: both
    // unit files are in place and the manager reports the socket enabled.
    Status status() override;
    Result registerService() override;
    Result unregisterService() override;

    // The unit texts as they are written (the service's ExecStart filled in).
    std::optional<QString> serviceUnitText() const;
    std::optional<QString> socketUnitText() const;

private:
    std::optional<QString> templateText(const QString& unit) const;
    QString unitPath(const QString& unit) const;
    void removeUnitFiles() const;

    CommandRunner& runner_;
    QString label_;
    QString executablePath_;
};

}  // namespace platform
