/*
 * A non-modal dialog that offers credentials as cards built from the certificateselection model
 * and hands the one chosen to a completion. choose() or showLoading() set the state and present
 * the window; update() and setRefreshing() change it while it is open; complete() ends a round
 * exactly once, hiding the window, restoring the saved activation policy and calling the
 * completion. The widgets are built lazily by ensureInterface, and refreshTexts and
 * updateChooseButton do nothing before that, so state may be set first.
 */
#include "agent/windows/RestCertificateSelectionWindowController.h"

#include "agent/foundation/Localizer.h"
#include "agent/windows/BoundedText.h"
#include "agent/windows/CredentialCardView.h"
#include "agent/windows/RestCertificateSelectionModel.h"
#include "agent/windows/SkeletonCardView.h"
#include "agent/windows/WindowFit.h"
#include "platform/windows/WindowLevel.h"

#include <QApplication>
#include <QCursor>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

namespace style = certificatewindowstyle;
namespace model = certificateselection;

// Only the clock reference is kept here; it is read for every prepare and card build, so it must
// outlive the controller.
RestCertificateSelectionWindowController::RestCertificateSelectionWindowController(platform::Clock& clock,
                                                                                   QObject* parent)
    : QObject(parent), clock_(clock) {}

// Asking for the window builds it, so callers always get a dialog.
QDialog* RestCertificateSelectionWindowController::win() const {
    const_cast<RestCertificateSelectionWindowController*>(this)->ensureInterface();
    return win_.get();
}

// Built when first needed: most agents never show a chooser, and need not
// carry it (nor the fonts it loads) until one does.
void RestCertificateSelectionWindowController::ensureInterface() {
    if (win_) return;
    buildInterface();
    refreshTexts();
}

// If the controller goes away while presented, the activation policy saved when presenting is put
// back here, as complete() would have done.
RestCertificateSelectionWindowController::~RestCertificateSelectionWindowController() {
    if (savedActivationPolicy_) platform::setActivationPolicy(*savedActivationPolicy_);
}

void RestCertificateSelectionWindowController::buildInterface() {
    win_ = std::make_unique<QDialog>();
    win_->setObjectName(QStringLiteral("win"));
    win_->setModal(false);
    win_->setSizeGripEnabled(false);
    win_->resize(520, 420);
    // Escape, the close button and Cancel all end the chooser without a credential.
    connect(win_.get(), &QDialog::rejected, this, [this] { complete(std::nullopt); });

    mainStack_ = new QVBoxLayout(win_.get());
    mainStack_->setObjectName(QStringLiteral("mainStack"));
    mainStack_->setContentsMargins(26, 22, 10, 20);
    mainStack_->setSpacing(12);

    titleLabel_ = style::plainLabel(QStringLiteral("titleLabel"), win_.get());
    titleLabel_->setFont(style::font(15, QFont::Bold));
    titleLabel_->setContentsMargins(0, 0, 16, 0);
    mainStack_->addWidget(titleLabel_);

    subtitleLabel_ = style::plainLabel(QStringLiteral("subtitleLabel"), win_.get());
    subtitleLabel_->setFont(style::font(12));
    subtitleLabel_->setWordWrap(true);
    subtitleLabel_->setContentsMargins(0, 0, 16, 0);
    style::setTextColor(subtitleLabel_, style::secondaryText(win_->palette()));
    mainStack_->addWidget(subtitleLabel_);

    // A resizable widget with no horizontal bar makes the cards follow the viewport width instead
    // of scrolling sideways.
    scrollView_ = new QScrollArea(win_.get());
    scrollView_->setObjectName(QStringLiteral("scrollView"));
    scrollView_->setFrameShape(QFrame::NoFrame);
    scrollView_->setWidgetResizable(true);
    scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollView_->setMinimumHeight(220);
    scrollView_->viewport()->setAutoFillBackground(false);
    auto* document = new QWidget;
    document->setObjectName(QStringLiteral("documentView"));
    document->setAutoFillBackground(false);
    cardStack_ = new QVBoxLayout(document);
    cardStack_->setObjectName(QStringLiteral("cardStack"));
    cardStack_->setSpacing(10);
    cardStack_->setAlignment(Qt::AlignTop);
    scrollView_->setWidget(document);
    mainStack_->addWidget(scrollView_, 1);
    // Scrolling moves cards under a still pointer, so the hover is recomputed on every scroll
    // position change.
    connect(scrollView_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &RestCertificateSelectionWindowController::scrollContentBoundsDidChange);
    updateScrollerGutter();

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(0, 0, 16, 0);
    footer->setSpacing(12);
    // Two lines fit beside the buttons before the hint is cut.
    hintLabel_ = new style::WrappingLabel(QStringLiteral("hintLabel"), win_.get());
    hintLabel_->setFont(style::font(12));
    hintLabel_->setMaximumLines(2);
    hintLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    style::setTextColor(hintLabel_, style::secondaryText(win_->palette()));
    footer->addWidget(hintLabel_, 1, Qt::AlignVCenter);
    const style::DialogButtons buttons =
        style::dialogButtons(win_.get(), QStringLiteral("chooseButton"), QStringLiteral("cancelButton"));
    buttons_ = buttons.box;
    chooseButton_ = buttons.accept;
    cancelButton_ = buttons.reject;
    connect(chooseButton_, &QPushButton::clicked, this, &RestCertificateSelectionWindowController::didTapChoose);
    connect(cancelButton_, &QPushButton::clicked, this, &RestCertificateSelectionWindowController::didTapCancel);
    footer->addWidget(buttons_);
    mainStack_->addLayout(footer);
}

