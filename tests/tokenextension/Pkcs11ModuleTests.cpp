// The module through its C entry points, in process, against a scripted agent.
#include "shared/Base64.h"
#include "tests/fakes/FakeWaitClock.h"
#include "tests/fakes/ScriptedSigningAgent.h"
#include "tests/fakes/TestSigningKey.h"
#include "tests/support/TestSupport.h"
#include "tests/tokenextension/ModuleTestSupport.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <iterator>
#include <string_view>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace moduletest;
using Request = KorvalithSigningXPC::SignRequest;

namespace {

// One key for the whole process, generated on first use: signWithTestKey signs with it and the
// tests verify with it, so both sides must share this one instance. 1024 bits make every signature
// 128 bytes long, the length the tests expect.
const TestSigningKey& testKey() {
    static const TestSigningKey key = TestSigningKey::generate(1024);
    return key;
}

// Signs every request the way the remote service does.
ScriptedSigningAgent::Answer signWithTestKey(const Request& request) {
    // The agent receives the digest in Base64 together with its OID. Decoding is strict, so the
    // module must send canonical Base64 for the digest to be recovered.
    const auto digest = base64::decodeStrict(request.hashBase64);
    const auto signature = testKey().signDigest(bytes(*digest), QString::fromStdString(request.hashOID));
    // A digest the key refuses for the given OID gets a text reply and no signature, which the
    // module turns into a failure.
    if (!signature) return ScriptedSigningAgent::reply(std::nullopt, "bad digest", false);
    return ScriptedSigningAgent::reply(base64::encode(vec(*signature)), std::nullopt, false);
}

// A single container, published under the test's container name. With canSign false the same key
// is published marked as unable to sign; either way the container shows three objects.
TokenConfiguration published(bool canSign = true) {
    TokenConfiguration configuration;
    configuration.containers = {testKey().container("Ion Popescu", canSign)};
    return configuration;
}

// Fixed-width PKCS#11 fields are padded with spaces and carry no terminator, so the size is passed
// in rather than searched for.
std::string text(const unsigned char* field, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(field), size);
}

}  // namespace

// ---- initialisation -------------------------------------------------------

