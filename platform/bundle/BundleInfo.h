#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// The program's information dictionary (Info.json): versions, service URLs,
// client id. Read from the first of these that is there: the file named by
// $KORVALITH_INFO_JSON, the installed copy in <prefix>/share/korvalith/Info.json
// beside the program; without either, the compiled-in copy.
namespace platform::bundle {

// A file that is there but cannot be used: it cannot be read, or it is no
// JSON object. The files after it are not read: a slip in the one meant must
// not send the program to whatever another file names.
struct Problem {
    QString path;
    QString reason;  // the parser's place and reason, or why it cannot be read
    bool operator==(const Problem&) const = default;
};

// The values of the file read, or the compiled-in ones when there is a problem.
QJsonObject info();
// The value of a key when it is a string, else an empty string.
QString string(const QString& key);
// What is wrong with the file meant, if anything.
std::optional<Problem> problem();
// Tests: read this file from now on (empty: back to the normal order).
void setInfoPathOverride(const QString& path);
// The path of the running executable and the prefix it was installed under.
QString executablePath();
QString installPrefix();

}  // namespace platform::bundle
