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

// What switching off another program's autostart entry did.
struct AutostartDisabled {
    QString path;          // the user's entry written, or that could not be written
    bool changed = false;  // false also when there was nothing to switch off
    QString error;
};

// Keeps the autostart entry "<identifier>.desktop" of another program from
// starting it at log-in, as the XDG autostart rules allow: the user's own
// entry gets "Hidden=true" with the rest kept; an entry in the system's
// folders ($XDG_CONFIG_DIRS) is covered by a user entry that says so.
AutostartDisabled disableAutostartEntry(const QString& identifier);

}  // namespace platform
