// The C face of the module: each exported function checks its arguments,
// finds the driver or session, and calls into the C++ classes. Every failure
// inside comes back as a Pkcs11Error and is turned into its return value here;
// nothing else leaves a C function.
#include "shared/ByteCodec.h"
#include "tokenextension/Immortal.h"
#include "tokenextension/Pkcs11.h"
#include "tokenextension/SigningConnections.h"
#include "tokenextension/Token.h"
#include "tokenextension/TokenDriver.h"
#include "tokenextension/TokenObject.h"
#include "tokenextension/TokenSession.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string_view>
#include <vector>

#ifndef KORVALITH_VERSION_MAJOR
// Used only when the build supplies no version; the same pair is reported as the library, hardware
// and firmware version further down.
#define KORVALITH_VERSION_MAJOR 1
#define KORVALITH_VERSION_MINOR 0
#endif

namespace {

// Both names reach the caller only through pad(), so text longer than a field is cut to its width
// instead of spilling past it.
constexpr std::string_view manufacturer = "Mirovance";
constexpr std::string_view model = "Korvalith";

// Everything the entry points share, made once and never destroyed: hosts
// call into the module from their exit handlers, after static destructors
// have run (NSS closes its sessions from SECMOD_DestroyModule at exit).
struct ModuleState {
    // Guards driver and inherited and is the lock each Call takes to count itself in and out;
    // beforeFork keeps it held across fork() so the child never copies a half-made change.
    std::mutex mutex;
    // Notified by the Call that brings a driver's count to zero; C_Finalize is the only waiter.
    std::condition_variable callEnded;
    // Null before C_Initialize, after C_Finalize and in a freshly forked child; a non-null driver
    // is what every entry point takes to mean initialised.
    std::shared_ptr<TokenDriver> driver;
    // A forked child's copies of its parent's drivers: their threads and
    // locks are not this process's, so they are never touched again.
    std::vector<std::shared_ptr<TokenDriver>> inherited;
    // pthread_atfork handlers cannot be unregistered, so they are installed on the first
    // C_Initialize only and stay through later Finalize and Initialize cycles.
    bool forkHandlersInstalled = false;
};

ModuleState& moduleState() { return immortal<ModuleState>(); }

// One entry point's use of the driver, from its start to its return;
// C_Finalize waits until none is left.
class Call {
public:
    // Takes its own shared_ptr to the driver under the lock, so the driver outlives this call even
    // if C_Finalize moves it out of the state meanwhile. The count rises under the same lock
    // C_Finalize reads it with, so Finalize either sees this call or has already made the driver
    // unreachable.
    Call() {
        ModuleState& state = moduleState();
        std::lock_guard lock(state.mutex);
        // Throwing here leaves calls untouched, and the destructor never runs because construction
        // did not finish, so nothing is decremented that was never incremented.
        if (!state.driver) failWith(CKR_CRYPTOKI_NOT_INITIALIZED);
        driver_ = state.driver;
        ++driver_->calls;
    }
    ~Call() {
        ModuleState& state = moduleState();
        std::lock_guard lock(state.mutex);
        // The decrement goes to the driver this call started on, which may already be a finished
        // one. Only reaching zero wakes C_Finalize, whose wait re-checks the count, so a wakeup it
        // did not need costs nothing.
        if (--driver_->calls == 0) state.callEnded.notify_all();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Entry points reach the driver through these operators, while ownership stays in driver_
    // until the Call is destroyed.
    TokenDriver* operator->() const { return driver_.get(); }
    TokenDriver& operator*() const { return *driver_; }

private:
    std::shared_ptr<TokenDriver> driver_;
};

// A signature whose connection C_Finalize, C_CloseSession or
// C_CloseAllSessions shut down ends as PKCS#11 says a call woken by them does.
template <typename Body>
void signing(const Call& call, TokenSession& session, Body&& body) {
    try {
        body();
    } catch (const Pkcs11Error& error) {
        // A CKR_ARGUMENTS_BAD raised by require() or bytes() inside the body ends the signing
        // operation, since C_Sign's rule says bad arguments end it too. Other codes leave the
        // operation as the session left it.
        if (error.rv == CKR_ARGUMENTS_BAD) session.abandonSignature();
        // Shutdown is tested before closure. If C_Finalize cut the connection, the caller gets
        // CKR_CRYPTOKI_NOT_INITIALIZED whatever error the cut connection raised.
        if (call->connections().isShutDown()) failWith(CKR_CRYPTOKI_NOT_INITIALIZED);
        // Otherwise a session closed by another thread during the wait reports CKR_SESSION_CLOSED.
        // Only when neither happened does the original error pass through unchanged.
        if (session.closed()) failWith(CKR_SESSION_CLOSED);
        throw;
    }
}

void beforeFork() {
    ModuleState& state = moduleState();
    // The lock stays held through fork() and is released only by afterForkInParent or
    // afterForkInChild. The connections are told to prepare while it is held.
    state.mutex.lock();
    if (state.driver) state.driver->connections().beforeFork();
}

void afterForkInParent() {
    ModuleState& state = moduleState();
    // This mirrors beforeFork in reverse order: the connections resume first, and then the mutex
    // taken before the fork is released.
    if (state.driver) state.driver->connections().afterForkInParent();
    state.mutex.unlock();
}

// The child starts uninitialised and keeps none of its parent's connections.
void afterForkInChild() {
    ModuleState& state = moduleState();
    if (state.driver) {
        state.driver->connections().afterForkInChild();
        // Keeping the shared_ptr alive in inherited means the parent's driver is never destroyed
        // in the child, so none of its destructors run there. Leaving driver null makes the child
        // answer CKR_CRYPTOKI_NOT_INITIALIZED until it calls C_Initialize itself.
        state.inherited.push_back(std::move(state.driver));
    }
    state.mutex.unlock();
}

// A host may unload the module without C_Finalize: what this load made goes
// with it. At the process's exit this runs after the host's exit handlers.
// A driver that a thread still uses is left as it is; so are a forked
// child's copies of its parent's drivers, whose locks may be held for ever.
__attribute__((destructor)) void unloaded() {
    ModuleState& state = moduleState();
    std::shared_ptr<TokenDriver> driver;
    {
        std::lock_guard lock(state.mutex);
        // The check and the move happen under one lock, so no Call can count itself in between
        // them. After the move, a late Call finds no driver and fails with not-initialised.
        if (!state.driver || state.driver->calls != 0) return;
        driver = std::move(state.driver);
    }
    // As in C_Finalize, removal runs after the lock is released; the local shared_ptr keeps the
    // driver alive until it finishes.
    driver->removeAllSessions();
}

// Every entry point's body runs in here, so no exception crosses the C boundary. A body's Call is
// destroyed while the exception unwinds, before any handler below runs, so the call count drops on
// every failing path too.
template <typename Body>
CK_RV guarded(Body&& body) noexcept {
    try {
        body();
        return CKR_OK;
    } catch (const Pkcs11Error& error) {
        return error.rv;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        // Anything that is neither a Pkcs11Error nor an allocation failure ends up here.
        return CKR_GENERAL_ERROR;
    }
}

void require(bool condition) {
    // All argument checks funnel into CKR_ARGUMENTS_BAD here, and signing() relies on exactly that
    // code to know an argument was rejected.
    if (!condition) failWith(CKR_ARGUMENTS_BAD);
}

// Blank-padded, not terminated, cut on a character boundary.
template <std::size_t N>
void pad(unsigned char (&field)[N], std::string_view text) {
    // The field is filled with blanks first, so every byte past the copied prefix reads as a
    // blank. For example, with N of 32 and a 10-byte text, the field holds those 10 bytes and then
    // 22 spaces.
    std::memset(field, ' ', N);
    const std::string_view fitting = bytecodec::utf8Prefix(text, N);
    std::memcpy(field, fitting.data(), fitting.size());
}

void requireSlot(CK_SLOT_ID slot) {
    // The module offers a single slot. Callers check the slot before their other arguments, so a
    // wrong slot with a null output pointer still reports CKR_SLOT_ID_INVALID.
    if (slot != TokenDriver::slotID) failWith(CKR_SLOT_ID_INVALID);
}

std::shared_ptr<const Token> presentToken(const TokenDriver& driver) {
    // No token means the agent publishes none right now, and that becomes CKR_TOKEN_NOT_PRESENT.
    // The returned shared_ptr keeps the token the caller got valid for the rest of its call.
    auto token = driver.currentToken();
    if (!token) failWith(CKR_TOKEN_NOT_PRESENT);
    return token;
}

std::span<const std::uint8_t> bytes(CK_BYTE_PTR data, CK_ULONG length) {
    // A null pointer is accepted only with zero length. For example, (nullptr, 0) gives an empty
    // span that can still be signed, while (nullptr, 5) gives CKR_ARGUMENTS_BAD.
    require(data || length == 0);
    return {data, std::size_t(length)};
}

// What a function the token does not offer answers once initialised; before
// C_Initialize it is refused like every other.
CK_RV unlessUninitialised(CK_RV rv) {
    ModuleState& state = moduleState();
    // The driver is read under the mutex that C_Initialize and C_Finalize change it under. No Call
    // is made here, so these functions never delay C_Finalize.
    std::lock_guard lock(state.mutex);
    return state.driver ? rv : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV notSupported() { return unlessUninitialised(CKR_FUNCTION_NOT_SUPPORTED); }

// Declared here and defined after the exports, because its initialiser names every C_ function
// while C_GetFunctionList needs its address first.
extern CK_FUNCTION_LIST functionList;

}  // namespace

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    return guarded([&] {
        if (pInitArgs) {
            const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
            // The arguments are checked before the module lock is taken. Malformed arguments
            // therefore give CKR_ARGUMENTS_BAD even when the module is already initialised.
            require(!args->pReserved);
            // Counts the non-null callbacks; all four or none is accepted. For example, three
            // given yields CKR_ARGUMENTS_BAD, and four without CKF_OS_LOCKING_OK yields
            // CKR_CANT_LOCK.
            const int given = !!args->CreateMutex + !!args->DestroyMutex + !!args->LockMutex + !!args->UnlockMutex;
            require(given == 0 || given == 4);
            // We lock with the system's primitives and cannot use the caller's.
            if (given == 4 && !(args->flags & CKF_OS_LOCKING_OK)) failWith(CKR_CANT_LOCK);
        }
        ModuleState& state = moduleState();
        std::lock_guard lock(state.mutex);
        // This is tested under the mutex, so two racing C_Initialize calls leave exactly one
        // driver and the other caller gets CKR_CRYPTOKI_ALREADY_INITIALIZED.
        if (state.driver) failWith(CKR_CRYPTOKI_ALREADY_INITIALIZED);
        if (!state.forkHandlersInstalled) {
            // ENOMEM is pthread_atfork's only failure, hence CKR_HOST_MEMORY. The flag stays false
            // on failure, so the next C_Initialize tries again.
            if (::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) != 0) failWith(CKR_HOST_MEMORY);
            state.forkHandlersInstalled = true;
        }
        // No thread, no connection, no file: all of that waits for a real call.
        state.driver = std::make_shared<TokenDriver>();
    });
}

