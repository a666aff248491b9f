#pragma once

#include <QString>
#include <optional>

// Who is signed in to the signing service and with which credential, kept
// across restarts as one secret store item; also the count of the user's cloud
// credentials. clear() wipes the session with everything tied to it.
//
// One thread at a time changes or reads the stored session, and the changes
// reach the store in the order they were decided, the later one winning. A
// caller whose turn does not come within its budget (another thread's call
// waits at the keyring's prompt) is not answered; what it decided is held and
// written by the thread whose call ends first, before that one lets go.
class RemoteSessionStore {
public:
    struct Session {
        QString email;
        QString credentialID;
        std::optional<QString> refreshToken;
        bool staySignedIn = false;
        friend bool operator==(const Session&, const Session&) = default;
    };

    // What the store said: a session, none, or no answer at all (then
    // `unanswered` says why and nothing is known of the session).
    struct Lookup {
        std::optional<Session> session;
        std::optional<QString> unanswered;
        bool locked = false;  // when unanswered: the keyring said it is locked
    };
    // Where a decision deletes or keeps what the session holds: a store that
    // did not answer must not read as "no session". A session that was ended
    // reads as none whatever the store holds or says, and its deletion is
    // finished here once the store takes it; a session saved, or a refresh
    // token that replaced the stored one, while the store did not answer is
    // written here once it answers (the session in an ended one's place), and
    // read in the stored one's place from then on.
    static Lookup lookup();
    // The stored session; none when there is none or it cannot be read whole.
    static std::optional<Session> load();
    // The session as this process last read or saved it, or one saved that
    // the store has not taken yet; none after clear() and after the store
    // said it holds none. Only for going on with the session the agent
    // already holds while the store does not answer.
    static std::optional<Session> lastKnown();
    // Whether a session saved here has not reached the store yet.
    static bool holdsUnsaved();
    // Without a flag, the stored session's flag is kept (false when none is
    // stored). A refresh token that is not given is not looked up: pass the
    // stored one to keep it. An empty one is not stored. A store that does
    // not take the session in time (no answer, locked, stopped; with no flag
    // given, one that cannot be read) leaves it held in memory and logged: the
    // first later lookup the store answers writes it, with the stored flag
    // read then when none was given. A store that answers and refuses it keeps
    // what it held; that is only logged.
    static void save(const QString& email, const QString& credentialID, const std::optional<QString>& refreshToken,
                     std::optional<bool> staySignedIn = std::nullopt);
    // Ends the session: removes the credential count, the credential list
    // cache file and the item. The end holds whatever the store says: an
    // item the store does not delete now (refused, locked, no answer) is
    // deleted by the first later call it answers, in this run or the next,
    // and until then no read finds a session. False when the item could not
    // be deleted now.
    static bool clear();
    // The file that holds a session's end until its item is deleted: empty,
    // beside the agent's other data.
    static QString endedMarkerPath();
    // An end that neither the store nor the marker holds yet (the marker's
    // folder cannot be written, the store does not answer): it holds in
    // memory for the rest of the run, and the marker is written again at
    // every later call and at the stop; a start after this run would find
    // the session.
    static bool endHeldOnlyInMemory();
    // Writes the marker of such an end once more; true when none is held so any longer.
    static bool recordHeldEnd();
    // A mark of the decisions taken so far; whether an end was decided after it.
    static quint64 decisionsSoFar();
    static bool endedSince(quint64 mark);

    // The service replaced the refresh token `spent` by `successor`, or
    // refused it (no successor). A stored session holding `spent` takes
    // `successor` in its place, with its other fields as stored: now when
    // the store answers (within the caller's budget), else at the first later
    // call it answers; until then reads give `successor`, so a spent token is
    // never read again. A stored session holding another token is left as it
    // is. A session held for the store takes it as well.
    static void replaceRefreshToken(const QString& spent, const std::optional<QString>& successor);

    // The service whose sign-ins this process saves (its sign-in address);
    // written with every session. A stored session of another one reads as
    // none and is ended by the read, so its refresh token goes nowhere; one
    // written without it counts as this one's. Empty: none known, nothing
    // written or checked.
    static void setIssuer(const QString& issuer);

    // How many cloud credentials the last listing returned; 0 when unknown.
    static int credentialCount();
    static void setCredentialCount(int count);

    // Rewrite the stored session with one value changed; nothing when none is stored.
    // The person's choice to stay signed in, made while the store does not
    // answer, is held and logged: reads of the session the agent holds give
    // it, and the store's first later answer writes it.
    static void setStaySignedIn(bool staySignedIn);
    // The choice to stay signed in that the store has not taken yet, if any.
    static std::optional<bool> heldStaySignedIn();
    static void updateRefreshToken(const QString& refreshToken);

    static constexpr const char* kService = "ro.mirovance.korvalith.helper.remote-session";
    static constexpr const char* kAccount = "korvalith-session";

    RemoteSessionStore() = delete;
};
