#pragma once

#include "agent/windows/Alert.h"
#include "tests/support/QtPrinters.h"

#include <QFont>
#include <QGlyphRun>
#include <QLabel>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>

// Texts from a certificate, the service, the update feed, a desktop entry or a
// requesting process that Qt would read as markup, as an entity or as a
// mnemonic if it guessed; each must show exactly as written.
namespace outsidetext {

inline const QStringList hostile{
    QStringLiteral("<b>X</b><i>…</i>"),
    QStringLiteral("<img src=/etc/x>"),
    QStringLiteral("<a href='https://example.test/'>link</a>"),
    QStringLiteral("&amp;"),
    QStringLiteral("&lt;i&gt;not markup&lt;/i&gt;"),
    QStringLiteral("a&b"),
    QStringLiteral("Ana && <u>Ion</u>"),
    QStringLiteral("שלום <b>עולם</b> مرحبا"),
};

// The characters of `text` in the order they stand from left to right when it
// is laid out on one line of a left-to-right paragraph in `font`, as the
// windows lay out their texts. Format characters (direction controls,
// isolates, joiners) take no place and are left out.
inline QString displayOrder(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    struct Placed {
        qreal x;
        QString character;
    };
    QList<Placed> placed;
    for (int at = 0; at < text.size(); ++at) {
        const int length = text[at].isHighSurrogate() && at + 1 < text.size() ? 2 : 1;
        const QString character = text.mid(at, length);
        at += length - 1;
        if (QChar::category(character.toUcs4().value(0)) == QChar::Other_Format) continue;
        const QList<QGlyphRun> runs = layout.glyphRuns(at - length + 1, length);
        if (runs.isEmpty() || runs.first().positions().isEmpty()) {
            placed.append({-1, character});  // shows nowhere: it stands out
            continue;
        }
        placed.append({runs.first().positions().first().x(), character});
    }
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.x < b.x; });
    QString shown;
    for (const Placed& each : placed) shown += each.character;
    return shown;
}

// Rich text as a reader sees it.
inline QString rendered(const QString& html) {
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

// What the label shows.
inline QString shown(const QLabel* label) {
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (label->textFormat() == Qt::MarkdownText) {
        QTextDocument document;
        document.setMarkdown(label->text());
        return document.toPlainText();
    }
    return rich ? rendered(label->text()) : label->text();
}

// What a tool tip reads: Qt guesses whether it is rich text. Lines broken to
// fit the screen (at a line separator) are joined again; line feeds stay.
inline QString shownToolTip(const QString& toolTip) {
    QString text = toolTip;
    if (Qt::mightBeRichText(toolTip)) {
        QTextDocument document;
        document.setHtml(toolTip);
        text = document.toRawText().replace(QChar::ParagraphSeparator, u'\n');
    }
    return text.remove(QChar::LineSeparator);
}

// What a menu item or button title shows: "&&" is an "&", a lone "&" only
// marks the next letter.
inline QString shownMnemonicText(const QString& title) {
    QString shown;
    for (qsizetype i = 0; i < title.size(); ++i) {
        if (title[i] == u'&' && i + 1 < title.size()) ++i;
        shown += title[i];
    }
    return shown;
}

// The message box's heading and informative text as shown, joined by a line feed.
inline QString shown(const QMessageBox* box) {
    QStringList parts;
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
        if (const auto* label = box->findChild<QLabel*>(QString::fromLatin1(name))) parts << shown(label);
    return parts.join(u'\n');
}

// The same for one of our alerts.
inline QString shown(const Alert* alert) {
    QStringList parts;
    for (const char* name : {"messageLabel", "informativeLabel"}) {
        const auto* label = alert->findChild<QLabel*>(QString::fromLatin1(name));
        if (label && !label->text().isEmpty()) parts << shown(label);
    }
    return parts.join(u'\n');
}

}  // namespace outsidetext
