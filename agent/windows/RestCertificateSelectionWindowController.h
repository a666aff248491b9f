#pragma once

#include "agent/foundation/CredentialInfo.h"
#include "agent/windows/BoundedText.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "platform/activation/ActivationPolicy.h"
#include "platform/clock/Clock.h"

#include <QDialog>
#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class CredentialCardView;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QDialogButtonBox;

// The window in which the user picks one of the account's cloud credentials:
// a card per credential, pulsing placeholders while the list loads, and a
// hint while a cached list is being refreshed. It reports the choice, or a
// cancellation, once through the completion. The window is only ever hidden,
// never closed, and is reused for every showing.
class RestCertificateSelectionWindowController : public QObject {
    Q_OBJECT

public:
    using Completion = std::function<void(std::optional<rest::CredentialInfo>)>;

    explicit RestCertificateSelectionWindowController(platform::Clock& clock = platform::Clock::system(),
                                                      QObject* parent = nullptr);
    ~RestCertificateSelectionWindowController() override;

    // Shows `credentials` (prepared: expired ones dropped, latest expiry
    // first) for choosing; the installed credential is preselected. A
    // completion still pending is dropped without being called.
    void choose(const QList<rest::CredentialInfo>& credentials, const std::optional<QString>& currentCredentialID,
                Completion completion);
    // Two pulsing placeholders while the owner fetches the list.
    void showLoading(const std::optional<QString>& currentCredentialID);
    // A fresh list while the chooser is open; the selected credential stays selected.
    void update(const QList<rest::CredentialInfo>& credentials);
    void setRefreshing(bool refreshing);
    void refreshTexts();
    // Ends the chooser once: hides it, restores the activation policy and
    // calls the completion. Later calls do nothing.
    void complete(std::optional<rest::CredentialInfo> credential);
    void dismiss();
    void dismissLoading();
    // Shows the open chooser above everything again.
    void bringToFront();

    bool isOpen() const;
    bool isLoading() const { return isLoading_; }
    bool isRefreshing() const { return isRefreshing_; }
    // The window, made at its first use.
    QDialog* win() const;

    const QList<rest::CredentialInfo>& credentials() const { return credentials_; }
    int selectedIndex() const { return selectedIndex_; }
    std::optional<int> hoveredIndex() const { return hoveredIndex_; }
    const std::optional<QString>& currentCredentialID() const { return currentCredentialID_; }
    const QList<CredentialCardView*>& cards() const { return cards_; }

    // The actions of the two buttons.
    void didTapChoose();
    void didTapCancel();

private:
    void ensureInterface();
    void buildInterface();
    void updateChooseButton();
    void rebuildCards();
    void present();
    void select(int index);
    void chooseSelected();
    void hover(int index, bool entered);
    void setHovered(std::optional<int> index);
    void updateScrollerGutter();
    void scrollContentBoundsDidChange();

    platform::Clock& clock_;
    QList<rest::CredentialInfo> credentials_;
    int selectedIndex_ = 0;
    Completion completion_;
    bool didComplete_ = false;
    bool isLoading_ = false;
    bool isRefreshing_ = false;
    std::optional<platform::ActivationPolicy> savedActivationPolicy_;
    std::unique_ptr<QDialog> win_;
    QLabel* titleLabel_ = nullptr;
    QLabel* subtitleLabel_ = nullptr;
    QVBoxLayout* cardStack_ = nullptr;
    QScrollArea* scrollView_ = nullptr;
    QPushButton* chooseButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    QVBoxLayout* mainStack_ = nullptr;
    QList<CredentialCardView*> cards_;
    std::optional<int> hoveredIndex_;
    std::optional<QString> currentCredentialID_;
    certificatewindowstyle::WrappingLabel* hintLabel_ = nullptr;
};