// Wakes every waiting signature and returns once no entry point runs on the
// driver any more, so a host may unload the module right after.
CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    return guarded([&] {
        require(!pReserved);
        ModuleState& state = moduleState();
        std::unique_lock lock(state.mutex);
        if (!state.driver) failWith(CKR_CRYPTOKI_NOT_INITIALIZED);
        // Moving the driver out first makes every new Call fail, so the count can only fall from
        // here. shutDown then ends the connections waiting on the agent, so blocked signatures
        // return now rather than at their time-out.
        const std::shared_ptr<TokenDriver> finished = std::move(state.driver);
        finished->connections().shutDown();
        // wait() releases the mutex while blocked, which lets each exiting Call lock it and
        // decrement. The predicate is checked under the lock, so a spurious wakeup simply waits
        // again.
        state.callEnded.wait(lock, [&] { return finished->calls == 0; });
        lock.unlock();
        // Runs without the lock, once no entry point is left on this driver; a new C_Initialize
        // may already be making the next driver meanwhile.
        finished->removeAllSessions();
    });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    return guarded([&] {
        // The Call comes first, so an uninitialised module reports CKR_CRYPTOKI_NOT_INITIALIZED
        // before pInfo is looked at, as in the other entry points.
        const Call call;
        require(pInfo);
        *pInfo = CK_INFO{};
        // This is the PKCS#11 version of the included header; the module's own version goes in
        // libraryVersion.
        pInfo->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
        pad(pInfo->manufacturerID, manufacturer);
        pad(pInfo->libraryDescription, "Korvalith token");
        pInfo->libraryVersion = {KORVALITH_VERSION_MAJOR, KORVALITH_VERSION_MINOR};
    });
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    // Needs neither a Call nor the lock, because hosts call it before C_Initialize. It hands out
    // the same static table every time.
    if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &functionList;
    return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    return guarded([&] {
        const Call active;
        require(pulCount);
        // With tokenPresent false the one slot is always listed; with it true, the slot is listed
        // only while a token is published. For example, no token with tokenPresent true gives a
        // count of 0 and CKR_OK.
        const CK_ULONG count = (!tokenPresent || active->currentToken()) ? 1 : 0;
        // A null pSlotList is a length query. A buffer that is too small still gets the needed
        // count written before the error, so the caller can size its buffer and retry.
        if (pSlotList && *pulCount < count) {
            *pulCount = count;
            failWith(CKR_BUFFER_TOO_SMALL);
        }
        if (pSlotList && count) pSlotList[0] = TokenDriver::slotID;
        *pulCount = count;
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return guarded([&] {
        const Call active;
        requireSlot(slotID);
        require(pInfo);
        *pInfo = CK_SLOT_INFO{};
        pad(pInfo->slotDescription, model);
        pad(pInfo->manufacturerID, manufacturer);
        // Present only while the agent publishes the token.
        pInfo->flags = CKF_REMOVABLE_DEVICE | (active->currentToken() ? CKF_TOKEN_PRESENT : 0);
        pInfo->hardwareVersion = {KORVALITH_VERSION_MAJOR, KORVALITH_VERSION_MINOR};
        pInfo->firmwareVersion = {KORVALITH_VERSION_MAJOR, KORVALITH_VERSION_MINOR};
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return guarded([&] {
        const Call active;
        requireSlot(slotID);
        require(pInfo);
        // The token is fetched once and used for every field, so all fields describe the same
        // publication.
        auto token = presentToken(*active);
        *pInfo = CK_TOKEN_INFO{};
        // The label and the serial number both come from the instance ID, each cut by pad to its
        // own field width.
        pad(pInfo->label, token->instanceID());
        pad(pInfo->manufacturerID, manufacturer);
        pad(pInfo->model, model);
        pad(pInfo->serialNumber, token->instanceID());
        // No CKF_LOGIN_REQUIRED: the agent authorises every signature itself.
        pInfo->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
        pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        // This is the driver's live count at the moment of the call, and other threads may change
        // it right after.
        pInfo->ulSessionCount = active->sessionCount();
        pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        pInfo->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
        // Zero PIN lengths match C_Login, which ignores the PIN.
        pInfo->ulMaxPinLen = 0;
        pInfo->ulMinPinLen = 0;
        pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->hardwareVersion = {KORVALITH_VERSION_MAJOR, KORVALITH_VERSION_MINOR};
        pInfo->firmwareVersion = {KORVALITH_VERSION_MAJOR, KORVALITH_VERSION_MINOR};
        // A blank utcTime, together with flags that lack CKF_CLOCK_ON_TOKEN, reports that the
        // token keeps no clock.
        std::memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
    });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
    return guarded([&] {
        const Call active;
        requireSlot(slotID);
        require(pulCount);
        // The result is discarded: this only makes the call fail with CKR_TOKEN_NOT_PRESENT when
        // no token is published.
        presentToken(*active);
        const auto& mechanisms = TokenObject::mechanisms();
        // This follows the same length-query rule as C_GetSlotList; *pulCount is read only when a
        // buffer is given.
        if (pMechanismList && *pulCount < mechanisms.size()) {
            *pulCount = mechanisms.size();
            failWith(CKR_BUFFER_TOO_SMALL);
        }
        if (pMechanismList) std::copy(mechanisms.begin(), mechanisms.end(), pMechanismList);
        *pulCount = mechanisms.size();
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    return guarded([&] {
        const Call active;
        requireSlot(slotID);
        require(pInfo);
        presentToken(*active);
        const auto& mechanisms = TokenObject::mechanisms();
        if (std::find(mechanisms.begin(), mechanisms.end(), type) == mechanisms.end()) failWith(CKR_MECHANISM_INVALID);
        // The configuration holds modulus lengths in bytes and PKCS#11 wants bits. For example,
        // 256 bytes is reported as 2048.
        pInfo->ulMinKeySize = TokenConfiguration::minimumModulusLength * 8;
        pInfo->ulMaxKeySize = TokenConfiguration::maximumModulusLength * 8;
        // Performed by the remote service, not in software here.
        pInfo->flags = CKF_HW | CKF_SIGN;
    });
}

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession) {
    return guarded([&] {
        const Call active;
        requireSlot(slotID);
        require(phSession);
        // This is checked before the token is read. A caller without CKF_SERIAL_SESSION gets
        // CKR_SESSION_PARALLEL_NOT_SUPPORTED even when no token is present.
        if (!(flags & CKF_SERIAL_SESSION)) failWith(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
        // The configuration is read afresh here, so a new publication shows
        // in the next session.
        auto token = presentToken(*active);
        *phSession = active->addSession(token->createSession((flags & CKF_RW_SESSION) != 0));
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return guarded([&] {
        const Call call;
        // A signature waiting on this session in another thread then ends through signing() with
        // CKR_SESSION_CLOSED.
        call->removeSession(hSession);
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return guarded([&] {
        const Call active;
        requireSlot(slotID);
        // The slot is checked first, so a wrong slot closes nothing.
        active->removeAllSessions();
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return guarded([&] {
        const Call active;
        // The session is looked up before pInfo is checked, so the lookup's own failure decides
        // the return value first.
        auto session = active->session(hSession);
        require(pInfo);
        // loggedIn is a single flag on the driver, not per session, so a login through any session
        // shows as user state in every session.
        const bool user = active->loggedIn;
        *pInfo = CK_SESSION_INFO{};
        pInfo->slotID = TokenDriver::slotID;
        // The mode and the login flag pick one of four states. For example, a read-only session
        // after C_Login reports CKS_RO_USER_FUNCTIONS.
        if (session->readWrite())
            pInfo->state = user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
        else
            pInfo->state = user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
        pInfo->flags = CKF_SERIAL_SESSION | (session->readWrite() ? CKF_RW_SESSION : 0);
        pInfo->ulDeviceError = 0;
    });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
    return guarded([&] {
        const Call active;
        // The session lookup is the only check made. The user type, the PIN and its length are
        // ignored, so a second C_Login simply succeeds again.
        active->session(hSession);
        // Accepted whatever the PIN: there is nothing to unlock here.
        active->loggedIn = true;
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return guarded([&] {
        const Call active;
        active->session(hSession);
        // This clears the one driver-wide flag, so every session goes back to a public state.
        active->loggedIn = false;
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
    // copyAttributes hands back its rv instead of throwing, so it can fill the attributes it can
    // and still report a code such as CKR_BUFFER_TOO_SMALL. An error thrown by the lookups takes
    // precedence over it.
    CK_RV rv = CKR_OK;
    const CK_RV called = guarded([&] {
        const Call call;
        auto session = call->session(hSession);
        require(pTemplate || ulCount == 0);
        // Objects are looked up in the token the session was opened on, not in whatever is
        // published now.
        const TokenObject* object = session->token().object(hObject);
        if (!object) failWith(CKR_OBJECT_HANDLE_INVALID);
        rv = object->copyAttributes(std::span(pTemplate, std::size_t(ulCount)));
    });
    return called != CKR_OK ? called : rv;
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return guarded([&] {
        const Call call;
        auto session = call->session(hSession);
        require(pTemplate || ulCount == 0);
        session->findObjectsInit(std::span<const CK_ATTRIBUTE>(pTemplate, std::size_t(ulCount)));
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount) {
    return guarded([&] {
        const Call call;
        auto session = call->session(hSession);
        // phObject may be null only when the caller asks for zero handles.
        require(pulObjectCount && (phObject || ulMaxObjectCount == 0));
        const auto found = session->findObjects(std::size_t(ulMaxObjectCount));
        // The copy writes exactly the handles returned, and pulObjectCount reports how many that
        // was.
        std::copy(found.begin(), found.end(), phObject);
        *pulObjectCount = found.size();
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return guarded([&] {
        const Call call;
        call->session(hSession)->findObjectsFinal();
    });
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return guarded([&] {
        const Call call;
        auto session = call->session(hSession);
        require(pMechanism);
        // The mechanism is passed by reference to the caller's struct for the length of this call
        // only.
        session->signInit(*pMechanism, hKey);
    });
}

// Every outcome but a length query and CKR_BUFFER_TOO_SMALL ends the
// operation, bad arguments included.
CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
    return guarded([&] {
        const Call call;
        // The session is fetched outside signing(). A failed lookup has no operation to end, so
        // its error returns unchanged.
        auto session = call->session(hSession);
        signing(call, *session, [&] {
            // This check sits inside signing(), so a null pulSignatureLen gives CKR_ARGUMENTS_BAD
            // and also ends the operation.
            require(pulSignatureLen);
            session->sign(bytes(pData, ulDataLen), pSignature, pulSignatureLen);
        });
    });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return guarded([&] {
        const Call call;
        auto session = call->session(hSession);
        // Empty parts are allowed with a null pointer, through bytes().
        signing(call, *session, [&] { session->signUpdate(bytes(pPart, ulPartLen)); });
    });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return guarded([&] {
        const Call call;
        auto session = call->session(hSession);
        signing(call, *session, [&] {
            // This mirrors C_Sign, so a null length pointer ends the operation here too.
            require(pulSignatureLen);
            session->signFinal(pSignature, pulSignatureLen);
        });
    });
}

// Legacy functions, answered as PKCS#11 says they must be.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return unlessUninitialised(CKR_FUNCTION_NOT_PARALLEL); }
CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return unlessUninitialised(CKR_FUNCTION_NOT_PARALLEL); }

// Everything else: a read-only token that only signs.
CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) { return notSupported(); }
CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return notSupported(); }
CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return notSupported(); }
CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
    return notSupported();
}
CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported(); }
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
    return notSupported();
}
CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return notSupported();
}
CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return notSupported();
}
CK_RV C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return notSupported(); }
CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) { return notSupported(); }
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return notSupported();
}
CK_RV C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return notSupported(); }
CK_RV C_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notSupported();
}
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notSupported();
}
CK_RV C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported(); }
CK_RV C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return notSupported(); }
CK_RV C_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notSupported();
}
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notSupported();
}
CK_RV C_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported(); }
CK_RV C_DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR) { return notSupported(); }
CK_RV C_Digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notSupported();
}
CK_RV C_DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return notSupported(); }
CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return notSupported(); }
CK_RV C_DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported(); }
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return notSupported(); }
CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notSupported();
}
CK_RV C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return notSupported(); }
CK_RV C_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) { return notSupported(); }
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return notSupported(); }
CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return notSupported(); }
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return notSupported(); }
CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notSupported();
}
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notSupported();
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notSupported();
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notSupported();
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notSupported();
}
CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return notSupported();
}
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                        CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
    return notSupported();
}
CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return notSupported();
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                  CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return notSupported();
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
    return notSupported();
}
CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return notSupported(); }
CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return notSupported(); }

}  // extern "C"

namespace {

// The initialiser is positional: the entries must stay in the order CK_FUNCTION_LIST declares
// them, or a host would call one function under another's name.
CK_FUNCTION_LIST functionList = {
    {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
    C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
    C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
    C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
    C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue,
    C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
    C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
    C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal, C_SignRecoverInit,
    C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal, C_VerifyRecoverInit, C_VerifyRecover,
    C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate, C_DecryptVerifyUpdate, C_GenerateKey,
    C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey, C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus,
    C_CancelFunction, C_WaitForSlotEvent,
};

}  // namespace
