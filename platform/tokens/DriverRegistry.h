#pragma once

#include <QStringList>
#include <optional>

// The token drivers the system knows: the p11-kit module registrations. Each
// "<identifier>.module" file in the user's or the system's p11-kit folders
// registers one driver under the file's name without ".module".
namespace platform::tokens {

// The user's folder ($XDG_CONFIG_HOME/pkcs11/modules), then the folder the
// install put this program's registration in (recorded beside its data at
// install time), then the folders of the p11-kit it was built with (its
// package folder, /usr/share/p11-kit/modules, and its administrator's,
// /etc/pkcs11/modules), each once, unless overridden.
QStringList moduleFolders();
// The install's record, below the program's prefix: where the registration
// went; none without a record.
std::optional<QString> installedRegistrationFolder();
// Tests: look in these folders instead (nullopt: back to the real ones).
void setModuleFoldersOverride(std::optional<QStringList> folders);

// Folder by folder in that order, names sorted within a folder, each
// identifier once (a user registration hides a system one of the same name).
QStringList driverIdentifiers();

}  // namespace platform::tokens
