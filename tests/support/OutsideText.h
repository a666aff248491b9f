#pragma once

#include "agent/windows/Alert.h"
#include "tests/support/QtPrinters.h"

#include <QLabel>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTextDocument>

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

// What a tool tip shows: Qt guesses whether it is rich text.
inline QString shownToolTip(const QString& toolTip) {
    return Qt::mightBeRichText(toolTip) ? rendered(toolTip) : toolTip;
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
