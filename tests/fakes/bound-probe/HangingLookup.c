// Preloaded into the lookup probe: a name lookup of a name under .hang
// hangs, as one does when a network's name server stops answering, until
// the descriptor KORVALITH_HANG_FD names reaches its end (or a minute
// passes), then finds nothing. Every other lookup is the C library's.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <poll.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

static atomic_int hanging;

// How many lookups hung so far.
int korvalith_hanging_lookups(void) { return atomic_load(&hanging); }

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** found) {
    const size_t length = node ? strlen(node) : 0;
    const char* fd = getenv("KORVALITH_HANG_FD");
    if (length > 5 && strcmp(node + length - 5, ".hang") == 0 && fd) {
        atomic_fetch_add(&hanging, 1);
        struct pollfd released = {atoi(fd), POLLIN, 0};
        poll(&released, 1, 60000);
        return EAI_NONAME;
    }
    int (*next)(const char*, const char*, const struct addrinfo*, struct addrinfo**) =
        (int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**))dlsym(RTLD_NEXT, "getaddrinfo");
    return next(node, service, hints, found);
}