void RestCertificateSelectionWindowController::updateScrollerGutter() {
    // Scroll bars that float over the content need room kept free for them.
    const bool overlay = scrollView_->style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, scrollView_);
    cardStack_->setContentsMargins(0, 0, overlay ? 16 : 2, 2);
}

// --- Operations ---------------------------------------------------------------

void RestCertificateSelectionWindowController::choose(const QList<rest::CredentialInfo>& credentials,
                                                      const std::optional<QString>& currentCredentialID,
                                                      Completion completion) {
    // The list is filtered and sorted once here; the stored completion replaces any earlier one
    // without calling it, and clearing didComplete_ lets the same controller run another round.
    credentials_ = model::prepare(credentials, clock_.now());
    completion_ = std::move(completion);
    isRefreshing_ = false;
    didComplete_ = false;
    hoveredIndex_.reset();
    // The first selection is the installed credential if listed, else index 0.
    selectedIndex_ = model::selectionAfterUpdate(credentials_, std::nullopt, currentCredentialID);
    currentCredentialID_ = currentCredentialID;
    isLoading_ = false;
    ensureInterface();
    updateChooseButton();
    refreshTexts();
    rebuildCards();
    present();
}

// No completion is held while loading, so a dismissLoading() ends the round calling nobody; a
// later choose() supplies the completion. The two skeleton cards stand in for the list.
void RestCertificateSelectionWindowController::showLoading(const std::optional<QString>& currentCredentialID) {
    currentCredentialID_ = currentCredentialID;
    credentials_.clear();
    completion_ = nullptr;
    didComplete_ = false;
    hoveredIndex_.reset();
    isLoading_ = true;
    ensureInterface();
    updateChooseButton();
    refreshTexts();
    rebuildCards();
    present();
}

void RestCertificateSelectionWindowController::update(const QList<rest::CredentialInfo>& credentials) {
    // Ignored unless the list is on screen: a hidden, finished or still-loading chooser keeps its
    // state.
    if (!win_ || !win_->isVisible() || didComplete_ || isLoading_) return;
    // The identifier of the current selection is taken before the list is replaced, so the same
    // credential is selected again even if its index changed.
    std::optional<QString> selectedID = currentCredentialID_;
    if (selectedIndex_ >= 0 && selectedIndex_ < credentials_.size()) selectedID = credentials_[selectedIndex_].credentialID;
    credentials_ = model::prepare(credentials, clock_.now());
    selectedIndex_ = model::selectionAfterUpdate(credentials_, selectedID, currentCredentialID_);
    hoveredIndex_.reset();
    isRefreshing_ = false;
    refreshTexts();
    rebuildCards();
    win_->layout()->activate();
    win_->setMinimumSize(QSize(480, 360).boundedTo(style::availableContentSize(win_.get())));
}

// Only the hint text depends on this flag, so no cards are rebuilt.
void RestCertificateSelectionWindowController::setRefreshing(bool refreshing) {
    isRefreshing_ = refreshing;
    refreshTexts();
}

void RestCertificateSelectionWindowController::refreshTexts() {
    if (!win_) return;  // the texts come with the window
    const model::ChooserTexts texts =
        model::chooserTexts(currentCredentialID_.has_value(), isLoading_, isRefreshing_, int(credentials_.size()));
    win_->setWindowTitle(texts.windowTitle);
    titleLabel_->setText(texts.heading);
    subtitleLabel_->setText(texts.subtitle);
    hintLabel_->setText(texts.hint);
    cancelButton_->setText(L(QStringLiteral("button.cancel")));
    updateChooseButton();
}

void RestCertificateSelectionWindowController::updateChooseButton() {
    if (!win_) return;
    const model::ChooseButton state = model::chooseButton(credentials_, selectedIndex_, currentCredentialID_, isLoading_);
    chooseButton_->setText(L(state.titleKey));
    chooseButton_->setEnabled(state.enabled);
}

void RestCertificateSelectionWindowController::complete(std::optional<rest::CredentialInfo> credential) {
    // A second call, for example the rejected signal after Cancel, is a no-op, so the completion
    // runs at most once per round.
    if (didComplete_) return;
    didComplete_ = true;
    isLoading_ = false;
    updateChooseButton();
    if (win_) win_->hide();
    if (savedActivationPolicy_) {
        platform::setActivationPolicy(*savedActivationPolicy_);
        savedActivationPolicy_.reset();
    }
    // The completion is moved out before it is called, so it may start a new round with choose()
    // and install a new completion without this call clearing it.
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(std::move(credential));
}

