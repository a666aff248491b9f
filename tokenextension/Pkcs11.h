#pragma once

// p11-kit's PKCS#11 2.40 header, the one every consumer falls back to.
#include <p11-kit/pkcs11.h>

// A failure inside the module, carrying the return value the C boundary gives.
// Thrown within the module only; every exported function catches it.
struct Pkcs11Error {
    CK_RV rv;
};

[[noreturn]] inline void failWith(CK_RV rv) { throw Pkcs11Error{rv}; }
