#pragma once

#include "agent/foundation/CertificateInfo.h"

#include <QLabel>
#include <QScrollArea>
#include <QTextEdit>
#include <QString>
#include <functional>
#include <optional>

class QFont;

// Text from outside (a server's error, a requester's name, a certificate) can
// be of any length; these keep it inside its window and readable in full.
namespace certificatewindowstyle {

// How many lines a status line shows before it scrolls.
inline constexpr int statusLines = 4;

// A plain-text label that wraps at word boundaries and inside a word only
// when the word alone is wider than the line, so no text runs past the edge
// (QLabel lets a long word overflow). With a line limit, the last line shown
// ends in "…" when the text needs more.
class WrappingLabel : public QLabel {
public:
    explicit WrappingLabel(const QString& objectName, QWidget* parent = nullptr);

    void setMaximumLines(int lines);  // 0: as many as the text needs
    int maximumLines() const { return maximumLines_; }
    // The number of lines the text takes at this width, before any limit.
    int lineCount(int width) const;
    // The height of the first `lines` lines at this width (0: all of them).
    int heightForLines(int width, int lines) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int maximumLines_ = 0;
};

// A value the user can select and copy whole: read-only plain text that wraps
// at word boundaries and inside a word wider than the line (an address with no
// blank), as tall as its lines at its width; no frame, background or scroll
// bar, so it reads like a label. Tab moves on from it.
class SelectableText : public QTextEdit {
public:
    explicit SelectableText(const QString& objectName, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

// Puts a status label in a frameless area that grows with the wrapped text
// up to `lines` lines and then scrolls, so a long message neither pushes the
// buttons off the screen nor gets cut. The area shows and hides with the
// label; add it to the layout where the label would go.
QScrollArea* boundedStatus(WrappingLabel* label, int lines = statusLines);

// `compose(name)` as it fits `maxLines` lines of `label` at `width`: the
// name loses characters from its end, which then reads "…", until the whole
// sentence fits; the rest of the sentence stays whole. `shortened` tells
// whether the name had to lose any.
QString fitName(const std::function<QString(const QString&)>& compose, const QString& name, const WrappingLabel* label,
                int width, int maxLines, bool* shortened = nullptr);

// The name without the invisible controls that change the direction of the
// text after them (embeddings, overrides, isolates and their ends, the
// direction marks): a name cannot carry them into the sentence around it.
QString withoutDirectionControls(const QString& name);

// The most characters of a name shown anywhere: more than the longest e-mail
// address a mail server takes (254), and a few lines of a tool tip or alert.
inline constexpr qsizetype longestName = 256;

// A name from outside (an application's, a certificate's, an account's, a
// hash's) as it may stand in a sentence: on one line, every line break, other
// control character and character drawn as a bare blank (the fillers, the
// braille pattern without dots) a blank, runs of blanks one, none at either
// end; without the characters that show nothing (direction controls,
// zero-width and other format characters, the object replacement character)
// except the joiners and selectors that shape the letters beside them, and
// without the combining marks before its first visible character, which have
// no base to sit on. Empty when nothing of it would show.
QString oneLineName(const QString& name);

// The name at most `longest` characters long: past that, its beginning and
// its end with "…" between them, cut between whole characters.
QString shortenedInTheMiddle(const QString& name, qsizetype longest = longestName);

// What of an outside name is shown: on one line and at most `longestName`
// long; empty when it shows nothing, which is then no name.
QString shownName(const QString& name);

// The same for an e-mail address; empty also when the part before its last
// "@" shows nothing, since such an address names no account.
QString shownAddress(const QString& address);

// What a stored certificate is called wherever it is shown: its common name,
// else its first e-mail address, else "cert.unnamed"; one whose file cannot
// be read, by its container's name. Never its container's name otherwise:
// that is made for the file system, with "_" for what a file name cannot hold
// and a fixed word for a blank name.
QString certificateName(const std::optional<CertificateInfo>& info, const QString& container);

// The name, without direction controls, set apart from the sentence around
// it (first-strong isolate) when it holds right-to-left letters or Arabic
// digits, so it cannot reorder the words around it; other names as they are.
QString isolatedName(const QString& name);

}  // namespace certificatewindowstyle
