#pragma once

#include "platform/urlopener/UrlOpener.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>
#include <functional>
#include <optional>

// A browser for sign-in tests: it loads each page it is asked to open and
// follows the redirects, so the signing service's answer reaches the loopback
// listener the way a person's browser would deliver it. With `follows` false
// it only records the address (the person never finishes the sign-in).
class FollowingBrowser final : public platform::UrlOpener {
public:
    void open(const QUrl& url) override {
        opened.append(url);
        if (onOpen) onOpen(url);
        if (!follows) return;
        QUrl target = url;
        if (signInAs) {
            // The person signs in with another account than the one suggested.
            QUrlQuery query(target);
            query.removeAllQueryItems(QStringLiteral("login_hint"));
            query.addQueryItem(QStringLiteral("login_hint"), *signInAs);
            target.setQuery(query);
        }
        QNetworkRequest request(target);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply* reply = network_.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            ++pagesLoaded;
            reply->deleteLater();
        });
    }

    bool follows = true;
    std::optional<QString> signInAs;
    std::function<void(const QUrl&)> onOpen;
    QList<QUrl> opened;
    int pagesLoaded = 0;

private:
    QNetworkAccessManager network_;
};
