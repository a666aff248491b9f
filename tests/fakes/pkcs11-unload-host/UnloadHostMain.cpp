// A host that unloads the token module without finalizing it, again and
// again, as a program does that drops a module it no longer wants.
//   korvalith_pkcs11_unload_host <module> <cycles>
// Each cycle loads the module, initialises it, opens two sessions, finds the
// key, starts a search and a signature and leaves them, then unloads it with
// everything still open. It prints the heap in use after the first tenth of
// the cycles and at the end ("heap <bytes> <bytes>"), so a test sees what
// each unload leaves behind; under AddressSanitizer the leak check at exit
// reports it. Exit status 0 when every call answered as expected; 3 with a
// line on standard error otherwise.
#include "tests/fakes/Pkcs11Host.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

namespace {

using pkcs11host::expect;

void useAndLeave(const char* path) {
    const auto [library, functions] = pkcs11host::load(path);
    expect("C_Initialize", functions->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE sessions[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
    for (CK_SESSION_HANDLE& session : sessions)
        expect("C_OpenSession", functions->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search{CKA_CLASS, &keyClass, sizeof keyClass};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    expect("C_FindObjectsInit", functions->C_FindObjectsInit(sessions[0], &search, 1), CKR_OK);
    expect("C_FindObjects", functions->C_FindObjects(sessions[0], &key, 1, &found), CKR_OK);
    if (found != 1) expect("finding the key", CKR_GENERAL_ERROR, CKR_OK);
    expect("C_FindObjectsInit", functions->C_FindObjectsInit(sessions[1], &search, 1), CKR_OK);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    expect("C_SignInit", functions->C_SignInit(sessions[0], &mechanism, key), CKR_OK);
    CK_BYTE part[] = "Anexa 3";
    expect("C_SignUpdate", functions->C_SignUpdate(sessions[0], part, sizeof part), CKR_OK);
    if (::dlclose(library) != 0) {
        std::fprintf(stderr, "dlclose: %s\n", ::dlerror());
        ::_exit(2);
    }
    if (::dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {
        std::fputs("the module stays loaded after dlclose\n", stderr);
        ::_exit(3);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    const int cycles = argc == 3 ? std::atoi(argv[2]) : 0;
    if (cycles < 10) {
        std::fputs("usage: korvalith_pkcs11_unload_host <module> <cycles, 10 or more>\n", stderr);
        return 2;
    }
    std::size_t settled = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        useAndLeave(argv[1]);
        // The loader's and the allocator's own caches fill in the first cycles.
        if (cycle == cycles / 10) settled = ::mallinfo2().uordblks;
    }
    std::printf("heap %zu %zu\n", settled, ::mallinfo2().uordblks);
    return 0;
}
