#pragma once

#include <QHash>
#include <QLocale>
#include <QString>
#include <array>
#include <exception>
#include <optional>

enum class AppLanguage { romanian, english };

QString rawValue(AppLanguage language);  // "ro" or "en"
std::optional<AppLanguage> appLanguageFromRawValue(const QString& raw);
inline constexpr std::array<AppLanguage, 2> allAppLanguages{AppLanguage::romanian, AppLanguage::english};

// Every text the agent shows, looked up by dotted key in the current
// language's table, then in the English one, then the key itself.
class Localizer {
public:
    static Localizer& shared();

    QString localized(const QString& key) const;
    // The same lookup in a given language rather than the interface's.
    static QString localized(const QString& key, AppLanguage language);
    // Evaluated afresh on every call: the preference, then the system's
    // preferred languages, then English.
    AppLanguage currentLanguage() const;
    // The language the user chose, if any; nullopt means "follow the system".
    std::optional<AppLanguage> languageOverride() const;
    void setLanguageOverride(std::optional<AppLanguage> language);
    // Dates in descriptions and the menu: "ro" or "en", after the interface language.
    QLocale dateLocale() const;
    // Puts Qt's own texts (the network errors a transfer reports) in the
    // interface language: installs the bundled catalogue of the current
    // language, none for English. On the main thread, before the texts are made.
    void applyToolkitTranslations();

    // The raw table of one language (tests compare the two).
    static const QHash<QString, QString>& table(AppLanguage language);

private:
    Localizer() = default;
};

// Shorthand for Localizer::shared().localized(key).
QString L(const QString& key);

// An error that carries its own text for the user.
class LocalizedError : public std::exception {
public:
    virtual std::optional<QString> errorDescription() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string whatCache_;
};

// The text to show for any error: its own localised description when it has
// one, else the standard description (what()).
QString userMessage(const std::exception& error);
