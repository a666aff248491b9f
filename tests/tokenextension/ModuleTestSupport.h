/*
 * Helpers that drive the module through the function list from C_GetFunctionList, as an
 * application would, and that write or remove the configuration file the module reads its token
 * from. A test publishes a TokenConfiguration, holds an Initialized for the C_Initialize and
 * C_Finalize pair, opens a session, finds objects with find or privateKey, then signs with sign.
 * For CKM_RSA_PKCS, digestInfo builds the DigestInfo input that mechanism signs. The helpers
 * report through gtest EXPECT and ASSERT, so they must run inside a test body.
 */
#pragma once

#include "shared/TokenConfiguration.h"
#include "tokenextension/Pkcs11.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// The module as applications see it: through its function list.
namespace moduletest {

// Asks C_GetFunctionList afresh on every call, so each helper reaches the entry points through the
// same table a host loading the module would use.
inline CK_FUNCTION_LIST_PTR module() {
    CK_FUNCTION_LIST_PTR list = nullptr;
    C_GetFunctionList(&list);
    return list;
}

inline QByteArray bytes(const std::vector<std::uint8_t>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
}

inline std::vector<std::uint8_t> vec(const QByteArray& b) { return {b.begin(), b.end()}; }

// Writes the configuration where the module reads it (this process's data folder).
inline void publish(const TokenConfiguration& configuration) {
    // The same filePath call with the process environment that the tests use to find the file, so
    // publish, unpublish and the tests all agree on one location.
    const QString path = QString::fromStdString(TokenConfiguration::filePath(sharedpaths::processEnvironment()));
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // ASSERT in a void function returns from publish only, and the test goes on without a file.
    // Truncate makes a shorter configuration fully replace a longer one.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The file is closed, and its contents flushed, when `file` leaves scope at the end of
    // publish.
    file.write(bytes(*configuration.serialize()));
}

inline void unpublish() {
    QFile::remove(QString::fromStdString(TokenConfiguration::filePath(sharedpaths::processEnvironment())));
}

// C_Initialize for the test's length.
class Initialized {
public:
    // EXPECT rather than ASSERT because a constructor cannot return early: a failed C_Initialize
    // lets the test continue and fail at its later checks.
    Initialized() { EXPECT_EQ(module()->C_Initialize(nullptr), CKR_OK); }
    // Runs even when the test failed, so the next test starts uninitialised. Its result is
    // ignored, so a scope whose body already finalised causes no extra failure.
    ~Initialized() { module()->C_Finalize(nullptr); }
};

// Slot 1 is the only slot these tests address. On failure the handle stays CK_INVALID_HANDLE and
// later calls on it fail too.
inline CK_SESSION_HANDLE openSession(CK_FLAGS flags = CKF_SERIAL_SESSION) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    EXPECT_EQ(module()->C_OpenSession(1, flags, nullptr, nullptr, &session), CKR_OK);
    return session;
}

// Pulls handles two at a time, so a search over more than two objects also checks that
// C_FindObjects resumes where the previous batch stopped. A count of zero ends the loop. An empty
// attribute list matches every object, which is how tests count the objects of the token.
inline std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> attributes) {
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(module()->C_FindObjectsInit(session, attributes.data(), CK_ULONG(attributes.size())), CKR_OK);
    for (;;) {
        CK_OBJECT_HANDLE batch[2];
        CK_ULONG count = 0;
        EXPECT_EQ(module()->C_FindObjects(session, batch, 2, &count), CKR_OK);
        if (count == 0) break;
        found.insert(found.end(), batch, batch + count);
    }
    // Ends the search, so the same session can start another C_FindObjectsInit.
    EXPECT_EQ(module()->C_FindObjectsFinal(session), CKR_OK);
    return found;
}

// Returns CK_INVALID_HANDLE unless exactly one private key carries this CKA_ID, so two keys
// sharing an id count the same as none.
inline CK_OBJECT_HANDLE privateKey(CK_SESSION_HANDLE session, const std::string& id) {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    const auto found = find(session, {{CKA_CLASS, &keyClass, sizeof keyClass},
                                      {CKA_ID, const_cast<char*>(id.data()), CK_ULONG(id.size())}});
    return found.size() == 1 ? found.front() : CK_INVALID_HANDLE;
}

inline QByteArray attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE query{type, nullptr, 0};
    if (module()->C_GetAttributeValue(session, object, &query, 1) != CKR_OK) return QByteArray("<none>");
    QByteArray value(qsizetype(query.ulValueLen), '\0');
    query.pValue = value.data();
    EXPECT_EQ(module()->C_GetAttributeValue(session, object, &query, 1), CKR_OK);
    return value;
}

struct Signed {
    CK_RV rv;
    QByteArray signature;
};

// C_SignInit and C_Sign with a buffer of `bufferSize` bytes.
inline Signed sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const QByteArray& data,
                   CK_ULONG bufferSize = 1024) {
    // A mechanism without parameters. A failed C_SignInit returns at once with an empty signature,
    // and C_Sign is not called.
    CK_MECHANISM m{mechanism, nullptr, 0};
    CK_RV rv = module()->C_SignInit(session, &m, key);
    if (rv != CKR_OK) return {rv, {}};
    QByteArray signature(qsizetype(bufferSize), '\0');
    CK_ULONG length = bufferSize;
    rv = module()->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.constData())),
                          CK_ULONG(data.size()), reinterpret_cast<CK_BYTE_PTR>(signature.data()), &length);
    // On success `length` holds what the module wrote, e.g. 128 for the 1024-bit test key, and the
    // buffer is cut to it. On any failure the signature is emptied, so only rv matters.
    signature.resize(rv == CKR_OK ? qsizetype(length) : 0);
    return {rv, signature};
}

// RFC 8017 section 9.2, note 1: what precedes the digest in a DigestInfo.
inline QByteArray digestInfoPrefix(QCryptographicHash::Algorithm algorithm) {
    // Any algorithm not named in a case gets the default prefix. The tests reach that branch only
    // with Sha512.
    switch (algorithm) {
    case QCryptographicHash::Sha1:
        return QByteArray::fromHex("3021300906052b0e03021a05000414");
    case QCryptographicHash::Sha256:
        return QByteArray::fromHex("3031300d060960864801650304020105000420");
    case QCryptographicHash::Sha384:
        return QByteArray::fromHex("3041300d060960864801650304020205000430");
    default:
        return QByteArray::fromHex("3051300d060960864801650304020305000440");
    }
}

// The prefix followed by the raw hash of `data`: the exact input CKM_RSA_PKCS signs, and what the
// module must recognise to recover the digest it sends to the agent.
inline QByteArray digestInfo(QCryptographicHash::Algorithm algorithm, const QByteArray& data) {
    return digestInfoPrefix(algorithm) + QCryptographicHash::hash(data, algorithm);
}

}  // namespace moduletest
