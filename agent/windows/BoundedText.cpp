#include "agent/windows/BoundedText.h"

#include "agent/foundation/Localizer.h"
#include "agent/windows/WindowFit.h"

#include <QEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <unicode/uchar.h>

namespace certificatewindowstyle {
namespace {

// Line breaks in the text are kept; a paragraph of its own would add space.
QString layoutText(const QString& text) {
    QString prepared = text;
    prepared.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    prepared.replace(u'\n', QChar::LineSeparator);
    return prepared;
}

QTextOption wrapping(const QLabel* label) {
    QTextOption option(label->alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(label->layoutDirection());
    return option;
}

struct LaidOut {
    int lines = 0;
    qreal height = 0;  // of all the lines
    qreal naturalWidth = 0;
};

// Lays the label's text out in `width`; `visit` gets each line in order and
// says whether to go on.
LaidOut layOut(const QLabel* label, const QString& text, int width,
               const std::function<bool(QTextLine&, int index)>& visit = nullptr) {
    QTextLayout layout(layoutText(text), label->font(), const_cast<QLabel*>(label));
    layout.setTextOption(wrapping(label));
    LaidOut result;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLeadingIncluded(true);
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, result.height));
        result.height += line.height();
        result.naturalWidth = std::max(result.naturalWidth, line.naturalTextWidth());
        if (visit && !visit(line, result.lines)) {
            ++result.lines;
            break;
        }
        ++result.lines;
    }
    layout.endLayout();
    return result;
}

int lineHeight(const QLabel* label) { return QFontMetrics(label->font(), label).lineSpacing(); }

int verticalMargins(const QWidget* widget) {
    const QMargins margins = widget->contentsMargins();
    return margins.top() + margins.bottom();
}

int horizontalMargins(const QWidget* widget) {
    const QMargins margins = widget->contentsMargins();
    return margins.left() + margins.right();
}

// The status label's area: as tall as the text up to its line limit, then a
// scroll bar; it follows the label's own visibility.
class StatusScroller final : public QScrollArea {
public:
    StatusScroller(WrappingLabel* label, int lines) : label_(label), lines_(lines) {
        setObjectName(label->objectName() + QStringLiteral("Scroller"));
        const bool hidden = label->isHidden();
        holdInPlainScrollArea(this, label);  // which shows the label
        label->setVisible(!hidden);
        setVisible(!hidden);
        label->installEventFilter(this);
    }

    bool hasHeightForWidth() const override { return true; }

    int heightForWidth(int width) const override { return label_->heightForLines(width, lines_); }

    QSize sizeHint() const override {
        const int width = label_->sizeHint().width();
        return {width, heightForWidth(width)};
    }

    QSize minimumSizeHint() const override {
        return {label_->minimumSizeHint().width(), lineHeight(label_) + verticalMargins(label_)};
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == label_) {
            if (event->type() == QEvent::ShowToParent) show();
            else if (event->type() == QEvent::HideToParent) hide();
        }
        return QScrollArea::eventFilter(watched, event);
    }

private:
    WrappingLabel* label_;
    int lines_;
};

// The invisible controls that change the direction of the text after them:
// embeddings, overrides, isolates and their ends, the direction marks.
bool isDirectionControl(char32_t character) { return u_hasBinaryProperty(UChar32(character), UCHAR_BIDI_CONTROL); }

