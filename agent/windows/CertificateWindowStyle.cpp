/*
 * Supplies the shared look of the certificate windows: fonts scaled from the application font,
 * colours blended from the palette, plain-text labels and tool tips, and small widgets. The colour
 * helpers derive from the palette's window and text colours, so they follow light and dark themes;
 * status colours pick between fixed pairs by isDark. plainToolTip wraps and shortens long texts
 * before escaping any that look like markup, and ElidingLabel uses it for text it cuts.
 * ControlledDialog hands close and Escape to callbacks, and Spinner turns only while shown.
 */
#include "agent/windows/CertificateWindowStyle.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include "platform/windows/WindowLevel.h"
#include <QDialogButtonBox>
#include <QFrame>
#include <QPushButton>
#include <QFontDatabase>
#include <QLabel>
#include <QCloseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>

namespace certificatewindowstyle {

QFont font(qreal points, QFont::Weight weight) {
    QFont font = QApplication::font();
    // Scales the application font by points/13. With a 10-point desktop font, 11 design points
    // give 10 × 11 / 13 ≈ 8.46 points.
    font.setPointSizeF(font.pointSizeF() * points / 13.0);
    font.setWeight(weight);
    return font;
}

QFont monospaceFont(qreal points) {
    // The family is the system's fixed-pitch font, but its size follows the application font, so
    // both fonts scale alike.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(QApplication::font().pointSizeF() * points / 13.0);
    return font;
}

QColor blend(const QColor& from, const QColor& to, qreal amount) {
    // Mixes each channel linearly: amount 0 gives `from`, 1 gives `to`. The result is opaque
    // whatever the alphas were.
    const auto mix = [amount](qreal a, qreal b) { return a + (b - a) * amount; };
    return QColor::fromRgbF(float(mix(from.redF(), to.redF())), float(mix(from.greenF(), to.greenF())),
                            float(mix(from.blueF(), to.blueF())));
}

QColor secondaryText(const QPalette& palette) {
    // The larger the amount, the nearer the window colour: secondary text at 0.4, tertiary at 0.65
    // and rules at 0.82 fade in that order.
    return blend(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.4);
}

QColor tertiaryText(const QPalette& palette) {
    return blend(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.65);
}

QColor separator(const QPalette& palette) {
    return blend(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.82);
}

QColor accent(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::Highlight); }

// A window colour below half lightness counts as dark, which picks the lighter member of each
// status colour pair.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

QColor red(const QPalette& palette) { return isDark(palette) ? QColor(0xff, 0x6b, 0x61) : QColor(0xc0, 0x1c, 0x28); }

QColor orange(const QPalette& palette) {
    return isDark(palette) ? QColor(0xff, 0xa3, 0x48) : QColor(0xb3, 0x5a, 0x00);
}

QColor green(const QPalette& palette) { return isDark(palette) ? QColor(0x57, 0xe3, 0x89) : QColor(0x1e, 0x7e, 0x34); }

QLabel* plainLabel(const QString& objectName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

namespace {

// Each paragraph of the text broken into lines no wider than the tool tip's
// room; past as many lines as the screen holds, the first and the last of
// them with a line "…" between, so the tip never runs off the screen.
QString wrappedToolTip(const QString& text, const QWidget* shownBy) {
    const QFont font = QToolTip::font();
    const QFontMetricsF metrics(font);
    // The reading width is 80 advances of 'x', cut to 80% of the screen width when a screen is
    // known.
    qreal width = metrics.horizontalAdvance(QLatin1Char('x')) * 80;
    const QScreen* screen = shownBy && shownBy->screen() ? shownBy->screen() : QGuiApplication::primaryScreen();
    // Room for the tip's frame and for where the pointer puts it.
    if (screen) width = std::min(width, screen->availableGeometry().width() * 0.8);
    struct Line {
        QString text;
        QChar after;  // the break that follows it: a line feed, or a line separator where it wrapped
    };
    QList<Line> lines;
    for (const QString& paragraph : text.split(u'\n')) {
        // A paragraph that fits stays one line ending in a line feed. A longer one is laid out and
        // broken at word boundaries, or anywhere when one word alone is too wide.
        if (metrics.horizontalAdvance(paragraph) <= width) {
            lines.append({paragraph, u'\n'});
            continue;
        }
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            lines.append({paragraph.mid(line.textStart(), line.textLength()), QChar::LineSeparator});
        }
        layout.endLayout();
        // The paragraph's last piece ends with a line feed, so paragraphs stay apart as in the
        // text.
        lines.last().after = u'\n';
    }
    if (screen) {
        // The room is 70% of the screen height in lines, never under 3. With room 40, the first 19
        // lines, "…" and the last 20 stay.
        const qsizetype room =
            std::max<qsizetype>(3, qsizetype(screen->availableGeometry().height() * 0.7 / metrics.lineSpacing()));
        if (lines.size() > room) {
            const qsizetype head = (room - 1) / 2;
            const qsizetype tail = room - 1 - head;
            lines = lines.mid(0, head) + QList<Line>{{QStringLiteral("…"), u'\n'}} + lines.mid(lines.size() - tail);
            if (head > 0) lines[head - 1].after = u'\n';  // "…" on a line of its own
        }
    }
    QString wrapped;
    for (const Line& line : lines) wrapped += line.text + line.after;
    // Drops the break after the last line; an empty text thus comes back empty.
    wrapped.chop(1);
    return wrapped;
}

}  // namespace

QString plainToolTip(const QString& text, const QWidget* shownBy) {
    const QString wrapped = wrappedToolTip(text, shownBy);
    if (!Qt::mightBeRichText(wrapped)) return wrapped;
    // pre-wrap keeps runs of blanks and line breaks as the plain text had them.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + wrapped.toHtmlEscaped() + QStringLiteral("</p>");
}

