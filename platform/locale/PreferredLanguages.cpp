/*
 * Builds the language list from the environment on every call unless a test override is set; the
 * mutex guards only the override, not the environment reads.
 */
#include "platform/locale/PreferredLanguages.h"

#include <QMutex>

namespace platform::locale {
namespace {

QMutex mutex;
std::optional<QStringList> overridden;

// Returns the first non-empty of LC_ALL, LC_MESSAGES and LANG, or an empty string when none is
// set.
QString messageLocale() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(variable);
        if (!value.isEmpty()) return value;
    }
    return {};
}

}  // namespace

QStringList preferredLanguages() {
    {
        QMutexLocker lock(&mutex);
        if (overridden) return *overridden;
    }
    QStringList languages;
    const QString locale = messageLocale();
    // As gettext does: $LANGUAGE counts only when a real locale is set.
    const bool plainC = locale.isEmpty() || locale == QLatin1String("C") || locale == QLatin1String("POSIX") ||
                        locale.startsWith(QLatin1String("C."));
    if (!plainC) {
        for (const QString& entry : qEnvironmentVariable("LANGUAGE").split(QLatin1Char(':'), Qt::SkipEmptyParts))
            languages << entry;
        // The locale goes after all $LANGUAGE entries, so LANGUAGE=ro:en with LANG=de_DE gives ro,
        // en, de_DE.
        languages << locale;
    }
    return languages;
}

void setPreferredLanguagesOverride(std::optional<QStringList> languages) {
    QMutexLocker lock(&mutex);
    overridden = std::move(languages);
}

}  // namespace platform::locale
