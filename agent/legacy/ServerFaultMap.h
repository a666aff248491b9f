#pragma once

#include <QString>

// Turns the legacy service's fault texts (Romanian prose, often wrapped in an
// operation's sentence) into one short message in the interface language.
class ServerFaultMap {
public:
    // Never fails: a text nothing matches comes back inside the generic
    // server-error message.
    static QString localize(const QString& faultText);

    // Case and diacritics folded away without regard to any locale: "ș", "ş",
    // "S" and "s" all fold to "s".
    static QString fold(const QString& text);

    // How many UTF-16 units the first `characters` user-perceived characters
    // of `text` take (all of it when it has fewer).
    static qsizetype lengthOfCharacters(const QString& text, qsizetype characters);

    ServerFaultMap() = delete;
};