TEST(Pkcs11Module, CallsBeforeInitialisationAreRefused) {
    // Before C_Initialize, even C_Finalize is refused. A second C_Initialize is refused as already
    // initialised, and the closing C_Finalize leaves the module uninitialised for the next test.
    CK_INFO info;
    CK_ULONG count = 0;
    EXPECT_EQ(module()->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(module()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(module()->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(module()->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(module()->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(module()->C_Finalize(nullptr), CKR_OK);
}

namespace {

// Every entry point but C_Initialize and C_GetFunctionList, with empty arguments.
struct EntryPoint {
    // Printed with a failed check, so the output names the entry point.
    const char* name;
    // A plain function pointer: each ENTRY lambda captures nothing, so it converts to one.
    CK_RV (*call)();
};
// Stringises the function name and wraps the call in a capture-less lambda that passes the given
// arguments to the function list's member of that name.
#define ENTRY(function, ...) EntryPoint{#function, [] { return module()->function(__VA_ARGS__); }}
// The arguments are nulls, zeros and slot or handle 1. Before initialisation the module must
// answer CKR_CRYPTOKI_NOT_INITIALIZED whatever they are.
const EntryPoint everyOtherEntryPoint[] = {
    ENTRY(C_Finalize, nullptr), ENTRY(C_GetInfo, nullptr), ENTRY(C_GetSlotList, CK_FALSE, nullptr, nullptr),
    ENTRY(C_GetSlotInfo, 1, nullptr), ENTRY(C_GetTokenInfo, 1, nullptr),
    ENTRY(C_GetMechanismList, 1, nullptr, nullptr), ENTRY(C_GetMechanismInfo, 1, CKM_RSA_PKCS, nullptr),
    ENTRY(C_InitToken, 1, nullptr, 0, nullptr), ENTRY(C_InitPIN, 1, nullptr, 0),
    ENTRY(C_SetPIN, 1, nullptr, 0, nullptr, 0), ENTRY(C_OpenSession, 1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr),
    ENTRY(C_CloseSession, 1), ENTRY(C_CloseAllSessions, 1), ENTRY(C_GetSessionInfo, 1, nullptr),
    ENTRY(C_GetOperationState, 1, nullptr, nullptr), ENTRY(C_SetOperationState, 1, nullptr, 0, 0, 0),
    ENTRY(C_Login, 1, CKU_USER, nullptr, 0), ENTRY(C_Logout, 1), ENTRY(C_CreateObject, 1, nullptr, 0, nullptr),
    ENTRY(C_CopyObject, 1, 1, nullptr, 0, nullptr), ENTRY(C_DestroyObject, 1, 1),
    ENTRY(C_GetObjectSize, 1, 1, nullptr), ENTRY(C_GetAttributeValue, 1, 1, nullptr, 0),
    ENTRY(C_SetAttributeValue, 1, 1, nullptr, 0), ENTRY(C_FindObjectsInit, 1, nullptr, 0),
    ENTRY(C_FindObjects, 1, nullptr, 0, nullptr), ENTRY(C_FindObjectsFinal, 1), ENTRY(C_EncryptInit, 1, nullptr, 1),
    ENTRY(C_Encrypt, 1, nullptr, 0, nullptr, nullptr), ENTRY(C_EncryptUpdate, 1, nullptr, 0, nullptr, nullptr),
    ENTRY(C_EncryptFinal, 1, nullptr, nullptr), ENTRY(C_DecryptInit, 1, nullptr, 1),
    ENTRY(C_Decrypt, 1, nullptr, 0, nullptr, nullptr), ENTRY(C_DecryptUpdate, 1, nullptr, 0, nullptr, nullptr),
    ENTRY(C_DecryptFinal, 1, nullptr, nullptr), ENTRY(C_DigestInit, 1, nullptr),
    ENTRY(C_Digest, 1, nullptr, 0, nullptr, nullptr), ENTRY(C_DigestUpdate, 1, nullptr, 0), ENTRY(C_DigestKey, 1, 1),
    ENTRY(C_DigestFinal, 1, nullptr, nullptr), ENTRY(C_SignInit, 1, nullptr, 1),
    ENTRY(C_Sign, 1, nullptr, 0, nullptr, nullptr), ENTRY(C_SignUpdate, 1, nullptr, 0),
    ENTRY(C_SignFinal, 1, nullptr, nullptr), ENTRY(C_SignRecoverInit, 1, nullptr, 1),
    ENTRY(C_SignRecover, 1, nullptr, 0, nullptr, nullptr), ENTRY(C_VerifyInit, 1, nullptr, 1),
    ENTRY(C_Verify, 1, nullptr, 0, nullptr, 0), ENTRY(C_VerifyUpdate, 1, nullptr, 0),
    ENTRY(C_VerifyFinal, 1, nullptr, 0), ENTRY(C_VerifyRecoverInit, 1, nullptr, 1),
    ENTRY(C_VerifyRecover, 1, nullptr, 0, nullptr, nullptr),
    ENTRY(C_DigestEncryptUpdate, 1, nullptr, 0, nullptr, nullptr),
    ENTRY(C_DecryptDigestUpdate, 1, nullptr, 0, nullptr, nullptr),
    ENTRY(C_SignEncryptUpdate, 1, nullptr, 0, nullptr, nullptr),
    ENTRY(C_DecryptVerifyUpdate, 1, nullptr, 0, nullptr, nullptr),
    ENTRY(C_GenerateKey, 1, nullptr, nullptr, 0, nullptr),
    ENTRY(C_GenerateKeyPair, 1, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
    ENTRY(C_WrapKey, 1, nullptr, 1, 1, nullptr, nullptr),
    ENTRY(C_UnwrapKey, 1, nullptr, 1, nullptr, 0, nullptr, 0, nullptr),
    ENTRY(C_DeriveKey, 1, nullptr, 1, nullptr, 0, nullptr), ENTRY(C_SeedRandom, 1, nullptr, 0),
    ENTRY(C_GenerateRandom, 1, nullptr, 0), ENTRY(C_GetFunctionStatus, 1), ENTRY(C_CancelFunction, 1),
    ENTRY(C_WaitForSlotEvent, 0, nullptr, nullptr),
};
#undef ENTRY

}  // namespace

// PKCS#11 lets only these two run before C_Initialize, whatever the function.
TEST(Pkcs11Module, BeforeInitialisationEveryOtherFunctionIsRefused) {
    // CK_FUNCTION_LIST is a version followed by one pointer per function, and the version fills a
    // pointer-sized slot through alignment. With 68 functions that makes 69 slots; 69 − 2 − 1
    // gives the 66 rows the table must have, so a row added or dropped fails to compile.
    static_assert(std::size(everyOtherEntryPoint) == sizeof(CK_FUNCTION_LIST) / sizeof(void*) - 2 - 1,
                  "every entry point but the two, and the version");
    for (const EntryPoint& entry : everyOtherEntryPoint)
        EXPECT_EQ(entry.call(), CKR_CRYPTOKI_NOT_INITIALIZED) << entry.name;
    // C_GetFunctionList, one of the two exceptions, answers before initialisation.
    CK_FUNCTION_LIST_PTR list = nullptr;
    EXPECT_EQ(C_GetFunctionList(&list), CKR_OK);

    // Once initialised, what the token does not offer says so.
    Initialized initialized;
    // A sample of what the token lacks. Each name is looked up in the table and called with the
    // same null arguments; once initialised the module answers CKR_FUNCTION_NOT_SUPPORTED for
    // these.
    for (const char* name : {"C_InitToken", "C_Encrypt", "C_Verify", "C_GenerateRandom", "C_WaitForSlotEvent"}) {
        const auto entry = std::find_if(std::begin(everyOtherEntryPoint), std::end(everyOtherEntryPoint),
                                        [&](const EntryPoint& e) { return std::string_view(e.name) == name; });
        EXPECT_EQ(entry->call(), CKR_FUNCTION_NOT_SUPPORTED) << name;
    }
    // These two answer CKR_FUNCTION_NOT_PARALLEL, as PKCS#11 has them answer, rather than not
    // supported.
    EXPECT_EQ(module()->C_GetFunctionStatus(1), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(module()->C_CancelFunction(1), CKR_FUNCTION_NOT_PARALLEL);
}

namespace {
// Mutex callbacks that do nothing and report success; the rows pass them only to make the callback
// pointers non-null.
CK_RV fakeCreate(CK_VOID_PTR_PTR) { return CKR_OK; }
CK_RV fakeOther(CK_VOID_PTR) { return CKR_OK; }
}  // namespace

TEST(Pkcs11Module, InitialisationArgumentsFollowTheStandard) {
    struct Row {
        const char* name;
        CK_C_INITIALIZE_ARGS args;
        CK_RV expected;
    };
    // Standard cases: no callbacks, or all four with CKF_OS_LOCKING_OK, are accepted. All four
    // without the flag demand the caller's own locks, which the module refuses with CKR_CANT_LOCK.
    // Some but not all callbacks, or a non-null pReserved, are bad arguments.
    const Row rows[] = {
        {"NoCallbacks", {nullptr, nullptr, nullptr, nullptr, 0, nullptr}, CKR_OK},
        {"OsLockingOnly", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
        {"CallbacksWithOsLocking", {fakeCreate, fakeOther, fakeOther, fakeOther, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
        {"OnlyTheCallersLocks", {fakeCreate, fakeOther, fakeOther, fakeOther, 0, nullptr}, CKR_CANT_LOCK},
        {"SomeCallbacks", {fakeCreate, nullptr, fakeOther, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_ARGUMENTS_BAD},
        {"Reserved", {nullptr, nullptr, nullptr, nullptr, 0, reinterpret_cast<void*>(1)}, CKR_ARGUMENTS_BAD},
    };
    for (const Row& row : rows) {
        // Copied because C_Initialize takes a pointer to non-const arguments.
        CK_C_INITIALIZE_ARGS args = row.args;
        EXPECT_EQ(module()->C_Initialize(&args), row.expected) << row.name;
        // Only a successful initialisation is finalised, so every row starts from an uninitialised
        // module.
        if (row.expected == CKR_OK) module()->C_Finalize(nullptr);
    }
}

TEST(Pkcs11Module, InitialisationStartsNoThreadAndOpensNoConnection) {
    ScriptedSigningAgent agent(signWithTestKey);
    publish(published());
    // One entry under /proc/self/task per thread of this process, counted before and after
    // C_Initialize.
    auto threads = [] { return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); };
    const auto before = threads();
    Initialized initialized;
    // An equal count means C_Initialize started no thread.
    EXPECT_EQ(threads(), before);
    CK_SESSION_HANDLE session = openSession();
    // Three objects, the certificate and the two keys of the one container, listed while the agent
    // runs; reading the configuration needs no connection.
    EXPECT_EQ(find(session, {}).size(), 3u);
    EXPECT_EQ(agent.connections(), 0u) << "only a signature talks to the agent";
}

// ---- slot, token and objects -----------------------------------------------

TEST(Pkcs11Module, WithoutAPublishedConfigurationTheSlotIsEmpty) {
    // Removes whatever an earlier test published, so the module finds no file.
    unpublish();
    Initialized initialized;
    // Starts at 9 so a call that left the count untouched fails the check against zero.
    CK_ULONG count = 9;
    // With tokenPresent true no slot is listed, yet the slot exists: with false it is counted, and
    // its flags show a removable device without CKF_TOKEN_PRESENT.
    EXPECT_EQ(module()->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(module()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_SLOT_INFO slot;
    ASSERT_EQ(module()->C_GetSlotInfo(1, &slot), CKR_OK);
    EXPECT_EQ(slot.flags, CKF_REMOVABLE_DEVICE);
    CK_TOKEN_INFO token;
    // Without a token, token info and sessions are refused with CKR_TOKEN_NOT_PRESENT rather than
    // an empty token.
    EXPECT_EQ(module()->C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_HANDLE session;
    EXPECT_EQ(module()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_TOKEN_NOT_PRESENT);
}

TEST(Pkcs11Module, AnUnreadableConfigurationIsNoToken) {
    publish(published());
    const QString path = QString::fromStdString(TokenConfiguration::filePath(sharedpaths::processEnvironment()));
    QByteArray content = testsupport::readAll(path);
    // Dropping the last byte leaves a file that no longer parses; the module then reports no token
    // instead of failing its calls.
    content.chop(1);
    testsupport::writeAll(path, content);
    Initialized initialized;
    CK_ULONG count = 9;
    EXPECT_EQ(module()->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
}

TEST(Pkcs11Module, ThePublishedTokenNeedsNoLogin) {
    publish(published());
    Initialized initialized;
    // Room for two slots, so a second slot would be counted rather than cut off at one.
    CK_SLOT_ID slotList[2];
    CK_ULONG count = 2;
    ASSERT_EQ(module()->C_GetSlotList(CK_TRUE, slotList, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    CK_TOKEN_INFO token;
    ASSERT_EQ(module()->C_GetTokenInfo(slotList[0], &token), CKR_OK);
    // The label field is 32 bytes: the nine-character label and 23 spaces of padding.
    EXPECT_EQ(text(token.label, 32), "korvalith" + std::string(23, ' '));
    EXPECT_FALSE(token.flags & CKF_LOGIN_REQUIRED);
    // The flags of a ready token: without them p11tool reports "uPIN
    // uninitialized" and NSS "Database needs user init".
    EXPECT_TRUE(token.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_TRUE(token.flags & CKF_USER_PIN_INITIALIZED);
    CK_SLOT_INFO slot;
    ASSERT_EQ(module()->C_GetSlotInfo(slotList[0], &slot), CKR_OK);
    EXPECT_EQ(slot.flags, CKF_REMOVABLE_DEVICE | CKF_TOKEN_PRESENT);
    // Slot 0 is not the module's slot, so its token info is refused as an invalid slot.
    CK_SLOT_ID none = 0;
    EXPECT_EQ(module()->C_GetTokenInfo(none, &token), CKR_SLOT_ID_INVALID);

    CK_SESSION_HANDLE session = openSession();
    // Login needs no real PIN: any PIN is accepted, and the session then reports a read-only user
    // state.
    EXPECT_EQ(module()->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("x")), 1), CKR_OK);
    CK_SESSION_INFO info;
    ASSERT_EQ(module()->C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(module()->C_Logout(session), CKR_OK);
}

TEST(Pkcs11Module, EachContainerShowsACertificateAPrivateKeyAndAPublicKey) {
    TokenConfiguration configuration = published();
    // A second key, published with canSign false, brings the count to six objects and lets the
    // last check see CKA_SIGN false on its private key.
    const TestSigningKey other = TestSigningKey::generate(1024, QStringLiteral("Ana"));
    configuration.containers.push_back(other.container("certificat", false));
    publish(configuration);
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    ASSERT_EQ(find(session, {}).size(), 6u);

    const TokenConfiguration::Container& c = configuration.containers[0];
    const std::string id = c.objectID;
    struct Expected {
        CK_OBJECT_CLASS objectClass;
        std::vector<std::pair<CK_ATTRIBUTE_TYPE, QByteArray>> attributes;
    };
    // A CK_ULONG in native byte order and width, the form attribute values of that type take.
    auto ulong = [](CK_ULONG v) { return QByteArray(reinterpret_cast<const char*>(&v), sizeof v); };
    const QByteArray yes(1, CK_TRUE), no(1, CK_FALSE);
    // The mechanisms the private key allows, in the order CKA_ALLOWED_MECHANISMS must list them:
    // raw PKCS#1 and the four hashing variants.
    const QByteArray allowed = [] {
        const CK_MECHANISM_TYPE list[] = {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                                          CKM_SHA512_RSA_PKCS};
        return QByteArray(reinterpret_cast<const char*>(list), sizeof list);
    }();
    const Expected expected[] = {
        {CKO_CERTIFICATE,
         {{CKA_LABEL, QByteArray::fromStdString(id)}, {CKA_ID, QByteArray::fromStdString(id)},
          {CKA_CERTIFICATE_TYPE, ulong(CKC_X_509)}, {CKA_VALUE, bytes(c.certificateDER)},
          {CKA_SUBJECT, bytes(c.subject)}, {CKA_ISSUER, bytes(c.issuer)}, {CKA_SERIAL_NUMBER, bytes(c.serialNumber)},
          {CKA_TOKEN, yes}, {CKA_PRIVATE, no}}},
        {CKO_PRIVATE_KEY,
         {{CKA_LABEL, QByteArray::fromStdString(id)}, {CKA_ID, QByteArray::fromStdString(id)},
          {CKA_KEY_TYPE, ulong(CKK_RSA)}, {CKA_MODULUS, bytes(c.modulus)}, {CKA_PUBLIC_EXPONENT, bytes(c.publicExponent)},
          {CKA_SIGN, yes}, {CKA_DECRYPT, no}, {CKA_SENSITIVE, yes}, {CKA_EXTRACTABLE, no}, {CKA_PRIVATE, no},
          {CKA_ALLOWED_MECHANISMS, allowed}, {CKA_SUBJECT, bytes(c.subject)}}},
        {CKO_PUBLIC_KEY,
         {{CKA_LABEL, QByteArray::fromStdString(id)}, {CKA_ID, QByteArray::fromStdString(id)},
          {CKA_KEY_TYPE, ulong(CKK_RSA)}, {CKA_MODULUS, bytes(c.modulus)},
          {CKA_PUBLIC_EXPONENT, bytes(c.publicExponent)}, {CKA_MODULUS_BITS, ulong(1024)}}},
    };
    // Each class is found by CKA_CLASS and the container's id together, which must match exactly
    // one object; then every listed attribute is compared byte for byte with the published
    // container.
    for (const Expected& e : expected) {
        CK_OBJECT_CLASS objectClass = e.objectClass;
        const auto found = find(session, {{CKA_CLASS, &objectClass, sizeof objectClass},
                                          {CKA_ID, const_cast<char*>(id.data()), CK_ULONG(id.size())}});
        ASSERT_EQ(found.size(), 1u) << objectClass;
        for (const auto& [type, value] : e.attributes)
            EXPECT_EQ(attribute(session, found[0], type), value) << "class " << objectClass << " attribute " << type;
    }
    // The second container's id is the name it was published under.
    const CK_OBJECT_HANDLE otherKey = privateKey(session, "certificat");
    EXPECT_EQ(attribute(session, otherKey, CKA_SIGN), no);
}

TEST(Pkcs11Module, AttributeQueriesFollowTheStandard) {
    publish(published());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    const CK_OBJECT_HANDLE key = privateKey(session, "Ion Popescu");
    char small[4];
    char big[512];
    // One template per outcome the standard defines for a batch query: sensitive, absent, too
    // small and fine.
    CK_ATTRIBUTE attributes[] = {
        {CKA_PRIVATE_EXPONENT, big, sizeof big},  // never shown
        {CKA_VENDOR_DEFINED, big, sizeof big},    // not there
        {CKA_MODULUS, small, sizeof small},       // does not fit
        {CKA_LABEL, big, sizeof big},             // fine
    };
    // A batch with any failure returns an error, yet every template is still handled:
    // CK_UNAVAILABLE_INFORMATION for the first three, and the full label in the fourth.
    EXPECT_NE(module()->C_GetAttributeValue(session, key, attributes, 4), CKR_OK);
    EXPECT_EQ(attributes[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(attributes[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(attributes[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(std::string(big, attributes[3].ulValueLen), "Ion Popescu");

    // Alone, each failure returns its own code: sensitive, then too small.
    CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, big, sizeof big};
    EXPECT_EQ(module()->C_GetAttributeValue(session, key, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
    CK_ATTRIBUTE tooSmall{CKA_MODULUS, small, sizeof small};
    EXPECT_EQ(module()->C_GetAttributeValue(session, key, &tooSmall, 1), CKR_BUFFER_TOO_SMALL);
    // A handle that names no object is refused before the attribute is looked at.
    EXPECT_EQ(module()->C_GetAttributeValue(session, 999, &tooSmall, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST(Pkcs11Module, AFindThatMatchesNothingFindsNothing) {
    publish(published());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    // The id with a trailing space: ids match exactly, not by prefix or after trimming.
    std::string wrongId = "Ion Popescu ";
    EXPECT_TRUE(find(session, {{CKA_ID, wrongId.data(), CK_ULONG(wrongId.size())}}).empty());
    CK_ULONG unknown = 0;
    // An attribute that no object has makes the template match nothing, rather than being skipped.
    EXPECT_TRUE(find(session, {{CKA_VENDOR_DEFINED, &unknown, sizeof unknown}}).empty());
    EXPECT_EQ(module()->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    // A second C_FindObjectsInit while a search is active is refused with CKR_OPERATION_ACTIVE.
    EXPECT_EQ(module()->C_FindObjectsInit(session, nullptr, 0), CKR_OPERATION_ACTIVE);
}

TEST(Pkcs11Module, EachSessionReadsThePublicationAfresh) {
    publish(published());
    Initialized initialized;
    // Opened before the configuration changes.
    const CK_SESSION_HANDLE before = openSession();
    EXPECT_EQ(find(before, {}).size(), 3u);

    TokenConfiguration two = published();
    two.containers.push_back(TestSigningKey::generate(1024).container("al doilea"));
    publish(two);
    // A new session sees both containers, while the session opened earlier keeps its snapshot of
    // three.
    EXPECT_EQ(find(openSession(), {}).size(), 6u);
    EXPECT_EQ(find(before, {}).size(), 3u) << "an open session keeps what it saw";

    unpublish();
    CK_SESSION_HANDLE session;
    // Once the file is gone a new session is refused, even though the earlier sessions stay open.
    EXPECT_EQ(module()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_TOKEN_NOT_PRESENT);
}

namespace {

QString publishedPath() { return QString::fromStdString(TokenConfiguration::filePath(sharedpaths::processEnvironment())); }

std::string tokenLabel() {
    CK_TOKEN_INFO token;
    if (module()->C_GetTokenInfo(1, &token) != CKR_OK) return "<none>";
    std::string label = text(token.label, sizeof token.label);
    return label.substr(0, label.find_last_not_of(' ') + 1);
}

// Opens of one file, by any process, from the moment this is made.
class FileOpens {
public:
    // inotify reports opens of the watched path by any process. Non-blocking, so count() returns
    // once the queued events are drained instead of waiting for more.
    explicit FileOpens(const QString& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The watch starts here: opens before the constructor are not counted.
        EXPECT_GE(::inotify_add_watch(fd_, QFile::encodeName(path).constData(), IN_OPEN), 0);
    }
    ~FileOpens() { ::close(fd_); }
    int count() {
        int opens = 0;
        // Aligned for inotify_event, so events can be read in place from the buffer.
        alignas(inotify_event) char buffer[4096];
        ssize_t got;
        // With the descriptor non-blocking, read returns -1 once the queue is empty, which ends
        // the loop.
        while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                opens += (event->mask & IN_OPEN) ? 1 : 0;
                // Each event is followed by `len` bytes of name, so the next event starts after
                // them.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return opens;
    }

private:
    int fd_;
};

void setModified(const QString& path, timespec modified) {
    // UTIME_OMIT leaves the access time as it is; only the modification time, the second entry, is
    // set.
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

}  // namespace

TEST(Pkcs11Module, AnUnchangedPublicationIsParsedOnce) {
    publish(published());
    Initialized initialized;
    // The first label read parses the file, before the watch begins.
    ASSERT_EQ(tokenLabel(), "korvalith");
    // Watching starts after that parse, so any later read of the file counts as an open.
    FileOpens opens(publishedPath());
    // Ten rounds of slot, token, mechanism and session calls, each of which needs the
    // configuration; with the file unchanged, none of them may open it.
    for (int i = 0; i < 10; ++i) {
        CK_ULONG count = 0;
        CK_SLOT_INFO slot;
        EXPECT_EQ(module()->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        EXPECT_EQ(module()->C_GetSlotInfo(1, &slot), CKR_OK);
        EXPECT_EQ(tokenLabel(), "korvalith");
        EXPECT_EQ(module()->C_GetMechanismList(1, nullptr, &count), CKR_OK);
        EXPECT_EQ(find(openSession(), {}).size(), 3u);
    }
    EXPECT_EQ(opens.count(), 0);
}

// The agent replaces the file; a file changed in place is noticed too. Both
// changes keep the file's size, so only its identity and times tell.
TEST(Pkcs11Module, AChangedPublicationIsReadAgainEvenAtTheSameSize) {
    const QString path = publishedPath();
    TokenConfiguration before = published(), after = published();
    // The same length as the label it replaces, so the serialised file keeps its size and only its
    // identity or times can reveal the change.
    after.instanceID = "korvalitx";
    const QByteArray replacement = bytes(*after.serialize());
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"RewrittenInPlace",
         [&] {
             // Rewriting in place keeps the inode; the modification time is moved one second past
             // the old one, so the change shows in the times.
             struct stat old {};
             ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &old), 0);
             testsupport::writeAll(path, replacement);
             setModified(path, {old.st_mtim.tv_sec + 1, old.st_mtim.tv_nsec});
         }},
        {"ReplacedWithTheSameTimes",
         [&] {
             // Rename installs a new inode carrying the old times, so only the file's identity
             // shows the change.
             struct stat old {};
             ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &old), 0);
             const QString next = path + QStringLiteral(".next");
             testsupport::writeAll(next, replacement);
             setModified(next, old.st_mtim);
             ASSERT_EQ(::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()), 0);
         }},
    };
    // Each change starts from the first publication and a fresh initialisation; the Initialized
    // finalises at the end of each round.
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        publish(before);
        Initialized initialized;
        ASSERT_EQ(tokenLabel(), "korvalith");
        change.apply();
        EXPECT_EQ(tokenLabel(), "korvalitx");
    }
}

// ---- signing -----------------------------------------------------------------

namespace {

struct MechanismCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    QCryptographicHash::Algorithm hash;
    // The OID the agent must receive with the digest.
    const char* oid;
    const char* digestName;
    // True for CKM_RSA_PKCS, whose input is a DigestInfo built by the caller.
    bool overDigestInfo;
};

// Lets gtest print a row by its name when a parameterised test fails.
void PrintTo(const MechanismCase& c, std::ostream* os) { *os << c.name; }

class Mechanisms : public ::testing::TestWithParam<MechanismCase> {};

const QByteArray message = QByteArrayLiteral("Contract de prestări servicii nr. 7");

}  // namespace

TEST_P(Mechanisms, SendTheDigestAndItsOidAndReturnTheAgentsSignature) {
    const MechanismCase& c = GetParam();
    ScriptedSigningAgent agent(signWithTestKey);
    publish(published());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    // Raw PKCS#1 takes the DigestInfo of the message, the hashing mechanisms the message itself.
    // Either way the agent must receive the digest of the message.
    const QByteArray input = c.overDigestInfo ? digestInfo(c.hash, message) : message;

    // The remote service signs: hardware as far as the application can tell.
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(module()->C_GetMechanismInfo(1, c.mechanism, &info), CKR_OK);
    // Exactly CKF_HW and CKF_SIGN: no verify, encrypt or decrypt flags.
    EXPECT_EQ(info.flags, CKF_HW | CKF_SIGN);

    const Signed result = sign(session, c.mechanism, privateKey(session, "Ion Popescu"), input);
    ASSERT_EQ(result.rv, CKR_OK);
    ASSERT_EQ(agent.requests().size(), 1u);
    const Request request = agent.requests().front();
    EXPECT_EQ(request.container, "Ion Popescu");
    EXPECT_EQ(request.hashOID, c.oid);
    // The agent gets the bare digest in Base64, never the DigestInfo, even for CKM_RSA_PKCS.
    EXPECT_EQ(request.hashBase64, QCryptographicHash::hash(message, c.hash).toBase64().toStdString());
    // Checked against the message with the test key, so only a signature returned to the caller
    // unchanged verifies.
    EXPECT_TRUE(testKey().verify(message, result.signature, c.digestName));
}

// Its own fixture so the parts test runs only over the hashing rows; the raw rows cannot sign in
// parts.
class HashingMechanisms : public Mechanisms {};

TEST_P(HashingMechanisms, SignInPartsLikeInOne) {
    const MechanismCase& c = GetParam();
    ScriptedSigningAgent agent(signWithTestKey);
    publish(published());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    CK_MECHANISM m{c.mechanism, nullptr, 0};
    ASSERT_EQ(module()->C_SignInit(session, &m, privateKey(session, "Ion Popescu")), CKR_OK);
    // Three parts, one of them empty, that join to the whole message.
    for (const QByteArray& part : {message.left(5), QByteArray(), message.mid(5)})
        ASSERT_EQ(module()->C_SignUpdate(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(part.constData())),
                                         CK_ULONG(part.size())),
                  CKR_OK);
    CK_ULONG length = 0;
    // A null buffer asks only for the length: 128 bytes for the 1024-bit key.
    ASSERT_EQ(module()->C_SignFinal(session, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    EXPECT_TRUE(agent.requests().empty()) << "a length query asks nothing";
    QByteArray signature(qsizetype(length), '\0');
    ASSERT_EQ(module()->C_SignFinal(session, reinterpret_cast<CK_BYTE_PTR>(signature.data()), &length), CKR_OK);
    ASSERT_EQ(agent.requests().size(), 1u);
    EXPECT_EQ(agent.requests().front().hashBase64, QCryptographicHash::hash(message, c.hash).toBase64().toStdString());
    EXPECT_TRUE(testKey().verify(message, signature, c.digestName));
}

const MechanismCase hashing[] = {
    {"Sha1", CKM_SHA1_RSA_PKCS, QCryptographicHash::Sha1, "1.3.14.3.2.26", "SHA1", false},
    {"Sha256", CKM_SHA256_RSA_PKCS, QCryptographicHash::Sha256, "2.16.840.1.101.3.4.2.1", "SHA256", false},
    {"Sha384", CKM_SHA384_RSA_PKCS, QCryptographicHash::Sha384, "2.16.840.1.101.3.4.2.2", "SHA384", false},
    {"Sha512", CKM_SHA512_RSA_PKCS, QCryptographicHash::Sha512, "2.16.840.1.101.3.4.2.3", "SHA512", false},
};

// The hashing rows feed both suites; the raw rows feed only Mechanisms.
INSTANTIATE_TEST_SUITE_P(Table, HashingMechanisms, ::testing::ValuesIn(hashing));

INSTANTIATE_TEST_SUITE_P(Hashing, Mechanisms, ::testing::ValuesIn(hashing));

INSTANTIATE_TEST_SUITE_P(
    OverDigestInfo, Mechanisms,
    ::testing::Values(
        MechanismCase{"RawOverSha1DigestInfo", CKM_RSA_PKCS, QCryptographicHash::Sha1, "1.3.14.3.2.26", "SHA1", true},
        MechanismCase{"RawOverSha256DigestInfo", CKM_RSA_PKCS, QCryptographicHash::Sha256, "2.16.840.1.101.3.4.2.1",
                      "SHA256", true},
        MechanismCase{"RawOverSha384DigestInfo", CKM_RSA_PKCS, QCryptographicHash::Sha384, "2.16.840.1.101.3.4.2.2",
                      "SHA384", true},
        MechanismCase{"RawOverSha512DigestInfo", CKM_RSA_PKCS, QCryptographicHash::Sha512, "2.16.840.1.101.3.4.2.3",
                      "SHA512", true}));

TEST(Pkcs11Signing, RawInputThatIsNoExactDigestInfoIsRefusedBeforeAskingTheAgent) {
    ScriptedSigningAgent agent(signWithTestKey);
    publish(published());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    const CK_OBJECT_HANDLE key = privateKey(session, "Ion Popescu");
    const QByteArray good = digestInfo(QCryptographicHash::Sha256, message);
    // Each input differs from an exact DigestInfo for a supported hash: no prefix at all, one byte
    // too many or too few, a hash the module does not offer, a prefix without its NULL parameters,
    // or nothing.
    const std::pair<const char*, QByteArray> inputs[] = {
        {"bare digest", QCryptographicHash::hash(message, QCryptographicHash::Sha256)},
        {"trailing byte", good + QByteArray(1, '\0')},
        {"short digest", good.left(good.size() - 1)},
        {"MD5 DigestInfo", QByteArray::fromHex("3020300c06082a864886f70d020505000410") + QByteArray(16, 'x')},
        {"no NULL parameters", QByteArray::fromHex("302f300b0609608648016503040201" "0420") +
                                   QCryptographicHash::hash(message, QCryptographicHash::Sha256)},
        {"empty", QByteArray()},
    };
    for (const auto& [name, input] : inputs) {
        // sign calls C_SignInit then C_Sign; the C_Sign that follows each refusal checks that it
        // ended the operation.
        EXPECT_EQ(sign(session, CKM_RSA_PKCS, key, input).rv, CKR_DATA_INVALID) << name;
        CK_ULONG length = 0;
        EXPECT_EQ(module()->C_Sign(session, nullptr, 0, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED)
            << "the failure ended the operation";
    }
    CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(module()->C_SignInit(session, &raw, key), CKR_OK);
    EXPECT_EQ(module()->C_SignUpdate(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(good.constData())),
                                     CK_ULONG(good.size())),
              CKR_FUNCTION_NOT_SUPPORTED)
        << "CKM_RSA_PKCS signs in one part";
    // None of these inputs reached the agent.
    EXPECT_EQ(agent.connections(), 0u);
}

TEST(Pkcs11Signing, SignInitRefusesWhatCannotSign) {
    publish(published());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    const CK_OBJECT_HANDLE key = privateKey(session, "Ion Popescu");
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE, publicClass = CKO_PUBLIC_KEY;
    const CK_OBJECT_HANDLE certificate = find(session, {{CKA_CLASS, &certificateClass, sizeof certificateClass}})[0];
    const CK_OBJECT_HANDLE publicKey = find(session, {{CKA_CLASS, &publicClass, sizeof publicClass}})[0];
    // PSS parameters, used once for a PSS mechanism and once as unwanted parameters on a mechanism
    // that takes none.
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    struct Row {
        const char* name;
        CK_MECHANISM mechanism;
        CK_OBJECT_HANDLE key;
        CK_RV expected;
    };
    // Mechanisms the module does not offer, parameters where none belong, a handle of no object, a
    // certificate and a public key, each with the code the module gives it.
    const Row rows[] = {
        {"PSS", {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}, key, CKR_MECHANISM_INVALID},
        {"ECDSA", {CKM_ECDSA, nullptr, 0}, key, CKR_MECHANISM_INVALID},
        {"Sha224", {CKM_SHA224_RSA_PKCS, nullptr, 0}, key, CKR_MECHANISM_INVALID},
        {"Parameters", {CKM_SHA256_RSA_PKCS, &pss, sizeof pss}, key, CKR_MECHANISM_PARAM_INVALID},
        {"UnknownKey", {CKM_SHA256_RSA_PKCS, nullptr, 0}, 9999, CKR_KEY_HANDLE_INVALID},
        {"Certificate", {CKM_SHA256_RSA_PKCS, nullptr, 0}, certificate, CKR_KEY_HANDLE_INVALID},
        {"PublicKey", {CKM_SHA256_RSA_PKCS, nullptr, 0}, publicKey, CKR_KEY_FUNCTION_NOT_PERMITTED},
    };
    for (const Row& row : rows) {
        CK_MECHANISM mechanism = row.mechanism;
        EXPECT_EQ(module()->C_SignInit(session, &mechanism, row.key), row.expected) << row.name;
    }
    CK_MECHANISM decrypt{CKM_RSA_PKCS, nullptr, 0};
    // The key does not decrypt: decryption is refused outright, not just for this key.
    EXPECT_EQ(module()->C_DecryptInit(session, &decrypt, key), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST(Pkcs11Signing, AKeyPublishedWithoutCanSignRefusesToSign) {
    publish(published(false));
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    // canSign false ends in CKR_KEY_FUNCTION_NOT_PERMITTED, from SignInit or from Sign.
    EXPECT_EQ(sign(session, CKM_SHA256_RSA_PKCS, privateKey(session, "Ion Popescu"), message).rv,
              CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST(Pkcs11Signing, LengthQueriesAndShortBuffersAskTheAgentNothing) {
    ScriptedSigningAgent agent(signWithTestKey);
    publish(published());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(module()->C_SignInit(session, &m, privateKey(session, "Ion Popescu")), CKR_OK);
    auto data = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(message.constData()));
    CK_ULONG length = 0;
    // A null buffer: the key's 128-byte length, without contacting the agent.
    ASSERT_EQ(module()->C_Sign(session, data, CK_ULONG(message.size()), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    QByteArray signature(200, '\0');
    // One byte short: CKR_BUFFER_TOO_SMALL with the needed length, the operation staying active
    // and the agent still untouched.
    length = 127;
    ASSERT_EQ(module()->C_Sign(session, data, CK_ULONG(message.size()), reinterpret_cast<CK_BYTE_PTR>(signature.data()),
                               &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(agent.connections(), 0u);
    // Room enough; the single agent request happens here.
    length = 200;
    ASSERT_EQ(module()->C_Sign(session, data, CK_ULONG(message.size()), reinterpret_cast<CK_BYTE_PTR>(signature.data()),
                               &length),
              CKR_OK) << "the operation survived the two calls";
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(agent.requests().size(), 1u);
}

TEST(Pkcs11Signing, ASignatureIsReturnedByteForByteWhateverItsLength) {
    // 10 and 300 bytes, shorter and longer than the 128 the key implies, so length must come from
    // the reply, not from the key.
    const std::vector<std::uint8_t> shortSignature(10, 0x5A), longSignature(300, 0xA5);
    std::vector<std::uint8_t> next = shortSignature;
    // Replies with whatever `next` holds when the request arrives; `next` is captured by
    // reference.
    ScriptedSigningAgent agent([&](const Request&) {
        return ScriptedSigningAgent::reply(base64::encode(next), std::nullopt, false);
    });
    publish(published());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    const CK_OBJECT_HANDLE key = privateKey(session, "Ion Popescu");
    // A 128-byte buffer takes the 10-byte reply; sign cuts the result to 10.
    const Signed shorter = sign(session, CKM_SHA256_RSA_PKCS, key, message, 128);
    ASSERT_EQ(shorter.rv, CKR_OK);
    EXPECT_EQ(shorter.signature, bytes(shortSignature));

    // Longer than the key: the caller is asked for a larger buffer, and the
    // retry gets the same signature without asking the user again.
    next = longSignature;
    // 300 bytes do not fit in 128: the call fails with CKR_BUFFER_TOO_SMALL and the module keeps
    // the signature for the retry.
    const Signed longer = sign(session, CKM_SHA256_RSA_PKCS, key, message, 128);
    EXPECT_EQ(longer.rv, CKR_BUFFER_TOO_SMALL);
    CK_ULONG length = 0;
    ASSERT_EQ(module()->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(message.constData())),
                               CK_ULONG(message.size()), nullptr, &length),
              CKR_OK);
    EXPECT_EQ(length, longSignature.size()) << "a length query names the signature kept, not the key's length";
    QByteArray buffer(400, '\0');
    length = 400;
    ASSERT_EQ(module()->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(message.constData())),
                               CK_ULONG(message.size()), reinterpret_cast<CK_BYTE_PTR>(buffer.data()), &length),
              CKR_OK);
    EXPECT_EQ(buffer.left(qsizetype(length)), bytes(longSignature));
    // Two requests in all: one per sign, the retries reusing the kept signature.
    EXPECT_EQ(agent.requests().size(), 2u);
}

namespace {

struct ReplyCase {
    const char* name;
    ScriptedSigningAgent::Answer answer;
    CK_RV expected;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class AgentReplies : public ::testing::TestWithParam<ReplyCase> {};

// Bytes written to the connection as they are, not a framed reply; used for a frame the module
// cannot read.
ScriptedSigningAgent::Answer raw(std::vector<std::uint8_t> bytes) {
    ScriptedSigningAgent::Answer answer;
    answer.kind = ScriptedSigningAgent::Answer::Kind::rawBytes;
    answer.rawBytes = std::move(bytes);
    return answer;
}

// Closes the connection without replying.
ScriptedSigningAgent::Answer closeUnanswered() {
    ScriptedSigningAgent::Answer answer;
    answer.kind = ScriptedSigningAgent::Answer::Kind::close;
    return answer;
}

}  // namespace

TEST_P(AgentReplies, BecomeTheReturnValue) {
    const ReplyCase& c = GetParam();
    // Each row's answer is given to the one request the test makes.
    ScriptedSigningAgent agent([&](const Request&) { return c.answer; });
    publish(published());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    const Signed result = sign(session, CKM_SHA256_RSA_PKCS, privateKey(session, "Ion Popescu"), message);
    EXPECT_EQ(result.rv, c.expected);
    CK_ULONG length = 0;
    EXPECT_EQ(module()->C_Sign(session, nullptr, 0, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED)
        << "every answer ends the operation";
}

// A signature wins over the cancel flag and any text; the cancel flag alone becomes
// CKR_FUNCTION_CANCELED; a reply with no signature, a Base64 signature with a trailing newline, an
// empty one, an unreadable frame or a closed connection all become CKR_FUNCTION_FAILED.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentReplies,
    ::testing::Values(
        ReplyCase{"SignatureWinsOverCancelledAndText", ScriptedSigningAgent::reply("c2ln", "ignored", true), CKR_OK},
        ReplyCase{"Cancelled", ScriptedSigningAgent::reply(std::nullopt, "Operația a fost anulată.", true),
                  CKR_FUNCTION_CANCELED},
        ReplyCase{"Refused",
                  ScriptedSigningAgent::reply(std::nullopt, "O semnare este deja în curs. Așteptați finalizarea ei.",
                                              false),
                  CKR_FUNCTION_FAILED},
        ReplyCase{"Nothing", ScriptedSigningAgent::reply(std::nullopt, std::nullopt, false), CKR_FUNCTION_FAILED},
        ReplyCase{"MalformedSignature", ScriptedSigningAgent::reply("c2ln\n", std::nullopt, false),
                  CKR_FUNCTION_FAILED},
        ReplyCase{"EmptySignature", ScriptedSigningAgent::reply("", std::nullopt, false), CKR_FUNCTION_FAILED},
        ReplyCase{"GarbageFrame", raw({0, 0, 0, 3, 7, 7, 7}), CKR_FUNCTION_FAILED},
        ReplyCase{"ClosedUnanswered", closeUnanswered(), CKR_FUNCTION_FAILED}));

TEST(Pkcs11Signing, WithoutAnAgentSigningFailsAtOnce) {
    publish(published());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    FakeWaitClock clock;  // would end a wait at once; none may happen
    // Without an agent, signing fails before any wait starts.
    EXPECT_EQ(sign(session, CKM_SHA256_RSA_PKCS, privateKey(session, "Ion Popescu"), message).rv, CKR_FUNCTION_FAILED);
    EXPECT_TRUE(clock.waits().empty());
}

TEST(Pkcs11Signing, TheSessionWaitsNineHundredSecondsThenGivesUp) {
    ScriptedSigningAgent agent([](const Request&) { return ScriptedSigningAgent::hold(); });
    publish(published());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    // Ends each wait at once and records its length, so the 900-second limit is checked without
    // waiting for it.
    FakeWaitClock clock;
    EXPECT_EQ(sign(session, CKM_SHA256_RSA_PKCS, privateKey(session, "Ion Popescu"), message).rv, CKR_FUNCTION_FAILED);
    ASSERT_FALSE(clock.waits().empty());
    EXPECT_EQ(clock.waits().front(), std::chrono::seconds(900));
    ASSERT_TRUE(agent.waitForRequests(1));
    // Frees the request the agent still holds.
    agent.releaseHeld();
}

TEST(Pkcs11Signing, SeveralSignaturesWaitAtOnceWithoutBlockingEachOther) {
    // The agent answers only once both requests are in: a lock held by the
    // first waiting call would keep the second from ever arriving.
    ScriptedSigningAgent agent([](const Request&) { return ScriptedSigningAgent::hold(); });
    publish(published());
    Initialized initialized;
    // Start at CKR_GENERAL_ERROR, so a thread that never stored a result fails its check.
    std::atomic<CK_RV> results[2] = {CKR_GENERAL_ERROR, CKR_GENERAL_ERROR};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // Each thread opens its own session and signs in it.
        threads.emplace_back([&, i] {
            CK_SESSION_HANDLE session = openSession();
            results[i] = sign(session, CKM_SHA256_RSA_PKCS, privateKey(session, "Ion Popescu"), message).rv;
        });
    }
    // Taken before the release: if the second request never arrives this is false, and the release
    // still lets the first thread return.
    const bool bothArrived = agent.waitForRequests(2);
    agent.releaseHeld();
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(bothArrived);
    EXPECT_EQ(results[0], CKR_OK);
    EXPECT_EQ(results[1], CKR_OK);
}

TEST(Pkcs11Signing, FinalizingWhileASignatureWaitsEndsItAndClosesItsConnection) {
    ScriptedSigningAgent agent([](const Request&) { return ScriptedSigningAgent::hold(); });
    publish(published());
    // Called directly, not through Initialized, because the test finalises midway.
    ASSERT_EQ(module()->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = openSession();
    const CK_OBJECT_HANDLE key = privateKey(session, "Ion Popescu");
    std::atomic<CK_RV> result = CKR_GENERAL_ERROR;
    std::thread signer([&] { result = sign(session, CKM_SHA256_RSA_PKCS, key, message).rv; });
    ASSERT_TRUE(agent.waitForRequests(1));
    // Finalize while the signature waits for the agent.
    EXPECT_EQ(module()->C_Finalize(nullptr), CKR_OK);
    // Released only after Finalize, so no agent answer can have ended the wait.
    agent.releaseHeld();
    signer.join();
    EXPECT_EQ(result, CKR_CRYPTOKI_NOT_INITIALIZED);
    // The agent sees its held request abandoned: the connection was closed.
    EXPECT_TRUE(agent.waitForAbandonedHolds(1));
    CK_SESSION_INFO info;
    // Finalize also dropped the session.
    EXPECT_EQ(module()->C_GetSessionInfo(session, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

namespace {

struct CloseCase {
    const char* name;
    // Given the session to close; CloseAllSessions ignores it and closes every session of slot 1.
    std::function<CK_RV(CK_SESSION_HANDLE closed)> close;
    // True when the close reaches the second session too.
    bool endsTheOtherSession;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class ClosingWhileSignaturesWait : public ::testing::TestWithParam<CloseCase> {};

}  // namespace

// Another thread of the host closes a session, or all of them, while
// signatures wait for the agent: each closed session's signature ends at once
// (not when the agent answers, which here is never) and its connection
// closes, so the agent sees the request abandoned. A session left open keeps
// waiting for its answer.
TEST_P(ClosingWhileSignaturesWait, EndsTheClosedSessionsSignatures) {
    const CloseCase& c = GetParam();
    ScriptedSigningAgent agent([](const Request&) { return ScriptedSigningAgent::hold(); });
    publish(published());
    Initialized initialized;
    const CK_SESSION_HANDLE sessions[2] = {openSession(), openSession()};
    std::atomic<CK_RV> results[2] = {CKR_GENERAL_ERROR, CKR_GENERAL_ERROR};
    std::promise<void> returned[2];
    std::vector<std::thread> signers;
    for (int i = 0; i < 2; ++i) {
        // Each key is found through its own session before the threads start.
        const CK_OBJECT_HANDLE key = privateKey(sessions[i], "Ion Popescu");
        signers.emplace_back([&, i, key] {
            results[i] = sign(sessions[i], CKM_SHA256_RSA_PKCS, key, message).rv;
            returned[i].set_value();
        });
    }
    // get_future may be called only once per promise; each index here is asked at most once.
    auto ended = [&](int i, std::chrono::seconds within) {
        return returned[i].get_future().wait_for(within) == std::future_status::ready;
    };
    // Both requests reach the agent before any close, so each session has a signature waiting.
    ASSERT_TRUE(agent.waitForRequests(2));

    EXPECT_EQ(c.close(sessions[0]), CKR_OK);
    const bool closedEnded = ended(0, std::chrono::seconds(10));
    // With CloseSession the other session is not awaited: its signature still waits for the agent.
    const bool otherEnded = c.endsTheOtherSession ? ended(1, std::chrono::seconds(10)) : false;
    // Counted before the release: both requests had reached the agent.
    const std::size_t answeredBefore = agent.requests().size();
    agent.releaseHeld();
    for (auto& signer : signers) signer.join();

    EXPECT_TRUE(closedEnded) << "the closed session's signature still waited for the agent";
    EXPECT_EQ(results[0], CKR_SESSION_CLOSED);
    EXPECT_EQ(answeredBefore, 2u);
    if (c.endsTheOtherSession) {
        EXPECT_TRUE(otherEnded);
        EXPECT_EQ(results[1], CKR_SESSION_CLOSED);
    } else {
        EXPECT_EQ(results[1], CKR_OK) << "the open session got its answer";
    }
    // One abandoned request, or two when every session was closed.
    EXPECT_TRUE(agent.waitForAbandonedHolds(c.endsTheOtherSession ? 2 : 1));
    CK_SESSION_INFO info;
    // The closed handle is invalid afterwards.
    EXPECT_EQ(module()->C_GetSessionInfo(sessions[0], &info), CKR_SESSION_HANDLE_INVALID);

    // The module goes on: a new session signs.
    const CK_SESSION_HANDLE fresh = openSession();
    // The module goes on: a new session signs.
    EXPECT_EQ(sign(fresh, CKM_SHA256_RSA_PKCS, privateKey(fresh, "Ion Popescu"), message).rv, CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosingWhileSignaturesWait,
    ::testing::Values(CloseCase{"CloseSession", [](CK_SESSION_HANDLE s) { return module()->C_CloseSession(s); }, false},
                      CloseCase{"CloseAllSessions", [](CK_SESSION_HANDLE) { return module()->C_CloseAllSessions(1); },
                                true}));

// A child forked while its parent waits for a signature starts uninitialised
// and keeps no copy of the parent's connection, so the agent sees the parent
// give up even while the child lives on.
TEST(Pkcs11Signing, AForkedChildStartsAfreshAndKeepsNothingOfItsParent) {
    ScriptedSigningAgent agent([](const Request&) { return ScriptedSigningAgent::hold(); });
    publish(published());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    const CK_OBJECT_HANDLE key = privateKey(session, "Ion Popescu");
    // Holds waits until open(); then the parent's wait ends and its signature fails.
    GatedWaitClock clock;
    std::atomic<CK_RV> result = CKR_GENERAL_ERROR;
    std::thread signer([&] { result = sign(session, CKM_SHA256_RSA_PKCS, key, message).rv; });
    ASSERT_TRUE(agent.waitForRequests(1));

    // `report` carries the child's three results to the parent; `hold` keeps the child alive until
    // the parent closes its write end.
    int report[2], hold[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(hold[1]);
        // What a host does in a fresh child: initialise, look, finalize.
        CK_RV answers[3];
        CK_ULONG count = 0;
        // In the child the module starts uninitialised though the parent is initialised, so
        // C_Initialize must answer CKR_OK.
        answers[0] = module()->C_Initialize(nullptr);
        answers[1] = module()->C_GetSlotList(CK_TRUE, nullptr, &count);
        answers[2] = module()->C_Finalize(nullptr);
        (void)!::write(report[1], answers, sizeof answers);
        char end;
        (void)!::read(hold[0], &end, 1);  // alive until the parent has looked
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    CK_RV answers[3] = {CKR_GENERAL_ERROR, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR};
    // Blocks until the child has written its three results.
    EXPECT_EQ(::read(report[0], answers, sizeof answers), ssize_t(sizeof answers));
    EXPECT_EQ(answers[0], CKR_OK) << "not CKR_CRYPTOKI_ALREADY_INITIALIZED";
    EXPECT_EQ(answers[1], CKR_OK);
    EXPECT_EQ(answers[2], CKR_OK);

    clock.open();  // the parent gives up and closes its connection
    signer.join();
    // The parent's wait ended by time-out, which is CKR_FUNCTION_FAILED.
    EXPECT_EQ(result, CKR_FUNCTION_FAILED);
    agent.releaseHeld();
    EXPECT_TRUE(agent.waitForAbandonedHolds(1, std::chrono::seconds(5))) << "the child kept the connection open";
    ::close(hold[1]);
    ::close(report[0]);
    // Closing `hold` gave the child end of file on its read, so it exits with status 0.
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// PKCS#11 ends the operation on every outcome of C_Sign, C_SignUpdate and
// C_SignFinal except a length query and CKR_BUFFER_TOO_SMALL.
TEST(Pkcs11Signing, BadArgumentsEndTheOperation) {
    ScriptedSigningAgent agent(signWithTestKey);
    publish(published());
    Initialized initialized;
    CK_SESSION_HANDLE session = openSession();
    const CK_OBJECT_HANDLE key = privateKey(session, "Ion Popescu");
    auto data = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(message.constData()));
    CK_BYTE signature[256];
    CK_ULONG length = sizeof signature;
    struct Row {
        const char* name;
        std::function<CK_RV()> call;
    };
    // Each row passes a null pointer where the call needs one.
    const Row rows[] = {
        {"SignWithoutALengthPointer",
         [&] { return module()->C_Sign(session, data, CK_ULONG(message.size()), signature, nullptr); }},
        {"SignWithoutData", [&] { return module()->C_Sign(session, nullptr, 5, signature, &length); }},
        {"SignUpdateWithoutData", [&] { return module()->C_SignUpdate(session, nullptr, 5); }},
        {"SignFinalWithoutALengthPointer", [&] { return module()->C_SignFinal(session, signature, nullptr); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        // A fresh operation for each row, since the previous row's failure ended the last one.
        ASSERT_EQ(module()->C_SignInit(session, &mechanism, key), CKR_OK);
        EXPECT_EQ(row.call(), CKR_ARGUMENTS_BAD);
        CK_ULONG needed = 0;
        // C_SignFinal then finds no operation: the bad arguments ended it.
        EXPECT_EQ(module()->C_SignFinal(session, nullptr, &needed), CKR_OPERATION_NOT_INITIALIZED);
    }
    // Bad arguments are refused before any agent request.
    EXPECT_EQ(agent.connections(), 0u);
}

TEST(Pkcs11Module, WritesNothingToStandardOutputOrError) {
    publish(published());
    // Flushes the C stdio buffers, so nothing written earlier lands in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    // The process's own temporary folder, not /tmp: it goes with the run, whatever ends it.
    QByteArray path = QFile::encodeName(QDir::tempPath()) + "/korvalith-output-XXXXXX";
    // Replaces the X's in the path in place and opens the new file.
    const int capture = ::mkstemp(path.data());
    // Copies of descriptors 1 and 2, restored once the calls below have run.
    const int savedOut = ::dup(1), savedErr = ::dup(2);
    ::dup2(capture, 1);
    ::dup2(capture, 2);
    {
        // Successes and failures alike: no agent is running.
        Initialized initialized;
        CK_SESSION_HANDLE session = openSession();
        // Fails: no agent is running.
        sign(session, CKM_SHA256_RSA_PKCS, privateKey(session, "Ion Popescu"), message);
        // Fails too: raw PKCS#1 over a plain message, not a DigestInfo.
        sign(session, CKM_RSA_PKCS, privateKey(session, "Ion Popescu"), message);
        // A session handle the module never opened.
        module()->C_CloseSession(424242);
        // A second C_Initialize while initialised.
        module()->C_Initialize(nullptr);
    }
    // Flushes anything the calls buffered before the descriptors are restored.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    // The end offset of the capture file is the number of bytes written to it.
    const off_t written = ::lseek(capture, 0, SEEK_END);
    ::close(capture);
    ::unlink(path.constData());
    EXPECT_EQ(written, 0);
}
