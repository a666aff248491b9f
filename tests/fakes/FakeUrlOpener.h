#pragma once

#include "platform/urlopener/UrlOpener.h"

#include <QList>
#include <QUrl>
#include <functional>

// Records every address it is asked to open; a test may react to each.
class FakeUrlOpener final : public platform::UrlOpener {
public:
    void open(const QUrl& url) override {
        opened.append(url);
        if (onOpen) onOpen(url);
    }

    QList<QUrl> opened;
    std::function<void(const QUrl&)> onOpen;
};