void RestCertificateSelectionWindowController::dismiss() { complete(std::nullopt); }

void RestCertificateSelectionWindowController::dismissLoading() {
    // Ends the round only during loading; a list already shown stays open.
    if (isLoading_) complete(std::nullopt);
}

bool RestCertificateSelectionWindowController::isOpen() const {
    return win_ && win_->isVisible() && !didComplete_ && !isLoading_;
}

void RestCertificateSelectionWindowController::bringToFront() {
    if (win_ && win_->isVisible()) platform::bringToFront(win_.get());
}

void RestCertificateSelectionWindowController::didTapChoose() { chooseSelected(); }

void RestCertificateSelectionWindowController::didTapCancel() { complete(std::nullopt); }

// --- Cards --------------------------------------------------------------------

void RestCertificateSelectionWindowController::rebuildCards() {
    // Later, not now: a card may be the one whose double click got us here.
    while (QLayoutItem* item = cardStack_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    cards_.clear();
    QWidget* document = scrollView_->widget();
    if (isLoading_) {
        // Returning before the loop leaves cards_ empty, so select and hover find nothing to mark
        // while loading.
        for (int i = 0; i < 2; ++i) cardStack_->addWidget(new SkeletonCardView(document));
        return;
    }
    const QDateTime now = clock_.now();
    const AppLanguage language = Localizer::shared().currentLanguage();
    for (int index = 0; index < credentials_.size(); ++index) {
        const auto& credential = credentials_[index];
        const bool current = currentCredentialID_ && *currentCredentialID_ == credential.credentialID;
        auto* card = new CredentialCardView(index, model::cardModel(credential, current, now, language), document);
        // Each callback checks that the controller still exists, since a card may outlive it until
        // its deferred deletion runs.
        QPointer<RestCertificateSelectionWindowController> self(this);
        card->onSelect = [self](int i) {
            if (self) self->select(i);
        };
        card->onActivate = [self] {
            if (self) self->chooseSelected();
        };
        card->onHover = [self](int i, bool entered) {
            if (self) self->hover(i, entered);
        };
        cardStack_->addWidget(card);
        cards_.append(card);
    }
    for (CredentialCardView* card : cards_) card->setSelected(card->index() == selectedIndex_);
    updateChooseButton();
}

void RestCertificateSelectionWindowController::select(int index) {
    // Out-of-range indices are ignored, so a stale card index cannot move the selection past the
    // list.
    if (index < 0 || index >= credentials_.size()) return;
    selectedIndex_ = index;
    for (CredentialCardView* card : cards_) card->setSelected(card->index() == index);
    updateChooseButton();
}

void RestCertificateSelectionWindowController::chooseSelected() {
    switch (model::chooseAction(credentials_, selectedIndex_, currentCredentialID_)) {
    case model::ChooseAction::completeWithNone: complete(std::nullopt); return;
    case model::ChooseAction::stayOpen: return;
    case model::ChooseAction::completeWithSelected: complete(credentials_[selectedIndex_]); return;
    }
}

void RestCertificateSelectionWindowController::setHovered(std::optional<int> index) {
    hoveredIndex_ = index;
    for (CredentialCardView* card : cards_) card->setHovered(index && card->index() == *index);
}

// A leave only clears the hover if it belongs to the hovered card, so a leave that arrives after
// the next card's enter does not wipe the new hover.
void RestCertificateSelectionWindowController::hover(int index, bool entered) {
    if (entered) {
        if (hoveredIndex_ != index) setHovered(index);
    } else if (hoveredIndex_ == index) {
        setHovered(std::nullopt);
    }
}

void RestCertificateSelectionWindowController::scrollContentBoundsDidChange() {
    // Scrolling moves the cards under a pointer that stays still.
    const QPoint pointer = QCursor::pos();
    QWidget* viewport = scrollView_->viewport();
    // A pointer outside the visible viewport hovers nothing, even over a card scrolled out of view
    // beneath it.
    if (viewport->rect().contains(viewport->mapFromGlobal(pointer))) {
        for (CredentialCardView* card : cards_) {
            if (card->rect().contains(card->mapFromGlobal(pointer))) {
                if (hoveredIndex_ != card->index()) setHovered(card->index());
                return;
            }
        }
    }
    if (hoveredIndex_) setHovered(std::nullopt);
}

// --- Window -------------------------------------------------------------------

void RestCertificateSelectionWindowController::present() {
    // Only the first presentation resizes and centres the window; presenting it again while shown
    // keeps where the user put it.
    const bool wasVisible = win_->isVisible();
    win_->layout()->activate();
    // Never larger than the screen, however small the screen.
    const QSize room = style::availableContentSize(win_.get());
    win_->setMinimumSize(QSize(480, 360).boundedTo(room));
    win_->setMaximumSize(room);
    if (!wasVisible) {
        win_->resize(win_->size().boundedTo(room));
        style::centreOnScreen(win_.get());
    }
    // complete() and the destructor restore whatever policy savedActivationPolicy_ holds after
    // this call.
    style::presentKeyboardWindow(win_.get(), savedActivationPolicy_);
}
