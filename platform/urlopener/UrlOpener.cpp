/*
 * One process-wide opener that hands each address to QDesktopServices::openUrl and ignores whether
 * it succeeded.
 */
#include "platform/urlopener/UrlOpener.h"

#include <QDesktopServices>

namespace platform {
namespace {

class DesktopUrlOpener final : public UrlOpener {
public:
    void open(const QUrl& url) override { QDesktopServices::openUrl(url); }
};

}  // namespace

UrlOpener& UrlOpener::system() {
    static DesktopUrlOpener opener;
    return opener;
}

}  // namespace platform
