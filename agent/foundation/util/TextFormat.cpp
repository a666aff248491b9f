/*
 * Small text helpers for localized messages: filling placeholders, trimming blanks and tabs, and
 * counting graphemes.
 */
#include "agent/foundation/util/TextFormat.h"

#include <QTextBoundaryFinder>

// Copies the text up to each placeholder, then the next argument, and moves from past the
// placeholder. The loop stops when the arguments run out or no placeholder is left, and the tail
// is appended once. Example: "%@ of %@" with {"3"} gives "3 of %@".
QString formatText(const QString& pattern, const QStringList& arguments) {
    static const QString placeholder = QStringLiteral("%@");
    QString result;
    result.reserve(pattern.size());
    qsizetype from = 0;
    qsizetype next = 0;
    while (next < arguments.size()) {
        const qsizetype at = pattern.indexOf(placeholder, from);
        if (at < 0) break;
        result += QStringView(pattern).mid(from, at - from);
        result += arguments.at(next++);
        from = at + placeholder.size();
    }
    result += QStringView(pattern).mid(from);
    return result;
}

QStringView trimBlanksAndTabs(QStringView text) {
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (!text.isEmpty() && blank(text.front())) text = text.sliced(1);
    while (!text.isEmpty() && blank(text.back())) text.chop(1);
    return text;
}

// Each step to the next grapheme boundary ends one character.
qsizetype characterCount(const QString& text) {
    qsizetype count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() >= 0) ++count;
    return count;
}
