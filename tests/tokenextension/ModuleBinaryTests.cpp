// The built library itself, as a host process loads it.
#include "tokenextension/Pkcs11.h"

#include <QProcess>
#include <QRegularExpression>
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

const QString modulePath = QStringLiteral(KORVALITH_PKCS11_MODULE);

QString runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

}  // namespace

TEST(ModuleBinary, ExportsTheEntryPointsAndNothingElse) {
    const QStringList symbols =
        runTool(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), modulePath})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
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
    const QString dynamic = runTool(QStringLiteral("readelf"), {QStringLiteral("-d"), modulePath});
    ASSERT_TRUE(dynamic.contains(QStringLiteral("NEEDED")));
    for (const char* library : {"libQt", "libssl", "libcrypto", "libp11-kit"})
        EXPECT_FALSE(dynamic.contains(QString::fromLatin1(library))) << library;
    EXPECT_TRUE(dynamic.contains(QStringLiteral("libnettle")));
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