bool defaultIgnorable(char32_t character) {
    return u_hasBinaryProperty(UChar32(character), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// Draw a blank and nothing else: the letters Unicode has renderers ignore
// (the Hangul fillers) and the braille pattern without dots, which no
// property names.
bool drawsABlank(char32_t character) {
    return character == 0x2800 || (QChar::isLetter(character) && defaultIgnorable(character));
}

// Characters that show nothing and are left out of a name: Unicode's format
// characters, but for the prepended concatenation marks, which are drawn
// over the digits after them, and the joiners (kept, see below); and the
// object replacement character, which stands for an object a name cannot hold.
bool leftOutOfNames(char32_t character) {
    if (character == 0xFFFC) return true;
    if (character == 0x200C || character == 0x200D) return false;
    if (u_hasBinaryProperty(UChar32(character), UCHAR_PREPENDED_CONCATENATION_MARK)) return false;
    return QChar::category(character) == QChar::Other_Format;
}

// Kept in a name for the way they shape the letters beside them, but alone
// they show nothing: what is left of the default-ignorable characters (the
// joiners, the combining grapheme joiner, the variation selectors, Khmer's
// silent vowels, those not assigned yet).
bool showsNothingByItself(char32_t character) { return defaultIgnorable(character); }

// Accents and other marks sit on the character before them; with none, they
// would sit on whatever stands before the name in its sentence.
bool isMark(char32_t character) {
    switch (QChar::category(character)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing: return true;
    default: return false;
    }
}

// What can move the text beside it once the controls are gone.
bool needsIsolation(char32_t character) {
    switch (QChar::direction(character)) {
    case QChar::DirR:
    case QChar::DirAL:
    case QChar::DirAN: return true;
    default: return false;
    }
}

}  // namespace

// --- WrappingLabel ----------------------------------------------------------------------

WrappingLabel::WrappingLabel(const QString& objectName, QWidget* parent) : QLabel(parent) {
    setObjectName(objectName);
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void WrappingLabel::setMaximumLines(int lines) {
    maximumLines_ = std::max(0, lines);
    updateGeometry();
    update();
}

int WrappingLabel::lineCount(int width) const {
    if (text().isEmpty()) return 0;
    return layOut(this, text(), width).lines;
}

int WrappingLabel::heightForWidth(int width) const { return heightForLines(width, maximumLines_); }

int WrappingLabel::heightForLines(int width, int lines) const {
    if (text().isEmpty()) return verticalMargins(this);
    const int textWidth = width - horizontalMargins(this);
    const LaidOut laidOut =
        layOut(this, text(), textWidth, [lines](QTextLine&, int index) { return lines == 0 || index + 1 < lines; });
    return int(std::ceil(laidOut.height)) + verticalMargins(this);
}

QSize WrappingLabel::sizeHint() const {
    const QFontMetrics metrics(font(), this);
    const int natural = int(std::ceil(layOut(this, text(), QWIDGETSIZE_MAX).naturalWidth)) + horizontalMargins(this);
    const int width = std::min(natural, metrics.averageCharWidth() * 80);
    return {width, heightForWidth(width)};
}

QSize WrappingLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font(), this);
    const int natural = int(std::ceil(layOut(this, text(), QWIDGETSIZE_MAX).naturalWidth)) + horizontalMargins(this);
    return {std::min(natural, metrics.averageCharWidth() * 10), metrics.lineSpacing() + verticalMargins(this)};
}

void WrappingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    const QRect area = contentsRect();
    const QFontMetricsF metrics(font(), this);
    const QString prepared = layoutText(text());
    layOut(this, text(), area.width(), [&](QTextLine& line, int index) {
        const QPointF origin(area.left(), area.top());
        const bool last = maximumLines_ > 0 && index + 1 == maximumLines_;
        if (last && line.textStart() + line.textLength() < prepared.size()) {
            // More than fits: the last line shown ends in "…".
            QString rest = prepared.mid(line.textStart());
            rest.replace(QChar::LineSeparator, u' ');
            painter.drawText(origin + QPointF(line.x(), line.y() + line.ascent()),
                             metrics.elidedText(rest, Qt::ElideRight, area.width()));
            return false;
        }
        line.draw(&painter, origin);
        return !last;
    });
}

// --- SelectableText ---------------------------------------------------------------------

