#pragma once

#include <QStringList>
#include <optional>

// The user's preferred interface languages, most preferred first, as the
// desktop gives them: $LANGUAGE (a colon list), then the effective message
// locale ($LC_ALL, $LC_MESSAGES, $LANG). Entries look like "ro_RO.UTF-8" or "en".
namespace platform::locale {

QStringList preferredLanguages();
// Tests: use this list instead of the environment (nullopt: back to it).
void setPreferredLanguagesOverride(std::optional<QStringList> languages);

}  // namespace platform::locale
