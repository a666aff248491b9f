/*
 * The system factory makes sessions that do nothing. Their start returns false, and the completion
 * handler is never kept or called, so callers take their fallback path at once.
 */
#include "platform/webauth/WebAuthenticationSession.h"

namespace platform {
namespace {

class UnavailableSession final : public WebAuthenticationSession {
public:
    bool start() override { return false; }
    void cancel() override {}
};

class UnavailableSessionFactory final : public WebAuthenticationSessionFactory {
public:
    // Address, scheme, anchor and handler are dropped unused.
    std::unique_ptr<WebAuthenticationSession> make(const QUrl&, const QString&, Anchor,
                                                   WebAuthenticationSession::CompletionHandler) override {
        return std::make_unique<UnavailableSession>();
    }
};

}  // namespace

WebAuthenticationSessionFactory& WebAuthenticationSessionFactory::system() {
    static UnavailableSessionFactory factory;
    return factory;
}

}  // namespace platform
