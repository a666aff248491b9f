// A host that calls the token module from its exit handlers, after the
// module's own static objects would have been destroyed: NSS closes every
// session and finalizes its modules from SECMOD_DestroyModule at exit.
//   korvalith_pkcs11_exit_host <module>
// It registers its exit handler before loading the module (so the handler
// runs after the module's static destructors), signs once without an agent,
// then returns from main with a session open. In the handler it lists the
// mechanisms, signs again, closes all sessions and finalizes. Exit status 0
// when every call answered as expected; 3 with a line on standard error
// otherwise.
#include "tests/fakes/Pkcs11Host.h"

#include <cstdio>
#include <cstdlib>

namespace {

using pkcs11host::expect;

CK_FUNCTION_LIST_PTR functions = nullptr;

// C_SignInit and C_Sign with CKM_RSA_PKCS over a SHA-256 DigestInfo; no agent
// listens, so the signature fails after the module has asked for it.
void signOnce(CK_SESSION_HANDLE session) {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search{CKA_CLASS, &keyClass, sizeof keyClass};
    expect("C_FindObjectsInit", functions->C_FindObjectsInit(session, &search, 1), CKR_OK);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    expect("C_FindObjects", functions->C_FindObjects(session, &key, 1, &found), CKR_OK);
    expect("C_FindObjectsFinal", functions->C_FindObjectsFinal(session), CKR_OK);
    if (found != 1) expect("finding the key", CKR_GENERAL_ERROR, CKR_OK);
    CK_BYTE digestInfo[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                              0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    expect("C_SignInit", functions->C_SignInit(session, &mechanism, key), CKR_OK);
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    expect("C_Sign", functions->C_Sign(session, digestInfo, sizeof digestInfo, signature, &length), CKR_FUNCTION_FAILED);
}

void atExit() {
    CK_ULONG count = 0;
    expect("C_GetMechanismList", functions->C_GetMechanismList(1, nullptr, &count), CKR_OK);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    expect("C_OpenSession", functions->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    signOnce(session);
    expect("C_CloseAllSessions", functions->C_CloseAllSessions(1), CKR_OK);
    expect("C_Finalize", functions->C_Finalize(nullptr), CKR_OK);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fputs("usage: korvalith_pkcs11_exit_host <module>\n", stderr);
        return 2;
    }
    std::atexit(atExit);
    functions = pkcs11host::load(argv[1]).functions;
    expect("C_Initialize", functions->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    expect("C_OpenSession", functions->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    signOnce(session);
    return 0;  // the session stays open
}