FormHeading formHeading(QWidget* parent) {
    FormHeading heading;
    heading.title = plainLabel(QStringLiteral("titleLabel"), parent);
    heading.title->setFont(font(14, QFont::Bold));
    heading.title->setWordWrap(true);
    heading.subtitle = plainLabel(QStringLiteral("subtitleLabel"), parent);
    heading.subtitle->setFont(font(11));
    heading.subtitle->setWordWrap(true);
    setTextColor(heading.subtitle, secondaryText(parent->palette()));
    return heading;
}

QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("separator"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QString trimmedBlanks(const QString& text) {
    // "\t a b \n" becomes "a b \n", since the line feed stops the trim at the end; an all-blank
    // text becomes empty.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t')) ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t')) --end;
    return text.mid(begin, end - begin);
}

DialogButtons dialogButtons(QWidget* parent, const QString& acceptName, const QString& rejectName) {
    DialogButtons buttons;
    buttons.box = new QDialogButtonBox(parent);
    // The buttons get no text here; their object names tell them apart.
    buttons.accept = buttons.box->addButton(QString(), QDialogButtonBox::AcceptRole);
    buttons.accept->setObjectName(acceptName);
    buttons.reject = buttons.box->addButton(QString(), QDialogButtonBox::RejectRole);
    buttons.reject->setObjectName(rejectName);
    buttons.accept->setDefault(true);
    buttons.accept->setAutoDefault(true);
    // Reject is not auto-default, so giving it focus does not make Return press it instead of
    // accept.
    buttons.reject->setAutoDefault(false);
    return buttons;
}

void centreOnScreen(QWidget* window) {
    if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        // frameGeometry includes the window frame, so the whole window is centred, not just its
        // client area. With no screen at all, the window stays put.
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

void presentKeyboardWindow(QWidget* window, std::optional<platform::ActivationPolicy>& savedPolicy) {
    platform::setWindowLevel(window, platform::WindowLevel::floating);
    // Only the first call saves the current policy. Later calls leave the saved one as it is, so
    // it still holds the policy from before any such window.
    if (!savedPolicy) {
        savedPolicy = platform::activationPolicy();
        platform::setActivationPolicy(platform::ActivationPolicy::regular);
    }
    platform::bringToFront(window);
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    // The colour goes to the window text, text and button text roles alike, so labels, text fields
    // and buttons all take it.
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

void showStatus(QLabel* label, const QString& text, Tone tone) {
    const QPalette& palette = label->palette();
    // Error maps to red, notice to green, and warning, the remaining tone, to orange.
    setTextColor(label, tone == Tone::error    ? red(palette)
                        : tone == Tone::notice ? green(palette)
                                               : orange(palette));
    label->setText(text);
    label->show();
}

// --- ControlledDialog -----------------------------------------------------------------

void ControlledDialog::reject() {
    // QDialog::reject is not called, so Escape never hides the dialog itself; without onEscape it
    // does nothing.
    if (onEscape) onEscape();
}

void ControlledDialog::closeEvent(QCloseEvent* event) {
    // The close is always refused; only onCloseRequest, when set, can act on it.
    event->ignore();
    if (onCloseRequest) onCloseRequest();
}

// --- Spinner --------------------------------------------------------------------------

namespace {
constexpr int spokes = 12;
}

Spinner::Spinner(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); }

QSize Spinner::sizeHint() const {
    const int side = fontMetrics().height();
    return {side, side};
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    QColor color = secondaryText(palette());
    for (int spoke = 0; spoke < spokes; ++spoke) {
        // The newest spoke is the darkest; the others fade behind it.
        const int age = (step_ - spoke + spokes) % spokes;
        color.setAlphaF(float(1.0 - 0.75 * age / (spokes - 1)));
        painter.setPen(QPen(color, side / 9.0, Qt::SolidLine, Qt::RoundCap));
        // Each spoke runs from 22% to 44% of the side above the centre; the painter then turns 30
        // degrees for the next.
        painter.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.44));
        painter.rotate(360.0 / spokes);
    }
}

void Spinner::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_.timerId()) return QWidget::timerEvent(event);
    // One step per 80 ms tick, so a full turn of 12 steps takes 960 ms.
    step_ = (step_ + 1) % spokes;
    update();
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start(80, this);
}

void Spinner::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

}  // namespace certificatewindowstyle

namespace certificatewindowstyle {

ElidingLabel::ElidingLabel(const QString& objectName, QWidget* parent) : QLabel(parent) {
    setObjectName(objectName);
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setProperty("korvalithElides", true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ElidingLabel::setFullText(const QString& text) {
    full_ = text;
    // sizeHint is measured from full_, so the layout is told it changed before the text is cut to
    // the current width.
    updateGeometry();
    elide();
}

QSize ElidingLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    // Wide enough for the whole text plus margins and two pixels, so a layout with room shows it
    // uncut.
    return {fontMetrics().horizontalAdvance(full_) + margins.left() + margins.right() + 2,
            QLabel::sizeHint().height()};
}

// At most 48 pixels wide, so a layout can squeeze the label and let it elide.
QSize ElidingLabel::minimumSizeHint() const { return {qMin(sizeHint().width(), 48), QLabel::minimumSizeHint().height()}; }

void ElidingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidingLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) elide();
}

void ElidingLabel::elide() {
    // A negative contents width is clamped to 0. The tool tip shows the whole text only when it
    // was cut.
    const int room = contentsRect().width();
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, qMax(room, 0));
    QLabel::setText(shown);
    setToolTip(shown == full_ ? QString() : plainToolTip(full_, this));
}

}  // namespace certificatewindowstyle
