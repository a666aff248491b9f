#pragma once

#include "tests/support/TestSupport.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <optional>

// The commands README.md gives, for the tests that check they do what it says.
namespace testsupport::readme {

// The code blocks of the file, each as its text, in order, the fence's
// indentation taken off every line; with `after`, only those that follow the
// first line equal to it (a heading such as "## Removing Korvalith").
inline QStringList codeBlocks(const QString& path, const QString& after = {}) {
    QStringList blocks;
    bool reached = after.isEmpty();
    std::optional<qsizetype> indent;
    QString block;
    for (const QString& line : QString::fromUtf8(readAll(path)).split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!indent) {
            if (!reached) {
                reached = line == after;
                continue;
            }
            if (trimmed.startsWith(QStringLiteral("```"))) {
                indent = line.indexOf(QStringLiteral("```"));
                block.clear();
            }
            continue;
        }
        if (trimmed == QStringLiteral("```")) {
            blocks << block;
            indent.reset();
            continue;
        }
        qsizetype leading = 0;
        while (leading < line.size() && line[leading] == QLatin1Char(' ')) ++leading;
        block += line.mid(std::min(*indent, leading)) + QLatin1Char('\n');
    }
    return blocks;
}

// The lines of every code block that run `program`, without their comments.
inline QStringList commandLines(const QString& path, const QString& program) {
    QStringList lines;
    for (const QString& block : codeBlocks(path)) {
        for (const QString& line : block.split(QLatin1Char('\n'))) {
            if (!line.startsWith(program + QLatin1Char(' '))) continue;
            const qsizetype comment = line.indexOf(QStringLiteral("  #"));
            lines << (comment < 0 ? line : line.left(comment)).trimmed();
        }
    }
    return lines;
}

}  // namespace testsupport::readme
