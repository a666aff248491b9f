#include "agent/core/TrayIcon.h"

#include <QFile>
#include <QImage>
#include <gtest/gtest.h>

namespace {

using trayicon::Variant;

// Both icons are compiled in and draw a badge that fills the square at every
// panel size: opaque in the middle, rounded (clear) in the corners.
TEST(TrayIcon, BothVariantsDrawAtEveryPanelSize) {
    for (Variant variant : {Variant::normal, Variant::updateRequired}) {
        ASSERT_TRUE(QFile::exists(trayicon::resourcePath(variant)));
        for (int size : {16, 22, 24, 32}) {
            for (qreal ratio : {1.0, 2.0}) {
                SCOPED_TRACE(testing::Message() << size << " px at " << ratio);
                const QImage image = trayicon::pixmap(variant, size, ratio).toImage();
                ASSERT_EQ(image.size(), QSize(qRound(size * ratio), qRound(size * ratio)));
                EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 8).alpha(), 255);
                EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
                EXPECT_EQ(image.pixelColor(image.width() - 1, image.height() - 1).alpha(), 0);
            }
        }
    }
}

TEST(TrayIcon, TheWarningVariantLooksDifferent) {
    // The badge colour just inside the left edge: blue normally, amber while an update is required.
    const QColor normal = trayicon::pixmap(Variant::normal, 32).toImage().pixelColor(4, 16);
    const QColor warning = trayicon::pixmap(Variant::updateRequired, 32).toImage().pixelColor(4, 16);
    EXPECT_GT(normal.blue(), normal.red());
    EXPECT_GT(warning.red(), warning.blue());
    const QIcon icon = trayicon::icon(Variant::normal);
    for (int size : {16, 22, 24, 32}) EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
}

}  // namespace
