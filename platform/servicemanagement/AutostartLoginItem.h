#pragma once

#include "platform/servicemanagement/ServiceManagement.h"

namespace platform {

// The main application's login item: an XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/ro.mirovance.korvalith.desktop" that runs this
// executable (without the agent variable, so the bootstrap runs).
class AutostartLoginItem final : public ManagedService {
public:
    explicit AutostartLoginItem(QString executablePath);

    // enabled: the entry runs this executable and is neither hidden nor
    // switched off by the desktop; anything else counts as not registered.
    Status status() override;
    Result registerService() override;
    Result unregisterService() override;

    static QString entryPath();
    // The entry as written; none when no Exec= value can name the executable.
    std::optional<QString> entryText() const;
    // The Exec= value for `executablePath`: one quoted argument, then escaped
    // as a desktop-entry string. None for a relative path or one with "%".
    static std::optional<QString> execValue(const QString& executablePath);

private:
    QString executablePath_;
};

}  // namespace platform
