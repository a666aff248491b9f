#pragma once

#include <QJsonObject>
#include <QString>

// The program's information dictionary (Info.json): versions, service URLs,
// client id. Read from, in this order: the file named by $KORVALITH_INFO_JSON,
// the installed copy in <prefix>/share/korvalith/Info.json beside the program,
// the compiled-in defaults.
namespace platform::bundle {

QJsonObject info();
// The value of a key when it is a string, else an empty string.
QString string(const QString& key);
// Tests: read this file from now on (empty: back to the normal order).
void setInfoPathOverride(const QString& path);
// The path of the running executable and the prefix it was installed under.
QString executablePath();
QString installPrefix();

}  // namespace platform::bundle
