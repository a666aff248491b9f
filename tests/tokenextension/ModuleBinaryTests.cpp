// The built library itself, as a host process loads it.
#include "tests/fakes/ScriptedSigningAgent.h"
#include "tests/fakes/TestSigningKey.h"
#include "tests/support/ToolRun.h"
#include "tests/tokenextension/ModuleTestSupport.h"
#include "tokenextension/Pkcs11.h"

#include <QProcess>
#include <QRegularExpression>
#include <atomic>
#include <dlfcn.h>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

const QString modulePath = QStringLiteral(KORVALITH_PKCS11_MODULE);

}  // namespace

TEST(ModuleBinary, ExportsTheEntryPointsAndNothingElse) {
    const QStringList arguments{QStringLiteral("-D"), QStringLiteral("--defined-only"), modulePath};
    const QStringList symbols =
        testsupport::runTool(QStringLiteral("nm"), arguments).output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(symbols.isEmpty());
    int entryPoints = 0;
    for (const QString& line : symbols) {
        const QString name = line.section(QLatin1Char(' '), -1);
        EXPECT_TRUE(name.startsWith(QStringLiteral("C_"))) << line.toStdString();
        entryPoints += name.startsWith(QStringLiteral("C_")) ? 1 : 0;
    }
    EXPECT_EQ(entryPoints, 68) << "every PKCS#11 2.40 function";
}

TEST(ModuleBinary, LinksNeitherQtNorOpenSslNorP11Kit) {
    const QString dynamic = testsupport::runTool(QStringLiteral("readelf"), {QStringLiteral("-d"), modulePath}).output;
    ASSERT_TRUE(dynamic.contains(QStringLiteral("NEEDED")));
    for (const char* library : {"libQt", "libssl", "libcrypto", "libp11-kit"})
        EXPECT_FALSE(dynamic.contains(QString::fromLatin1(library))) << library;
    EXPECT_TRUE(dynamic.contains(QStringLiteral("libnettle")));
    // Nor through the libraries it needs.
    const QString loaded = testsupport::runTool(QStringLiteral("ldd"), {modulePath}).output;
    ASSERT_TRUE(loaded.contains(QStringLiteral("libnettle"))) << loaded.toStdString();
    for (const char* library : {"libQt", "libssl", "libcrypto", "libp11-kit"})
        EXPECT_FALSE(loaded.contains(QString::fromLatin1(library))) << library << "\n" << loaded.toStdString();
}

TEST(ModuleBinary, LoadsAndAnswersThroughItsFunctionList) {
    void* library = ::dlopen(modulePath.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
    ASSERT_NE(getFunctionList, nullptr);
    CK_FUNCTION_LIST_PTR functions = nullptr;
    ASSERT_EQ(getFunctionList(&functions), CKR_OK);
    EXPECT_EQ(functions->version.major, 2);
    EXPECT_EQ(functions->version.minor, 40);
    ASSERT_EQ(functions->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    ASSERT_EQ(functions->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 9), "Mirovance");
    EXPECT_EQ(functions->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(::dlclose(library), 0);
}

namespace {

void publishTestKey(const std::string& container) {
    TokenConfiguration configuration;
    configuration.containers = {TestSigningKey::generate(1024).container(container)};
    moduletest::publish(configuration);
}

}  // namespace

// NSS closes its sessions and finalizes its modules from the process's exit
// handlers; by then the module's own static objects would be gone. The host
// registers its handler before loading the module, signs, and exits with a
// session open (run it in the sanitizer build to see a use after free).
TEST(ModuleBinary, AnswersFromItsHostsExitHandlers) {
    publishTestKey("exit");
    QProcess host;
    host.start(QStringLiteral(KORVALITH_PKCS11_EXIT_HOST), {modulePath});
    ASSERT_TRUE(host.waitForFinished(60000));
    const QString errors = QString::fromUtf8(host.readAllStandardError());
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(host.exitCode(), 0) << errors.toStdString();
    EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
}

// A host may unload the module without C_Finalize, sessions and operations
// open: what each load made goes with it. The host cycles 300 times and
// reports its heap; a sanitized build also checks it for leaks at its exit.
TEST(ModuleBinary, UnloadingWithoutFinalizeLeavesNothingBehind) {
    publishTestKey("unload");
    constexpr int cycles = 300;
    QProcess host;
    host.start(QStringLiteral(KORVALITH_PKCS11_UNLOAD_HOST), {modulePath, QString::number(cycles)});
    ASSERT_TRUE(host.waitForFinished(120000));
    const QString errors = QString::fromUtf8(host.readAllStandardError());
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(host.exitCode(), 0) << errors.toStdString();
    EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
    const QRegularExpressionMatch heap =
        QRegularExpression(QStringLiteral("^heap (\\d+) (\\d+)\n$")).match(QString::fromUtf8(host.readAllStandardOutput()));
    ASSERT_TRUE(heap.hasMatch());
    const qint64 grown = heap.captured(2).toLongLong() - heap.captured(1).toLongLong();
    // A load that kept its token and sessions left kilobytes each time.
    EXPECT_LT(grown, qint64(cycles) * 64) << grown << " bytes over " << cycles * 9 / 10 << " cycles";
}

// p11-kit and NSS unload a module right after C_Finalize: a signature still
// waiting inside it would return into unmapped code.
TEST(ModuleBinary, FinalizeWakesAWaitingSignatureSoTheHostMayUnloadTheModule) {
    ScriptedSigningAgent agent([](const KorvalithSigningXPC::SignRequest&) { return ScriptedSigningAgent::hold(); });
    publishTestKey("unload");
    void* library = ::dlopen(modulePath.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    CK_FUNCTION_LIST_PTR functions = nullptr;
    ASSERT_EQ(reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"))(&functions), CKR_OK);
    ASSERT_EQ(functions->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(functions->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search{CKA_CLASS, &keyClass, sizeof keyClass};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    ASSERT_EQ(functions->C_FindObjectsInit(session, &search, 1), CKR_OK);
    ASSERT_EQ(functions->C_FindObjects(session, &key, 1, &found), CKR_OK);
    ASSERT_EQ(found, 1u);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(functions->C_SignInit(session, &mechanism, key), CKR_OK);

    std::atomic<CK_RV> result = CKR_GENERAL_ERROR;
    std::promise<void> returned;
    std::thread signer([&] {
        CK_BYTE data[] = "Minuta ședinței";
        CK_BYTE signature[256];
        CK_ULONG length = sizeof signature;
        result = functions->C_Sign(session, data, sizeof data, signature, &length);
        returned.set_value();
    });
    ASSERT_TRUE(agent.waitForRequests(1));
    EXPECT_EQ(functions->C_Finalize(nullptr), CKR_OK);
    // Woken by C_Finalize, not by the agent (which would hold it for 900 s).
    const bool woken = returned.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    agent.releaseHeld();
    signer.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(result, CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_TRUE(agent.waitForAbandonedHolds(1));
    EXPECT_EQ(::dlclose(library), 0);
    EXPECT_EQ(::dlopen(modulePath.toUtf8().constData(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
}
