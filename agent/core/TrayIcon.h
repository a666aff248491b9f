#pragma once

#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

// The agent's icon in the desktop's tray, from bundled SVGs: a white pen on a
// blue badge, and an amber badge with an exclamation mark while an update is
// required. Badges rather than tinted glyphs, since Linux panels come light
// and dark and do not tint tray icons.
namespace trayicon {

enum class Variant { normal, updateRequired };

QString resourcePath(Variant variant);
// Drawn at the usual panel sizes (16, 22, 24, 32 px and their double) so no
// panel scales a bitmap.
QIcon icon(Variant variant);
QPixmap pixmap(Variant variant, int size, qreal devicePixelRatio = 1.0);
void paint(QPainter& painter, const QRectF& target, Variant variant);

}  // namespace trayicon
