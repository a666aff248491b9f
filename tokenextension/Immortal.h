#pragma once

#include <new>

// One object of T, built on first use in static storage and never destroyed:
// hosts call into the module from their exit handlers, after static
// destructors have run. Nothing of it stays on the heap, so unloading the
// module (after C_Finalize) leaves nothing behind.
template <typename T>
T& immortal() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const object = new (storage) T;
    return *object;
}
