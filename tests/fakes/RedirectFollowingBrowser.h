#pragma once

#include "platform/urlopener/UrlOpener.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

// A browser stand-in that loads each page it is asked to open and follows the
// redirects, as a browser whose user is already signed in at the service
// would: the authorisation page redirects straight to the loopback address.
// With `ignore` set it opens nothing, like a browser the user walked away from.
class RedirectFollowingBrowser final : public platform::UrlOpener {
public:
    void open(const QUrl& url) override {
        opened.append(url);
        if (ignore) return;
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply* reply = network_.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    }

    bool ignore = false;
    QList<QUrl> opened;

private:
    QNetworkAccessManager network_;
};
