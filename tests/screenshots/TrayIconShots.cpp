// The tray icon as panels show it: both variants at 16, 22, 24 and 32 px on a
// light and a dark panel.
#include "agent/core/TrayIcon.h"
#include "tests/screenshots/Screenshots.h"

#include <QPainter>

namespace {

// Draws every icon of both variants onto one fixed 360 by 144 sheet, so a single capture holds
// both panels.
class TrayIconSheet final : public QWidget {
public:
    TrayIconSheet() { setFixedSize(360, 144); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor panels[] = {QColor(0xf0, 0xf0, 0xf0), QColor(0x2a, 0x2a, 0x2e)};
        for (int row = 0; row < 2; ++row) {
            // Each panel colour gets a 72 px strip, with the light one on top and the dark one
            // starting at y 72.
            const QRect strip(0, row * 72, width(), 72);
            painter.fillRect(strip, panels[row]);
            int x = 12;
            for (auto variant : {trayicon::Variant::normal, trayicon::Variant::updateRequired}) {
                for (int size : {16, 22, 24, 32}) {
                    const QPixmap image = trayicon::pixmap(variant, size, devicePixelRatioF());
                    // Icons are centred in their strip: the top strip's QRect centre is y 35, so a
                    // 32 px icon is drawn at y 19.
                    painter.drawPixmap(QPoint(x, strip.center().y() - size / 2), image);
                    x += size + 10;
                }
                // Each icon moves x by its width plus 10, and each variant by 14 more. That is 12
                // + 2 × (94 + 40 + 14) = 308 px, which fits in 360.
                x += 14;
            }
        }
    }
};

const screenshots::Registrar lightAndDark(QStringLiteral("tray-icon"), QStringLiteral("panels"), [] {
    auto* sheet = new TrayIconSheet();
    sheet->setWindowTitle(QStringLiteral("Korvalith"));
    // The Shot's shared_ptr owns the sheet, and its deleter destroys it as a QWidget once the last
    // copy is released.
    return screenshots::Shot{sheet, std::shared_ptr<void>(sheet, [](void* w) { delete static_cast<QWidget*>(w); }), {}};
});

}  // namespace
