#pragma once

#include <QUrl>

namespace platform {

// Opens a web address in the user's default browser. Whether the browser
// actually showed it cannot be known, so nothing is reported back.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual void open(const QUrl& url) = 0;

    // The desktop's opener (QDesktopServices, that is xdg-open or the
    // handler registered with QDesktopServices::setUrlHandler).
    static UrlOpener& system();
};

}  // namespace platform
