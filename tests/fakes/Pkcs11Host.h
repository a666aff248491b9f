#pragma once

#include "tokenextension/Pkcs11.h"

#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

// What the small host programs that load the token module share (plain C++,
// no Qt). They end with status 2 when the module cannot be loaded, and with 3
// and a line on standard error when a call answers other than expected.
// _exit, so that no exit handler of the host runs after a failure.
namespace pkcs11host {

inline void expect(const char* what, CK_RV rv, CK_RV expected) {
    if (rv == expected) return;
    std::fprintf(stderr, "%s answered 0x%lx instead of 0x%lx\n", what, static_cast<unsigned long>(rv),
                 static_cast<unsigned long>(expected));
    std::fflush(stderr);
    ::_exit(3);
}

struct Module {
    void* library;
    CK_FUNCTION_LIST_PTR functions;
};

// The module at `path`, loaded and its function list taken (not initialised).
inline Module load(const char* path) {
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        std::fflush(stderr);
        ::_exit(2);
    }
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR functions = nullptr;
    if (!getFunctionList || getFunctionList(&functions) != CKR_OK) ::_exit(2);
    return {library, functions};
}

}  // namespace pkcs11host
