// Times one PKCS#11 module: listing the token's objects, signing SHA-256
// digests (CKM_RSA_PKCS over a DigestInfo), each signature a whole
// C_SignInit + C_Sign round, and the slot, token and mechanism queries
// applications repeat all the time (count x 50 calls each).
//   pkcs11-bench <module> <token label> <key label> <pin or -> <count>
// Prints: objects, listing ms, signing ms, then microseconds per
// C_GetTokenInfo, C_GetSlotList and C_GetMechanismList call.
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

// Loads the PKCS#11 module named on the command line with dlopen and keeps its function table in
// p11, which every helper calls through. It then finds the slot whose token label matches, logs in
// once unless the PIN is "-", and times three phases in order: repeated object listings, the
// per-call cost of three informational queries, and count signatures with the private key found by
// label. check ends the process on the first call that does not return CKR_OK, so any printed line
// comes from a run in which every timed call succeeded.
CK_FUNCTION_LIST_PTR p11;

// Exits with status 1 instead of returning, so callers never see a failing CK_RV; the code is
// printed in hex as the module gave it.
void check(CK_RV rv, const char* what) {
    if (rv == CKR_OK) return;
    std::fprintf(stderr, "%s failed: 0x%lx\n", what, rv);
    std::exit(1);
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

CK_SLOT_ID findSlot(const std::string& label) {
    CK_ULONG count = 0;
    // The first call, with a null list, only asks how many slots have a token present; the second
    // fills a vector of that size and updates count to what the module wrote.
    check(p11->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
    std::vector<CK_SLOT_ID> slots(count);
    check(p11->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info;
        check(p11->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
        // Token labels are fixed-width, space-padded and not NUL-terminated, so the whole field is
        // copied and trailing spaces cut before comparing; an all-space label becomes empty
        // because npos + 1 wraps to zero.
        std::string tokenLabel(reinterpret_cast<char*>(info.label), sizeof info.label);
        tokenLabel.erase(tokenLabel.find_last_not_of(' ') + 1);
        if (tokenLabel == label) return slot;
    }
    std::fprintf(stderr, "no token %s\n", label.c_str());
    std::exit(1);
}

// Opens a session, finds every object and reads its class, label and ID.
std::size_t listObjects(CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session;
    check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), "C_OpenSession");
    // An empty template matches every object the session may see, and at most 64 handles are taken
    // from the single C_FindObjects call.
    check(p11->C_FindObjectsInit(session, nullptr, 0), "C_FindObjectsInit");
    CK_OBJECT_HANDLE objects[64];
    CK_ULONG found = 0;
    check(p11->C_FindObjects(session, objects, 64, &found), "C_FindObjects");
    check(p11->C_FindObjectsFinal(session), "C_FindObjectsFinal");
    for (CK_ULONG i = 0; i < found; ++i) {
        CK_OBJECT_CLASS objectClass;
        char label[256], id[256];
        // The values are read only to time the round trip and are dropped after each call.
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                     {CKA_LABEL, label, sizeof label},
                                     {CKA_ID, id, sizeof id}};
        check(p11->C_GetAttributeValue(session, objects[i], attributes, 3), "C_GetAttributeValue");
    }
    check(p11->C_CloseSession(session), "C_CloseSession");
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <module> <token label> <key label> <pin or -> <count>\n", argv[0]);
        return 2;
    }
    const std::string keyLabel = argv[3];
    const std::string pin = argv[4];
    const int count = std::atoi(argv[5]);

    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 1;
    }
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
    // Every later call goes through this table, so it must be filled before C_Initialize and
    // findSlot.
    check(getFunctionList(&p11), "C_GetFunctionList");
    check(p11->C_Initialize(nullptr), "C_Initialize");
    const CK_SLOT_ID slot = findSlot(argv[2]);

    // Logged in from here on (login holds for every session of the
    // application), so a token that hides private objects shows them too.
    CK_SESSION_HANDLE session;
    check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), "C_OpenSession");
    if (pin != "-")
        check(p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                           CK_ULONG(pin.size())),
              "C_Login");

    auto start = std::chrono::steady_clock::now();
    std::size_t objects = 0;
    // objects keeps only the last listing's count; the timing covers count whole open, find, read
    // and close rounds.
    for (int i = 0; i < count; ++i) objects = listObjects(slot);
    const double listing = millisecondsSince(start);

    // For count 20 this is 1000 calls per query, and elapsed milliseconds times 1000 divided by
    // 1000 gives microseconds per call.
    const int queries = count * 50;
    auto microsecondsEach = [&](auto&& query, const char* what) {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < queries; ++i) check(query(), what);
        return millisecondsSince(begin) * 1000.0 / queries;
    };
    CK_TOKEN_INFO tokenInfo;
    CK_ULONG listed = 0;
    const double tokenInfoEach =
        microsecondsEach([&] { return p11->C_GetTokenInfo(slot, &tokenInfo); }, "C_GetTokenInfo");
    const double slotListEach =
        microsecondsEach([&] { return p11->C_GetSlotList(CK_TRUE, nullptr, &listed); }, "C_GetSlotList");
    const double mechanismListEach =
        microsecondsEach([&] { return p11->C_GetMechanismList(slot, nullptr, &listed); }, "C_GetMechanismList");

    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                             {CKA_LABEL, const_cast<char*>(keyLabel.data()), CK_ULONG(keyLabel.size())}};
    CK_OBJECT_HANDLE key;
    CK_ULONG found = 0;
    // Searches the logged-in session for a private key whose label equals keyLabel; only one
    // handle is asked for, so found ends as 0 or 1.
    check(p11->C_FindObjectsInit(session, wanted, 2), "C_FindObjectsInit");
    check(p11->C_FindObjects(session, &key, 1, &found), "C_FindObjects");
    check(p11->C_FindObjectsFinal(session), "C_FindObjectsFinal");
    if (found != 1) {
        std::fprintf(stderr, "no private key %s\n", keyLabel.c_str());
        return 1;
    }

    // A SHA-256 DigestInfo; the digest changes with every signature.
    unsigned char digestInfo[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        // Bytes 19 to 50 hold the digest; round i fills them with i & 0xFF, so round 0 writes
        // zeros and round 300 writes 44, giving consecutive signatures different inputs.
        std::memset(digestInfo + 19, i & 0xFF, 32);
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        check(p11->C_SignInit(session, &mechanism, key), "C_SignInit");
        unsigned char signature[512];
        CK_ULONG length = sizeof signature;
        check(p11->C_Sign(session, digestInfo, sizeof digestInfo, signature, &length), "C_Sign");
        // Only a 256-byte signature is accepted; any other length stops the run before the timing
        // is printed.
        if (length != 256) {
            std::fprintf(stderr, "unexpected signature length %lu\n", length);
            return 1;
        }
    }
    const double signing = millisecondsSince(start);
    // Return values are not checked here because the timings are already taken.
    p11->C_CloseSession(session);
    p11->C_Finalize(nullptr);
    std::printf("%zu %.3f %.3f %.3f %.3f %.3f\n", objects, listing, signing, tokenInfoEach, slotListEach,
                mechanismListEach);
    return 0;
}
