#pragma once

#include <QStringList>
#include <optional>

// The token drivers the system knows: the p11-kit module registrations. Each
// "<identifier>.module" file in the user's or the system's p11-kit folders
// registers one driver under the file's name without ".module".
namespace platform::tokens {

// The user's folder ($XDG_CONFIG_HOME/pkcs11/modules), then the system's
// (/usr/share/p11-kit/modules, /etc/pkcs11/modules), unless overridden.
QStringList moduleFolders();
// Tests: look in these folders instead (nullopt: back to the real ones).
void setModuleFoldersOverride(std::optional<QStringList> folders);

// Folder by folder in that order, names sorted within a folder, each
// identifier once (a user registration hides a system one of the same name).
QStringList driverIdentifiers();

}  // namespace platform::tokens
