#pragma once

#include <QString>
#include <QStringList>

// Fills the "%@" placeholders of a text with the arguments in order, in one
// left-to-right pass: an argument that itself holds "%@" is not expanded again.
// Placeholders beyond the arguments stay as they are; extra arguments are unused.
QString formatText(const QString& pattern, const QStringList& arguments);

// The text without blanks and tabs at either end; other white space, such as
// line ends or a no-break space, stays.
QStringView trimBlanksAndTabs(QStringView text);

// User-perceived characters, as a person counts them: an accent that
// combines or a character beyond the basic plane counts once.
qsizetype characterCount(const QString& text);
