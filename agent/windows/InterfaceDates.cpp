/*
 * Formats dates through ICU in a locale chosen from the interface language. Whenever ICU fails, it
 * falls back to ISO 8601 text in local time.
 */
#include "agent/windows/InterfaceDates.h"

#include <memory>

#include <unicode/udat.h>

namespace interfacedates {
namespace {

QString formatted(const QDateTime& date, UDateFormatStyle timeStyle, UDateFormatStyle dateStyle, AppLanguage language) {
    // The fallback is built first so both failure paths can return it: the date alone when no time
    // style is asked for, otherwise the date and time.
    const QString fallback = timeStyle == UDAT_NONE ? date.toLocalTime().date().toString(Qt::ISODate)
                                                    : date.toLocalTime().toString(Qt::ISODate);
    UErrorCode status = U_ZERO_ERROR;
    // The unique_ptr closes the formatter on every return path.
    std::unique_ptr<UDateFormat, decltype(&udat_close)> format(
        udat_open(timeStyle, dateStyle, icuLocale(language), nullptr, -1, nullptr, -1, &status), &udat_close);
    if (U_FAILURE(status)) return fallback;
    UChar text[128];
    // Output longer than 128 UTF-16 units sets a failure status, so such text falls back to ISO.
    const int32_t length = udat_format(format.get(), UDate(date.toMSecsSinceEpoch()), text, 128, nullptr, &status);
    if (U_FAILURE(status)) return fallback;
    return QString::fromUtf16(text, length);
}

}  // namespace

// Romanian maps to ro_RO, and every other language maps to en_GB.
const char* icuLocale(AppLanguage language) { return language == AppLanguage::romanian ? "ro_RO" : "en_GB"; }

QString mediumDate(const QDateTime& date, AppLanguage language) {
    return formatted(date, UDAT_NONE, UDAT_MEDIUM, language);
}

QString longDateTime(const QDateTime& date, AppLanguage language) {
    return formatted(date, UDAT_SHORT, UDAT_LONG, language);
}

}  // namespace interfacedates
