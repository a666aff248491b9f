#include "agent/foundation/RemoteSessionStore.h"

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/CredentialListCache.h"
#include "agent/foundation/KeychainItem.h"
#include "agent/foundation/LogUtils.h"
#include "platform/files/AtomicFile.h"
#include "platform/settings/Preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <utility>

namespace {

const QString kCredentialCountKey = QStringLiteral("KorvalithCredentialCount");

KeychainItem sessionItem() {
    return KeychainItem(QString::fromUtf8(RemoteSessionStore::kService), QString::fromUtf8(RemoteSessionStore::kAccount));
}

// Read and written from the start-up's lookup thread too.
QMutex stateLock;
std::optional<RemoteSessionStore::Session> lastKnownSession;

// A refresh token the store is still to take in place of the one it holds.
struct PendingToken {
    QString spent;
    std::optional<QString> successor;
    friend bool operator==(const PendingToken&, const PendingToken&) = default;
};
std::optional<PendingToken> pendingToken;

// A session this process decided that the store did not take: no answer in
// time, locked, stopped. The session the agent holds until the first call
// the store answers writes it.
struct HeldSession {
    RemoteSessionStore::Session session;
    bool flagGiven;  // else the stored session's flag, read when the store answers
    friend bool operator==(const HeldSession&, const HeldSession&) = default;
};
std::optional<HeldSession> heldSession;

QString configuredIssuer;

QString issuer() {
    const QMutexLocker locked(&stateLock);
    return configuredIssuer;
}

// Another service's session is said once, not at every read while it is stored.
bool firstTimeSaid(const QString& otherIssuer) {
    static QString said;
    const QMutexLocker locked(&stateLock);
    return std::exchange(said, otherIssuer) != otherIssuer;
}

void setLastKnown(std::optional<RemoteSessionStore::Session> session) {
    const QMutexLocker locked(&stateLock);
    lastKnownSession = std::move(session);
}

std::optional<PendingToken> pending() {
    const QMutexLocker locked(&stateLock);
    return pendingToken;
}

// Unless another replacement took its place meanwhile.
void dropPending(const PendingToken& done) {
    const QMutexLocker locked(&stateLock);
    if (pendingToken == done) pendingToken.reset();
}

std::optional<HeldSession> held() {
    const QMutexLocker locked(&stateLock);
    return heldSession;
}

void hold(HeldSession session, const QString& why) {
    {
        const QMutexLocker locked(&stateLock);
        heldSession = std::move(session);
    }
    LogUtils::error(QStringLiteral("Sesiunea nu a ajuns în depozitul de secrete (%1) — o păstrez în memorie și o "
                                   "scriu la primul lui răspuns")
                        .arg(why));
}

// Unless a newer decision took its place meanwhile; every one when none is named.
void dropHeld(const std::optional<HeldSession>& done = std::nullopt) {
    const QMutexLocker locked(&stateLock);
    if (!done || heldSession == done) heldSession.reset();
}

// Writes the whole session (with an empty refresh token left out); 0 on
// success, else the store's status.
qint32 write(RemoteSessionStore::Session& session) {
    QJsonObject object{{QStringLiteral("email"), session.email}, {QStringLiteral("credentialID"), session.credentialID}};
    if (session.refreshToken && !session.refreshToken->isEmpty())
        object.insert(QStringLiteral("refreshToken"), *session.refreshToken);
    else
        session.refreshToken.reset();
    if (session.staySignedIn) object.insert(QStringLiteral("staySignedIn"), QStringLiteral("1"));
    // Every session written is this service's: another's is never given out to be written back.
    if (const QString issued = issuer(); !issued.isEmpty()) object.insert(QStringLiteral("issuer"), issued);
    // Serialising an object of strings cannot fail here.
    const qint32 status = sessionItem().replace(KeychainItem::serialize(object));
    if (status != 0) {
        LogUtils::error(QStringLiteral("RemoteSession: save failed (OSStatus %1)").arg(status));
        return status;
    }
    // Replaced in place: an ended session's item, if it was one, is gone.
    QFile::remove(RemoteSessionStore::endedMarkerPath());
    LogUtils::info(QStringLiteral("RemoteSession: saved (credentialID=%1)").arg(session.credentialID));
    setLastKnown(session);
    return 0;
}

// The session in a value the store gave; none when it is not one whole, or
// when another service issued it (then `otherIssuer` names that one).
std::optional<RemoteSessionStore::Session> sessionFrom(const QByteArray& value,
                                                       std::optional<QString>* otherIssuer = nullptr) {
    const auto object = KeychainItem::stringObject(value);
    if (!object) return std::nullopt;
    const QString issued = object->value(QStringLiteral("issuer"));
    if (const QString configured = issuer(); !issued.isEmpty() && !configured.isEmpty() && issued != configured) {
        if (otherIssuer) *otherIssuer = issued;
        return std::nullopt;
    }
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
    // Ended, whatever the store still holds: only its deletion is left to do,
    // unless a session decided since is to take its place.
    const bool ended = QFileInfo::exists(endedMarkerPath());
    const std::optional<HeldSession> waiting = held();
    if (ended && !waiting) {
        {
            const QMutexLocker locked(&stateLock);
            lastKnownSession.reset();
            pendingToken.reset();
        }
        if (sessionItem().remove()) QFile::remove(endedMarkerPath());
        return {};
    }
    const platform::SecretStore::Lookup answer = sessionItem().lookup();
    using Outcome = platform::SecretStore::Lookup::Outcome;
    if (answer.outcome == Outcome::unanswered) return {std::nullopt, answer.failure, answer.locked};
    // A damaged item is an answer: no session.
    std::optional<QString> otherIssuer;
    std::optional<Session> session =
        answer.outcome == Outcome::found && !ended ? sessionFrom(answer.value, &otherIssuer) : std::nullopt;
    if (waiting) {
        Session decided = waiting->session;
        // The flag as read here, never on a second read.
        if (!waiting->flagGiven) decided.staySignedIn = session && session->staySignedIn;
        // Replaced in place: an ended session's item goes with it.
        if (write(decided) == 0) {
            dropHeld(waiting);
            LogUtils::info(QStringLiteral("Sesiunea păstrată în memorie a ajuns în depozitul de secrete"));
            session = decided;
        }
    }
    if (const std::optional<PendingToken> pendingNow = pending()) {
        if (session && session->refreshToken == pendingNow->spent) {
            // The flag and the rest as read here, never on a second read.
            session->refreshToken = pendingNow->successor;
            if (write(*session) == 0) dropPending(*pendingNow);
        } else {
            // The store holds another session, or none: it was not this one's.
            dropPending(*pendingNow);
        }
    }
    setLastKnown(session);
    if (session) otherIssuer.reset();  // a session decided here took its place
    if (otherIssuer) {
        if (firstTimeSaid(*otherIssuer))
            LogUtils::error(QStringLiteral("Sesiunea memorată a fost emisă de alt serviciu (%1) decât cel configurat (%2) — "
                                           "nu o folosesc și o închei; utilizatorul trebuie să se conecteze din nou")
                                .arg(*otherIssuer, issuer()));
        // Ended with what is tied to it; an item the store keeps now is
        // found, and never given, again at the next read.
        platform::preferences()->remove(kCredentialCountKey);
        CredentialListCache::clear();
        sessionItem().remove();
    } else {
        firstTimeSaid(QString());
    }
    return {session, std::nullopt};
}

std::optional<RemoteSessionStore::Session> RemoteSessionStore::lastKnown() {
    const QMutexLocker locked(&stateLock);
    if (heldSession) return heldSession->session;
    return lastKnownSession;
}

bool RemoteSessionStore::holdsUnsaved() {
    const QMutexLocker locked(&stateLock);
    return heldSession.has_value();
}

std::optional<RemoteSessionStore::Session> RemoteSessionStore::load() { return lookup().session; }

void RemoteSessionStore::save(const QString& email, const QString& credentialID,
                              const std::optional<QString>& refreshToken, std::optional<bool> staySignedIn) {
    // A newer decision than one still held: that one is never written over it.
    dropHeld();
    Session decided{email, credentialID, refreshToken, staySignedIn.value_or(false)};
    if (!staySignedIn) {
        const Lookup stored = lookup();
        // Written as false, the user's choice to stay signed in would be lost
        // on a guess: the store's flag is read when it answers.
        if (stored.unanswered) {
            if (const std::optional<Session> known = lastKnown()) decided.staySignedIn = known->staySignedIn;
            hold({decided, false}, *stored.unanswered);
            return;
        }
        decided.staySignedIn = stored.session && stored.session->staySignedIn;
    }
    if (write(decided) == 0) return;
    // Refused, or it never reached the store: only a store that answers refused it.
    const platform::SecretStore::Lookup now = sessionItem().lookup();
    if (now.outcome == platform::SecretStore::Lookup::Outcome::unanswered) hold({decided, true}, now.failure);
}

void RemoteSessionStore::replaceRefreshToken(const QString& spent, const std::optional<QString>& successor) {
    {
        const QMutexLocker locked(&stateLock);
        // Replaced again while the store was away: the stored token is still the first one.
        if (pendingToken && pendingToken->successor == spent) pendingToken->successor = successor;
        else pendingToken = PendingToken{spent, successor};
        if (heldSession && heldSession->session.refreshToken == spent) heldSession->session.refreshToken = successor;
    }
    lookup();
}

bool RemoteSessionStore::clear() {
    {
        const QMutexLocker locked(&stateLock);
        lastKnownSession.reset();
        pendingToken.reset();
        heldSession.reset();
    }
    platform::preferences()->remove(kCredentialCountKey);
    CredentialListCache::clear();
    // Decided before the store is asked: a store that refuses, or an end of
    // the process meanwhile, leaves only the deletion to a later call.
    QString why;
    if (!QDir().mkpath(CertificateManager::appSupportDir()) ||
        !platform::files::writeAtomically(endedMarkerPath(), {}, 0600, &why))
        LogUtils::error(QStringLiteral("RemoteSession: end not recorded (%1)").arg(why));
    if (!sessionItem().remove()) return false;
    QFile::remove(endedMarkerPath());
    return true;
}

void RemoteSessionStore::setIssuer(const QString& issuer) {
    const QMutexLocker locked(&stateLock);
    configuredIssuer = issuer;
}

QString RemoteSessionStore::endedMarkerPath() { return CertificateManager::appSupportDir() + QStringLiteral("/.session-ended"); }

int RemoteSessionStore::credentialCount() { return platform::preferences()->value(kCredentialCountKey, 0).toInt(); }

void RemoteSessionStore::setCredentialCount(int count) { platform::preferences()->setValue(kCredentialCountKey, count); }

void RemoteSessionStore::setStaySignedIn(bool staySignedIn) {
    if (const auto session = load()) save(session->email, session->credentialID, session->refreshToken, staySignedIn);
}

void RemoteSessionStore::updateRefreshToken(const QString& refreshToken) {
    if (const auto session = load()) save(session->email, session->credentialID, refreshToken);
}
