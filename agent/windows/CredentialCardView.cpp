/*
 * Builds one card of the certificate chooser from a CardContent: a radio ring, a title with an
 * optional badge, and a grid of label and value rows. The card keeps its own selected and hovered
 * flags, but a click or a pointer crossing never sets them directly. It reports through onSelect,
 * onHover and onActivate, and its owner answers with setSelected or setHovered. Presses on the
 * selectable value labels are caught by the card's event filter and take the same pressed path, so
 * a left press anywhere on the card selects it.
 */
#include "agent/windows/CredentialCardView.h"

#include "agent/foundation/Localizer.h"
#include "agent/windows/CertificateWindowStyle.h"

#include <QEnterEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace style = certificatewindowstyle;
using certificateselection::CardBadge;
using certificateselection::CardContent;

namespace {

// The radio mark: a ring, filled in the accent colour when selected.
class CardIndicator : public QWidget {
public:
    // Keeps a pointer to its card and reads isSelected on every paint, so the card must outlive
    // it. Letting mouse events pass through sends a press on the ring to the card beneath.
    explicit CardIndicator(const CredentialCardView* card, QWidget* parent) : QWidget(parent), card_(card) {
        setObjectName(QStringLiteral("indicator"));
        setFixedSize(18, 18);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The 1.5 inset on every side leaves a 15 by 15 ring. Its 1.5-wide pen, centred on that
        // edge, then stays inside the 18 by 18 widget.
        const QRectF ring = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        if (card_->isSelected()) {
            const QColor accent = style::accent(palette());
            painter.setPen(QPen(accent, 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(ring);
            painter.setPen(Qt::NoPen);
            painter.setBrush(accent);
            // The ring's radius is 7.5 and the dot's is 4.5, leaving a 3-pixel gap between the dot
            // and the ring's stroke centre.
            painter.drawEllipse(ring.center(), 4.5, 4.5);
        } else {
            painter.setPen(QPen(style::tertiaryText(palette()), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(ring);
        }
    }

private:
    // Not owned here; it is the same card that is also this widget's parent.
    const CredentialCardView* card_;
};

// A rounded tag in its colour on a 15 % tint of it.
class BadgeLabel : public QLabel {
public:
    // The colour is kept for the tint drawn in paintEvent and is also used as the text colour. The
    // fixed size policy holds the tag at its text's width within the header row.
    BadgeLabel(const QString& text, const QColor& colour, QWidget* parent) : QLabel(text, parent), colour_(colour) {
        setObjectName(QStringLiteral("badge"));
        setTextFormat(Qt::PlainText);
        setFont(style::font(11, QFont::DemiBold));
        setContentsMargins(7, 2, 7, 2);
        style::setTextColor(this, colour);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor tint = colour_;
        tint.setAlphaF(0.15f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawRoundedRect(QRectF(rect()), 5, 5);
        // Ends this painter before the base class paints the text, because QLabel::paintEvent
        // opens its own painter on the same widget.
        painter.end();
        QLabel::paintEvent(event);
    }

private:
    QColor colour_;
};

}  // namespace

// The indicator sits at the top left and a column on the right takes all spare width. The column
// holds the header and, only when content.rows is non-empty, a two-column grid.
CredentialCardView::CredentialCardView(int index, const CardContent& content, QWidget* parent)
    : QWidget(parent), index_(index) {
    setObjectName(QStringLiteral("credentialCard"));
    setAttribute(Qt::WA_Hover);
    // The card stretches to the chooser's width but keeps the height its layout asks for.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(14, 15, 14, 14);
    outer->setSpacing(12);
    indicator_ = new CardIndicator(this, this);
    outer->addWidget(indicator_, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    column->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(column, 1);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    title_ = new style::ElidingLabel(QStringLiteral("titleLabel"), this);
    title_->setFont(style::font(13.5, QFont::DemiBold));
    title_->setFullText(content.title);
    // An ignored horizontal policy lets the title shrink below its text width, so a long title
    // does not widen the card.
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(title_, 1);
    // Every badge other than none and inUse gets the expiring-soon text and the orange colour.
    if (content.badge != CardBadge::none) {
        const bool inUse = content.badge == CardBadge::inUse;
        badge_ = new BadgeLabel(L(inUse ? QStringLiteral("select.badge.inUse") : QStringLiteral("select.badge.expiresSoon")),
                                inUse ? style::green(palette()) : style::orange(palette()), this);
        header->addWidget(badge_, 0, Qt::AlignVCenter);
    }
    column->addLayout(header);

    if (!content.rows.isEmpty()) {
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(16);
        grid->setVerticalSpacing(4);
        // The label column is at least 90 wide, and column 1 takes all remaining width.
        grid->setColumnMinimumWidth(0, 90);
        grid->setColumnStretch(1, 1);
        int row = 0;
        for (const auto& cardRow : content.rows) {
            auto* label = style::plainLabel(QStringLiteral("rowLabel"), this);
            label->setText(cardRow.label);
            label->setFont(style::font(12));
            style::setTextColor(label, style::secondaryText(palette()));
            auto* value = new style::ElidingLabel(QStringLiteral("rowValue"), this);
            value->setFont(style::font(12));
            value->setFullText(cardRow.value);
            // Selectable text makes the label consume mouse presses itself. That is why the card
            // installs itself as a filter on each value.
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            value->setProperty("highlighted", cardRow.highlighted);
            value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            // Highlighted rows draw their value in orange. Other rows keep the default text
            // colour.
            if (cardRow.highlighted) style::setTextColor(value, style::orange(palette()));
            value->installEventFilter(this);
            // Appended in loop order, which is the row order valueLabels promises.
            values_.append(value);
            grid->addWidget(label, row, 0);
            grid->addWidget(value, row, 1);
            ++row;
        }
        column->addLayout(grid);
    }
}

void CredentialCardView::setSelected(bool selected) {
    // Returns early on no change, so repeated calls cause no repaint. The indicator needs its own
    // update because it paints from this flag.
    if (selected_ == selected) return;
    selected_ = selected;
    update();
    indicator_->update();
}

void CredentialCardView::setHovered(bool hovered) {
    if (hovered_ == hovered) return;
    hovered_ = hovered;
    update();
}

void CredentialCardView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    QColor border = style::separator(colours);
    QColor background = colours.color(QPalette::Base);
    // Selection wins over hover. A selected card shows the accent border and a 7 % accent blend
    // even while hovered; hover alone blends 5 % of the window text into the base.
    if (selected_) {
        border = style::accent(colours);
        background = style::blend(colours.color(QPalette::Base), border, 0.07);
    } else if (hovered_) {
        background = style::blend(colours.color(QPalette::Base), colours.color(QPalette::WindowText), 0.05);
    }
    painter.setPen(QPen(border, selected_ ? 1.5 : 1));
    painter.setBrush(background);
    // The 0.75 inset is half the thicker 1.5 pen, so the selected border is not clipped at the
    // widget's edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 10, 10);
}

// On a double click Qt delivers a press before the double-click event, so onSelect runs twice and
// onActivate runs once.
void CredentialCardView::pressed(bool twice) {
    if (onSelect) onSelect(index_);
    if (twice && onActivate) onActivate();
}

void CredentialCardView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) pressed(false);
    QWidget::mousePressEvent(event);
}

void CredentialCardView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) pressed(true);
}

void CredentialCardView::enterEvent(QEnterEvent* event) {
    // Only reports the crossing. hovered_ changes when the owner calls setHovered.
    if (onHover) onHover(index_, true);
    QWidget::enterEvent(event);
}

void CredentialCardView::leaveEvent(QEvent* event) {
    if (onHover) onHover(index_, false);
    QWidget::leaveEvent(event);
}

bool CredentialCardView::eventFilter(QObject* watched, QEvent* event) {
    // The selectable values take the clicks; the card still selects.
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) pressed(event->type() == QEvent::MouseButtonDblClick);
    }
    // The base result lets the value label still receive the press, so text selection keeps
    // working.
    return QWidget::eventFilter(watched, event);
}
