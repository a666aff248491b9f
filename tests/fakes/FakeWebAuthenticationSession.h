/*
 * Hands out browser sessions whose every step lands in a shared Record kept in `sessions`: make()
 * stores the request and its completion handler, start() marks started with the outcome fixed when
 * the session was made, and cancel() and destruction set their flags. Nothing here calls the
 * completion handler; a test reaches it through the record, which stays readable after its session
 * is destroyed.
 */
#pragma once

#include "platform/webauth/WebAuthenticationSession.h"

#include <QList>
#include <QUrl>

// Browser sheets that a test starts (or has refuse to start) and ends as the
// user would.
class FakeWebAuthenticationSessionFactory final : public platform::WebAuthenticationSessionFactory {
public:
    struct Record {
        QUrl url;
        QString callbackScheme;
        Anchor anchor;
        platform::WebAuthenticationSession::CompletionHandler completion;
        bool started = false;
        bool cancelled = false;
        bool destroyed = false;
    };

    std::unique_ptr<platform::WebAuthenticationSession> make(
        const QUrl& url, const QString& callbackScheme, Anchor anchor,
        platform::WebAuthenticationSession::CompletionHandler completion) override {
        auto record = std::make_shared<Record>(Record{url, callbackScheme, std::move(anchor), std::move(completion)});
        sessions.append(record);
        // startSucceeds is read here, so changing it later affects only sessions made afterwards.
        return std::make_unique<Session>(record, startSucceeds);
    }

    bool startSucceeds = true;
    QList<std::shared_ptr<Record>> sessions;

private:
    class Session final : public platform::WebAuthenticationSession {
    public:
        Session(std::shared_ptr<Record> record, bool startSucceeds)
            : record_(std::move(record)), startSucceeds_(startSucceeds) {}
        ~Session() override { record_->destroyed = true; }
        bool start() override {
            record_->started = startSucceeds_;
            return startSucceeds_;
        }
        void cancel() override { record_->cancelled = true; }

    private:
        std::shared_ptr<Record> record_;
        bool startSucceeds_;
    };
};
