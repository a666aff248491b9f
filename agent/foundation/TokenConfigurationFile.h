#pragma once

#include "agent/foundation/TokenProvisioner.h"

#include <QString>
#include <vector>

// The token configuration "korvalith" as the token module reads it: one file,
// replaced in one rename (mode 0600), deleted to unpublish.
namespace tokenconfiguration {

QString path();
// Throws TokenProvisioner::ConfigurationWriteError; the old file then stays.
void write(const std::vector<TokenProvisioner::KeychainItem>& items);
// True when a file was deleted, false when there was none; throws
// TokenProvisioner::ConfigurationWriteError when it stays.
bool remove();

}  // namespace tokenconfiguration
