#include "agent/foundation/RemoteSessionStore.h"

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/CredentialListCache.h"
#include "agent/foundation/CredentialStore.h"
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
#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <mutex>
#include <utility>

namespace {

const QString kCredentialCountKey = QStringLiteral("KorvalithCredentialCount");

KeychainItem sessionItem() {
    return KeychainItem(QString::fromUtf8(RemoteSessionStore::kService), QString::fromUtf8(RemoteSessionStore::kAccount));
}

// Read and written from the start-up's lookup thread too.
QMutex stateLock;
std::optional<RemoteSessionStore::Session> lastKnownSession;

// Every decision on the stored session takes the next number: a write
// decided before the last end is ended by it too.
quint64 decisions = 0;
quint64 lastEnd = 0;
// An end whose marker could not be written: it holds here until the store
// deletes the item, a newer session replaces it, or the marker is written.
bool endUnrecorded = false;
// A call decided something while another thread had the turn: that one
// applies it before it lets go.
bool decidedElsewhere = false;

quint64 decide() {
    const QMutexLocker locked(&stateLock);
    return ++decisions;
}

// A refresh token the store is still to take in place of the one it holds.
struct PendingToken {
    QString spent;
    std::optional<QString> successor;
    quint64 decided = 0;
    friend bool operator==(const PendingToken&, const PendingToken&) = default;
};
std::optional<PendingToken> pendingToken;

// A session this process decided that the store did not take: no answer in
// time, locked, stopped, another call's turn. The session the agent holds
// until the first call the store answers writes it.
struct HeldSession {
    RemoteSessionStore::Session session;
    bool flagGiven;  // else the stored session's flag, read when the store answers
    quint64 decided = 0;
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

// The person's choice to stay signed in, not yet in the store.
struct HeldFlag {
    bool staySignedIn;
    quint64 decided = 0;
    friend bool operator==(const HeldFlag&, const HeldFlag&) = default;
};
std::optional<HeldFlag> heldFlag;

// The turn of one call on the stored session. Waited for within the caller's
// budget (the main thread's reads and decisions never wait behind a prompt);
// a worker without one waits for it. Not had: the caller is not answered,
// and the thread that has the turn applies what the caller decided.
std::timed_mutex turnLock;

void settle();

class Turn {
public:
    Turn() {
        const platform::SecretStoreBudget* budget = platform::SecretStoreBudget::current();
        std::optional<std::chrono::steady_clock::time_point> until;
        if (budget && !budget->deadline().isForever())
            until = std::chrono::steady_clock::now() + budget->deadline().remainingTimeAsDuration();
        else if (!budget && onMainThread())
            until = std::chrono::steady_clock::now() + mainThreadPatience;
        if (platform::SecretStoreStop::requested()) until = std::chrono::steady_clock::now();
        if (!until) {
            turnLock.lock();
            owned_ = true;
            return;
        }
        owned_ = turnLock.try_lock_until(*until);
        if (owned_) return;
        // Either the one that has the turn has not let go yet, and sees this,
        // or it has, and the turn is this caller's after all.
        const QMutexLocker locked(&stateLock);
        owned_ = turnLock.try_lock();
        if (!owned_) decidedElsewhere = true;
    }
    ~Turn() {
        if (!owned_) return;
        for (;;) {
            {
                const QMutexLocker locked(&stateLock);
                if (!std::exchange(decidedElsewhere, false)) {
                    turnLock.unlock();
                    return;
                }
            }
            settle();
        }
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    explicit operator bool() const { return owned_; }

    static constexpr std::chrono::milliseconds mainThreadPatience{1000};

private:
    static bool onMainThread() {
        const QCoreApplication* application = QCoreApplication::instance();
        return application && application->thread() == QThread::currentThread();
    }

    bool owned_ = false;
};

const QString busy = QStringLiteral("another keyring call is in progress");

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
        // Ended since it was decided: the end wins.
        if (session.decided < lastEnd) return;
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

std::optional<HeldFlag> heldChoice() {
    const QMutexLocker locked(&stateLock);
    return heldFlag;
}

void dropChoice(const HeldFlag& done) {
    const QMutexLocker locked(&stateLock);
    if (heldFlag == done) heldFlag.reset();
}

bool ended() {
    {
        const QMutexLocker locked(&stateLock);
        if (endUnrecorded) return true;
    }
    return QFileInfo::exists(RemoteSessionStore::endedMarkerPath());
}

// False when the marker could not be written; `why` says why.
bool recordEnd(QString* why) {
    return QDir().mkpath(CertificateManager::appSupportDir()) &&
           platform::files::writeAtomically(RemoteSessionStore::endedMarkerPath(), {}, 0600, why);
}

// The store holds no session of an end decided as number `end` or earlier.
void endReachedTheStore(quint64 end) {
    {
        const QMutexLocker locked(&stateLock);
        if (lastEnd > end) return;
        endUnrecorded = false;
    }
    platform::files::removeDurably(RemoteSessionStore::endedMarkerPath());
}

// An end held only in memory: its marker once more.
void recordEndAgain() {
    {
        const QMutexLocker locked(&stateLock);
        if (!endUnrecorded) return;
    }
    if (!recordEnd(nullptr)) return;
    const QMutexLocker locked(&stateLock);
    endUnrecorded = false;
    LogUtils::info(QStringLiteral("RemoteSession: end recorded"));
}

// Writes the whole session (with an empty refresh token left out), decided
// as number `decided`; 0 on success, else the store's status.
qint32 write(RemoteSessionStore::Session& session, quint64 decided) {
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
    LogUtils::info(QStringLiteral("RemoteSession: saved (credentialID=%1)").arg(session.credentialID));
    bool endedSince = false;
    {
        const QMutexLocker locked(&stateLock);
        endedSince = lastEnd > decided;
        // Ended while the store took it (a sign-out while it waited at the
        // prompt): the end is not undone, and the turn deletes it before
        // anyone reads it.
        if (endedSince) decidedElsewhere = true;
        else lastKnownSession = session;
    }
    // Replaced in place: an ended session's item, if it was one, is gone.
    if (!endedSince) endReachedTheStore(decided);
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

// The lookup, with the turn: what was decided and not yet stored is written
// now if the store answers.
RemoteSessionStore::Lookup lookupWithTurn() {
    recordEndAgain();
    // Ended, whatever the store still holds: only its deletion is left to do,
    // unless a session decided since is to take its place.
    quint64 end = 0;
    {
        const QMutexLocker locked(&stateLock);
        end = lastEnd;
    }
    const bool isEnded = ended();
    const std::optional<HeldSession> waiting = held();
    if (isEnded && !waiting) {
        {
            const QMutexLocker locked(&stateLock);
            lastKnownSession.reset();
            pendingToken.reset();
            heldFlag.reset();
        }
        if (sessionItem().remove()) {
            endReachedTheStore(end);
            CredentialStore::finishHeldClearing();
        }
        return {};
    }
    const platform::SecretStore::Lookup answer = sessionItem().lookup();
    using Outcome = platform::SecretStore::Lookup::Outcome;
    if (answer.outcome == Outcome::unanswered) return {std::nullopt, answer.failure, answer.locked};
    CredentialStore::finishHeldClearing();
    // A damaged item is an answer: no session.
    std::optional<QString> otherIssuer;
    std::optional<RemoteSessionStore::Session> session =
        answer.outcome == Outcome::found && !isEnded ? sessionFrom(answer.value, &otherIssuer) : std::nullopt;
    if (waiting) {
        RemoteSessionStore::Session decided = waiting->session;
        // The flag as read here, never on a second read.
        if (!waiting->flagGiven) decided.staySignedIn = session && session->staySignedIn;
        // Replaced in place: an ended session's item goes with it.
        if (write(decided, waiting->decided) == 0) {
            dropHeld(waiting);
            LogUtils::info(QStringLiteral("Sesiunea păstrată în memorie a ajuns în depozitul de secrete"));
            session = decided;
        }
    }
    if (const std::optional<PendingToken> pendingNow = pending()) {
        if (session && session->refreshToken == pendingNow->spent) {
            // The flag and the rest as read here; read as the successor
            // even before the store takes it.
            session->refreshToken = pendingNow->successor;
            if (write(*session, pendingNow->decided) == 0) dropPending(*pendingNow);
        } else {
            // The store holds another session, or none: it was not this one's.
            dropPending(*pendingNow);
        }
    }
    if (const std::optional<HeldFlag> choice = heldChoice()) {
        if (!session) {
            dropChoice(*choice);
        } else if (session->staySignedIn == choice->staySignedIn) {
            dropChoice(*choice);
        } else {
            RemoteSessionStore::Session chosen = *session;
            chosen.staySignedIn = choice->staySignedIn;
            if (write(chosen, choice->decided) == 0) {
                dropChoice(*choice);
                LogUtils::info(QStringLiteral("Alegerea „rămâi conectat” păstrată în memorie a ajuns în depozitul de secrete"));
                session = chosen;
            }
        }
    }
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
    {
        const QMutexLocker locked(&stateLock);
        // An end decided meanwhile: nothing of this read is the session any more.
        if (lastEnd > end) return {};
        lastKnownSession = session;
    }
    return {session, std::nullopt};
}

void settle() { lookupWithTurn(); }

}  // namespace

RemoteSessionStore::Lookup RemoteSessionStore::lookup() {
    const Turn turn;
    if (!turn) return {std::nullopt, busy, false};
    return lookupWithTurn();
}

std::optional<RemoteSessionStore::Session> RemoteSessionStore::lastKnown() {
    const QMutexLocker locked(&stateLock);
    std::optional<Session> known = heldSession ? std::optional<Session>(heldSession->session) : lastKnownSession;
    if (known && heldFlag) known->staySignedIn = heldFlag->staySignedIn;
    return known;
}

bool RemoteSessionStore::holdsUnsaved() {
    const QMutexLocker locked(&stateLock);
    return heldSession.has_value();
}

std::optional<bool> RemoteSessionStore::heldStaySignedIn() {
    const QMutexLocker locked(&stateLock);
    if (!heldFlag) return std::nullopt;
    return heldFlag->staySignedIn;
}

std::optional<RemoteSessionStore::Session> RemoteSessionStore::load() { return lookup().session; }

void RemoteSessionStore::save(const QString& email, const QString& credentialID,
                              const std::optional<QString>& refreshToken, std::optional<bool> staySignedIn) {
    const quint64 decided = decide();
    Session session{email, credentialID, refreshToken, staySignedIn.value_or(false)};
    {
        const QMutexLocker locked(&stateLock);
        // A newer decision than one still held: that one is never written over it.
        heldSession.reset();
        // The person's latest choice stands in for the stored flag.
        if (!staySignedIn && heldFlag) staySignedIn = heldFlag->staySignedIn;
        heldFlag.reset();
    }
    session.staySignedIn = staySignedIn.value_or(false);
    const Turn turn;
    if (!turn) {
        if (!staySignedIn)
            if (const std::optional<Session> known = lastKnown()) session.staySignedIn = known->staySignedIn;
        hold({session, staySignedIn.has_value(), decided}, busy);
        return;
    }
    if (!staySignedIn) {
        const Lookup stored = lookupWithTurn();
        // Written as false, the user's choice to stay signed in would be lost
        // on a guess: the store's flag is read when it answers.
        if (stored.unanswered) {
            if (const std::optional<Session> known = lastKnown()) session.staySignedIn = known->staySignedIn;
            hold({session, false, decided}, *stored.unanswered);
            return;
        }
        session.staySignedIn = stored.session && stored.session->staySignedIn;
    }
    if (write(session, decided) == 0) return;
    // Refused, or it never reached the store: only a store that answers refused it.
    const platform::SecretStore::Lookup now = sessionItem().lookup();
    if (now.outcome == platform::SecretStore::Lookup::Outcome::unanswered) hold({session, true, decided}, now.failure);
}

void RemoteSessionStore::replaceRefreshToken(const QString& spent, const std::optional<QString>& successor) {
    const quint64 decided = decide();
    {
        const QMutexLocker locked(&stateLock);
        // Replaced again while the store was away: the stored token is still the first one.
        if (pendingToken && pendingToken->successor == spent) {
            pendingToken->successor = successor;
            pendingToken->decided = decided;
        } else {
            pendingToken = PendingToken{spent, successor, decided};
        }
        if (heldSession && heldSession->session.refreshToken == spent) heldSession->session.refreshToken = successor;
    }
    lookup();
}

bool RemoteSessionStore::clear() {
    const quint64 decided = decide();
    {
        const QMutexLocker locked(&stateLock);
        lastKnownSession.reset();
        pendingToken.reset();
        heldSession.reset();
        heldFlag.reset();
        lastEnd = decided;
    }
    platform::preferences()->remove(kCredentialCountKey);
    CredentialListCache::clear();
    // Decided before the store is asked: a store that refuses, or an end of
    // the process meanwhile, leaves only the deletion to a later call. A
    // marker that cannot be written leaves the end in memory.
    QString why;
    if (!recordEnd(&why)) {
        {
            const QMutexLocker locked(&stateLock);
            endUnrecorded = true;
        }
        LogUtils::error(QStringLiteral("RemoteSession: end not recorded (%1)").arg(why));
    }
    const Turn turn;
    if (!turn || !sessionItem().remove()) return false;
    endReachedTheStore(decided);
    return true;
}

void RemoteSessionStore::setIssuer(const QString& issuer) {
    const QMutexLocker locked(&stateLock);
    configuredIssuer = issuer;
}

quint64 RemoteSessionStore::decisionsSoFar() {
    const QMutexLocker locked(&stateLock);
    return decisions;
}

bool RemoteSessionStore::endedSince(quint64 mark) {
    const QMutexLocker locked(&stateLock);
    return lastEnd > mark;
}

bool RemoteSessionStore::recordHeldEnd() {
    recordEndAgain();
    return !endHeldOnlyInMemory();
}

bool RemoteSessionStore::endHeldOnlyInMemory() {
    const QMutexLocker locked(&stateLock);
    return endUnrecorded;
}

QString RemoteSessionStore::endedMarkerPath() { return CertificateManager::appSupportDir() + QStringLiteral("/.session-ended"); }

int RemoteSessionStore::credentialCount() { return platform::preferences()->value(kCredentialCountKey, 0).toInt(); }

void RemoteSessionStore::setCredentialCount(int count) { platform::preferences()->setValue(kCredentialCountKey, count); }

void RemoteSessionStore::setStaySignedIn(bool staySignedIn) {
    const quint64 decided = decide();
    {
        const QMutexLocker locked(&stateLock);
        heldFlag = HeldFlag{staySignedIn, decided};
    }
    // Written, or found needless, by the store's first answer.
    const Lookup stored = lookup();
    if (!stored.unanswered || !heldStaySignedIn()) return;
    LogUtils::error(QStringLiteral("Alegerea „rămâi conectat” (%1) nu a ajuns în depozitul de secrete (%2) — o păstrez în "
                                   "memorie și o scriu la primul lui răspuns")
                        .arg(staySignedIn ? QStringLiteral("da") : QStringLiteral("nu"), *stored.unanswered));
}

void RemoteSessionStore::updateRefreshToken(const QString& refreshToken) {
    if (const auto session = load()) save(session->email, session->credentialID, refreshToken);
}
