#pragma once

#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/RestCertificateSelectionModel.h"

#include <QLabel>
#include <QList>
#include <QWidget>
#include <functional>

// One credential in the certificate chooser: a selectable card with a radio
// indicator, the title, a badge and label/value rows. The pointer selects it
// (a double click also chooses it); hovering is reported to the chooser,
// which decides which card is hovered.
class CredentialCardView : public QWidget {
    Q_OBJECT

public:
    CredentialCardView(int index, const certificateselection::CardContent& content, QWidget* parent = nullptr);

    int index() const { return index_; }
    std::function<void(int)> onSelect;
    std::function<void()> onActivate;
    std::function<void(int, bool)> onHover;  // index, entered

    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    bool isHovered() const { return hovered_; }
    void setHovered(bool hovered);

    certificatewindowstyle::ElidingLabel* titleLabel() const { return title_; }
    QLabel* badgeLabel() const { return badge_; }  // nullptr without a badge
    // The value labels, in row order.
    const QList<certificatewindowstyle::ElidingLabel*>& valueLabels() const { return values_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void pressed(bool twice);

    int index_;
    bool selected_ = false;
    bool hovered_ = false;
    QWidget* indicator_ = nullptr;
    certificatewindowstyle::ElidingLabel* title_ = nullptr;
    QLabel* badge_ = nullptr;
    QList<certificatewindowstyle::ElidingLabel*> values_;
};
