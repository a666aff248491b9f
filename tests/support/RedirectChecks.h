#pragma once

#include <QList>
#include <QNetworkReply>
#include <QSet>
#include <QString>
#include <gtest/gtest.h>
#include <type_traits>

// What a call that a server's redirects sent on shows, whichever client made
// it (the REST service's, the legacy SOAP service's).
namespace testsupport::redirects {

// The requests the call sent reached each address once at most (`address`
// tells where one went), every one a POST with the body the call began with.
template <typename Request, typename Address>
void expectEachAddressReachedOnce(const QList<Request>& requests, Address address) {
    QSet<std::decay_t<decltype(address(requests.first()))>> addresses;
    for (const Request& request : requests) {
        addresses.insert(address(request));
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, requests.first().body);
    }
    EXPECT_EQ(addresses.size(), requests.size()) << "an address was reached twice";
}

// The call failed as `refusedStatus` says: a 3xx when that answer stands as
// an HTTP error, -1 when the redirect looped back and Qt ended the call.
// `message`: the text the person reads for the error.
template <typename Error>
void expectRefused(const Error& error, int refusedStatus, const QString& message) {
    using Kind = typename Error::Kind;
    if (refusedStatus > 0) {
        EXPECT_EQ(error.kind(), Kind::httpError);
        EXPECT_EQ(error.status(), refusedStatus);
        return;
    }
    EXPECT_EQ(error.kind(), Kind::networkError);
    EXPECT_EQ(error.networkCode(), QNetworkReply::TooManyRedirectsError);
    EXPECT_EQ(message, QStringLiteral("Too many redirects"));
}

}  // namespace testsupport::redirects
