#include "agent/foundation/RemoteSessionStore.h"

#include "agent/foundation/CredentialListCache.h"
#include "agent/foundation/KeychainItem.h"
#include "agent/foundation/LogUtils.h"
#include "platform/settings/Preferences.h"

#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

namespace {

const QString kCredentialCountKey = QStringLiteral("KorvalithCredentialCount");

KeychainItem sessionItem() {
    return KeychainItem(QString::fromUtf8(RemoteSessionStore::kService), QString::fromUtf8(RemoteSessionStore::kAccount));
}

// Read and written from the start-up's lookup thread too.
QMutex lastKnownLock;
std::optional<RemoteSessionStore::Session> lastKnownSession;

void setLastKnown(std::optional<RemoteSessionStore::Session> session) {
    const QMutexLocker locked(&lastKnownLock);
    lastKnownSession = std::move(session);
}

// The session in a value the store gave; none when it is not one whole.
std::optional<RemoteSessionStore::Session> sessionFrom(const QByteArray& value) {
    const auto object = KeychainItem::stringObject(value);
    if (!object) return std::nullopt;
    const auto email = object->constFind(QStringLiteral("email"));
    const auto credentialID = object->constFind(QStringLiteral("credentialID"));
    if (email == object->constEnd() || credentialID == object->constEnd()) return std::nullopt;
    RemoteSessionStore::Session session{*email, *credentialID, std::nullopt, false};
    if (const auto token = object->constFind(QStringLiteral("refreshToken")); token != object->constEnd())
        session.refreshToken = *token;
    session.staySignedIn = object->value(QStringLiteral("staySignedIn")) == u"1";
    return session;
}

}  // namespace

RemoteSessionStore::Lookup RemoteSessionStore::lookup() {
    const platform::SecretStore::Lookup answer = sessionItem().lookup();
    using Outcome = platform::SecretStore::Lookup::Outcome;
    if (answer.outcome == Outcome::unanswered) return {std::nullopt, answer.failure, answer.locked};
    // A damaged item is an answer: no session.
    const std::optional<Session> session = answer.outcome == Outcome::found ? sessionFrom(answer.value) : std::nullopt;
    setLastKnown(session);
    return {session, std::nullopt};
}

std::optional<RemoteSessionStore::Session> RemoteSessionStore::lastKnown() {
    const QMutexLocker locked(&lastKnownLock);
    return lastKnownSession;
}

std::optional<RemoteSessionStore::Session> RemoteSessionStore::load() { return lookup().session; }

void RemoteSessionStore::save(const QString& email, const QString& credentialID,
                              const std::optional<QString>& refreshToken, std::optional<bool> staySignedIn) {
    bool flag = false;
    if (staySignedIn) {
        flag = *staySignedIn;
    } else {
        const Lookup stored = lookup();
        // Written as false, the user's choice to stay signed in would be lost on a guess.
        if (stored.unanswered) {
            LogUtils::error(QStringLiteral("RemoteSession: save skipped — stored session unreadable (%1)").arg(*stored.unanswered));
            return;
        }
        flag = stored.session && stored.session->staySignedIn;
    }
    QJsonObject object{{QStringLiteral("email"), email}, {QStringLiteral("credentialID"), credentialID}};
    if (refreshToken && !refreshToken->isEmpty()) object.insert(QStringLiteral("refreshToken"), *refreshToken);
    if (flag) object.insert(QStringLiteral("staySignedIn"), QStringLiteral("1"));
    // Serialising an object of strings cannot fail here.
    const qint32 status = sessionItem().replace(KeychainItem::serialize(object));
    if (status != 0) {
        LogUtils::error(QStringLiteral("RemoteSession: save failed (OSStatus %1)").arg(status));
        return;
    }
    const bool withToken = object.contains(QStringLiteral("refreshToken"));
    setLastKnown(Session{email, credentialID, withToken ? refreshToken : std::nullopt, flag});
    LogUtils::info(QStringLiteral("RemoteSession: saved (credentialID=%1)").arg(credentialID));
}

bool RemoteSessionStore::clear() {
    setLastKnown(std::nullopt);
    platform::preferences()->remove(kCredentialCountKey);
    CredentialListCache::clear();
    return sessionItem().remove();
}

int RemoteSessionStore::credentialCount() { return platform::preferences()->value(kCredentialCountKey, 0).toInt(); }

void RemoteSessionStore::setCredentialCount(int count) { platform::preferences()->setValue(kCredentialCountKey, count); }

void RemoteSessionStore::setStaySignedIn(bool staySignedIn) {
    if (const auto session = load()) save(session->email, session->credentialID, session->refreshToken, staySignedIn);
}

void RemoteSessionStore::updateRefreshToken(const QString& refreshToken) {
    if (const auto session = load()) save(session->email, session->credentialID, refreshToken);
}