SelectableText::SelectableText(const QString& objectName, QWidget* parent) : QTextEdit(parent) {
    setObjectName(objectName);
    setReadOnly(true);
    setAcceptRichText(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTabChangesFocus(true);
    setUndoRedoEnabled(false);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    QPalette shown = palette();
    shown.setColor(QPalette::Base, Qt::transparent);
    setPalette(shown);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

int SelectableText::heightForWidth(int width) const {
    // Laid out apart, so asking leaves the shown text alone.
    QTextDocument laidOut;
    laidOut.setDefaultFont(font());
    laidOut.setDocumentMargin(0);
    laidOut.setDefaultTextOption(document()->defaultTextOption());
    laidOut.setPlainText(toPlainText());
    laidOut.setTextWidth(std::max(1, width - horizontalMargins(this)));
    return int(std::ceil(laidOut.size().height())) + verticalMargins(this);
}

QSize SelectableText::sizeHint() const {
    const int width = QFontMetrics(font(), this).averageCharWidth() * 40;
    return {width, heightForWidth(width)};
}

QSize SelectableText::minimumSizeHint() const {
    return {QFontMetrics(font(), this).averageCharWidth() * 10, QFontMetrics(font(), this).lineSpacing()};
}

// --- Status line ------------------------------------------------------------------------

QScrollArea* boundedStatus(WrappingLabel* label, int lines) { return new StatusScroller(label, lines); }

// --- Names in sentences -----------------------------------------------------------------

QString fitName(const std::function<QString(const QString&)>& compose, const QString& name, const WrappingLabel* label,
                int width, int maxLines, bool* shortened) {
    const auto fits = [&](const QString& text) {
        return text.isEmpty() || layOut(label, text, width - horizontalMargins(label)).lines <= maxLines;
    };
    if (shortened) *shortened = false;
    const QString whole = compose(name);
    if (fits(whole)) return whole;
    if (shortened) *shortened = true;

    // Cut only between whole characters (graphemes).
    QList<qsizetype> cuts{0};
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
    for (qsizetype at = graphemes.toNextBoundary(); at > 0 && at < name.size(); at = graphemes.toNextBoundary())
        cuts.append(at);
    const auto shortenedTo = [&](qsizetype cut) { return compose(name.left(cut).trimmed() + QStringLiteral("…")); };
    qsizetype low = 0;
    qsizetype high = cuts.size() - 1;
    if (!fits(shortenedTo(cuts[low]))) return shortenedTo(0);
    while (low < high) {
        const qsizetype middle = (low + high + 1) / 2;
        if (fits(shortenedTo(cuts[middle]))) low = middle;
        else high = middle - 1;
    }
    return shortenedTo(cuts[low]);
}

QString withoutDirectionControls(const QString& name) {
    // Every control is a single UTF-16 unit; the rest stays as it was.
    QString cleaned;
    cleaned.reserve(name.size());
    for (const QChar character : name)
        if (!isDirectionControl(character.unicode())) cleaned += character;
    return cleaned;
}

QString oneLineName(const QString& name) {
    QString line;
    line.reserve(name.size());
    bool shows = false;
    for (const char32_t character : name.toUcs4()) {
        if (QChar::isSpace(character) || QChar::category(character) == QChar::Other_Control || drawsABlank(character)) {
            // Line and paragraph separators, line feeds, tabs, every other control, and blanks.
            if (!line.isEmpty() && !line.endsWith(u' ')) line += u' ';
            continue;
        }
        if (isDirectionControl(character) || leftOutOfNames(character)) continue;
        if (!shows && isMark(character)) continue;  // nothing visible of the name to sit on
        shows = shows || !showsNothingByItself(character);
        line += QString::fromUcs4(&character, 1);
    }
    if (!shows) return {};
    if (line.endsWith(u' ')) line.chop(1);
    return line;
}

QString shortenedInTheMiddle(const QString& name, qsizetype longest) {
    if (name.size() <= longest) return name;
    const qsizetype side = std::max<qsizetype>(0, (longest - 1) / 2);
    // The last boundary within `side` of the start, the first within `side` of the end.
    qsizetype headEnd = 0;
    qsizetype tailStart = name.size();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
    for (qsizetype at = graphemes.toNextBoundary(); at >= 0; at = graphemes.toNextBoundary()) {
        if (at <= side) headEnd = at;
        if (name.size() - at <= side + (longest - 1) % 2) {
            tailStart = at;
            break;
        }
    }
    return name.left(headEnd).trimmed() + QStringLiteral("…") + name.mid(tailStart).trimmed();
}

QString shownName(const QString& name) { return shortenedInTheMiddle(oneLineName(name)); }

QString shownAddress(const QString& address) {
    const QString line = oneLineName(address);
    const qsizetype at = line.lastIndexOf(u'@');
    if (at >= 0 && oneLineName(line.left(at)).isEmpty()) return {};
    return shortenedInTheMiddle(line);
}

QString certificateName(const std::optional<CertificateInfo>& info, const QString& container) {
    QStringList candidates;
    if (info) {
        candidates << info->commonName.value_or(QString());
        for (const QString& email : info->emails()) candidates << shownAddress(email);
    } else {
        candidates << container;
    }
    for (const QString& candidate : candidates)
        if (const QString shown = shownName(candidate); !shown.isEmpty()) return shown;
    return L(QStringLiteral("cert.unnamed"));
}

QString isolatedName(const QString& name) {
    const QString cleaned = withoutDirectionControls(name);
    const QList<uint> characters = cleaned.toUcs4();
    if (std::none_of(characters.begin(), characters.end(), [](uint c) { return needsIsolation(c); })) return cleaned;
    return QChar(0x2068) + cleaned + QChar(0x2069);
}

}  // namespace certificatewindowstyle
