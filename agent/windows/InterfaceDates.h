#pragma once

#include "agent/foundation/Localizer.h"

#include <QDateTime>
#include <QString>

// Dates as the certificate windows write them: in the locale "ro_RO" or
// "en_GB" after the interface language, whatever the system's locale.
namespace interfacedates {

const char* icuLocale(AppLanguage language);
// "16 Dec 2026", "16 dec. 2026".
QString mediumDate(const QDateTime& date, AppLanguage language);
// The long date and the short time: "16 December 2026 at 14:00".
QString longDateTime(const QDateTime& date, AppLanguage language);

}  // namespace interfacedates
