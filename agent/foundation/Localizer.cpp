/*
 * Looks up the texts shown to the user in two JSON tables bundled as Qt resources, which are
 * loaded once on first use and kept for the life of the process. The language is worked out afresh
 * on each call: the override preference first, then the system's preferred languages by their
 * two-letter prefix, then English. A lookup falls back from the chosen table to English and then
 * to the key itself. applyToolkitTranslations swaps Qt's own translator only when the language
 * changes. LocalizedError and userMessage bring error texts into the same scheme.
 */
#include "agent/foundation/Localizer.h"

#include "platform/locale/PreferredLanguages.h"
#include "platform/settings/Preferences.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTranslator>
#include <memory>

namespace {

const QString overrideKey = QStringLiteral("KorvalithLanguageOverride");

// A missing resource or unparsable JSON gives an empty table, so every lookup falls back. A
// non-string value is stored as an empty string, which localized then returns instead of falling
// back.
QHash<QString, QString> loadTable(const QString& code) {
    QFile file(QStringLiteral(":/korvalith/i18n/%1.json").arg(code));
    QHash<QString, QString> table;
    if (!file.open(QIODevice::ReadOnly)) return table;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = object.begin(); it != object.end(); ++it) table.insert(it.key(), it.value().toString());
    return table;
}

struct Tables {
    QHash<QString, QString> romanian = loadTable(QStringLiteral("ro"));
    QHash<QString, QString> english = loadTable(QStringLiteral("en"));
};

const Tables& tables() {
    static const Tables loaded;  // built once, thread-safe first use
    return loaded;
}

}  // namespace

QString rawValue(AppLanguage language) {
    return language == AppLanguage::romanian ? QStringLiteral("ro") : QStringLiteral("en");
}

std::optional<AppLanguage> appLanguageFromRawValue(const QString& raw) {
    if (raw == QLatin1String("ro")) return AppLanguage::romanian;
    if (raw == QLatin1String("en")) return AppLanguage::english;
    return std::nullopt;
}

Localizer& Localizer::shared() {
    static Localizer instance;
    return instance;
}

const QHash<QString, QString>& Localizer::table(AppLanguage language) {
    return language == AppLanguage::romanian ? tables().romanian : tables().english;
}

std::optional<AppLanguage> Localizer::languageOverride() const {
    const QVariant stored = platform::preferences()->value(overrideKey);
    // Only a string-typed value counts. Any other stored type, or an unknown code such as "de",
    // means follow the system.
    if (stored.typeId() != QMetaType::QString) return std::nullopt;
    return appLanguageFromRawValue(stored.toString());
}

AppLanguage Localizer::currentLanguage() const {
    if (auto language = languageOverride()) return *language;
    for (const QString& entry : platform::locale::preferredLanguages()) {
        // The first entry whose two leading letters, lowercased, are "ro" or "en" wins;
        // ["de-DE","RO-ro","en-US"] gives romanian.
        if (auto language = appLanguageFromRawValue(entry.left(2).toLower())) return *language;
    }
    return AppLanguage::english;
}

void Localizer::setLanguageOverride(std::optional<AppLanguage> language) {
    auto preferences = platform::preferences();
    if (language) preferences->setValue(overrideKey, rawValue(*language));
    else preferences->remove(overrideKey);
}

QLocale Localizer::dateLocale() const { return QLocale(rawValue(currentLanguage())); }

void Localizer::applyToolkitTranslations() {
    static std::unique_ptr<QTranslator> installed;
    static std::optional<AppLanguage> installedFor;
    const AppLanguage language = currentLanguage();
    // installedFor starts empty, so the first call always goes on, and later calls for an
    // unchanged language return early.
    if (installedFor == language) return;
    installedFor = language;
    // The old translator is removed before the new one loads. If the load fails, none stays
    // installed, and because installedFor already holds the language, later calls do not retry.
    if (installed) QCoreApplication::removeTranslator(installed.get());
    installed.reset();
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral(":/korvalith/i18n/qt_%1.qm").arg(rawValue(language)))) return;
    QCoreApplication::installTranslator(translator.get());
    installed = std::move(translator);
}

QString Localizer::localized(const QString& key) const { return localized(key, currentLanguage()); }

QString Localizer::localized(const QString& key, AppLanguage language) {
    const auto& current = table(language);
    // A key missing from the Romanian table but present in the English one gives the English text;
    // a key missing from both comes back unchanged.
    if (auto it = current.constFind(key); it != current.constEnd()) return *it;
    const auto& english = table(AppLanguage::english);
    if (auto it = english.constFind(key); it != english.constEnd()) return *it;
    return key;
}

QString L(const QString& key) { return Localizer::shared().localized(key); }

const char* LocalizedError::what() const noexcept {
    try {
        // The text is rebuilt into the mutable cache on each call, so the returned pointer stays
        // valid only until the next what() on the same object. An exception while building leaves
        // an empty string, which keeps the noexcept promise.
        whatCache_ = errorDescription().value_or(QString()).toStdString();
    } catch (...) {
        whatCache_.clear();
    }
    return whatCache_.c_str();
}

QString userMessage(const std::exception& error) {
    // A LocalizedError whose description is nullopt falls through to its own what(), which then
    // yields an empty text.
    if (const auto* localized = dynamic_cast<const LocalizedError*>(&error)) {
        if (auto description = localized->errorDescription()) return *description;
    }
    return QString::fromLocal8Bit(error.what());
}
