#pragma once

#include <QStringList>

// What an atomic write of the agent leaves behind when the process ends in the
// middle of it: "<name>.XXXXXX" beside a certificate, the token configuration,
// the credential list cache or the session marker. They hold certificates, so
// they go at start-up and at the end of a session, while nothing writes.
namespace staletemporaries {

// Removes them from the data folder and the certificate folder, logs each and
// returns their names.
QStringList removeAll();

}  // namespace staletemporaries
