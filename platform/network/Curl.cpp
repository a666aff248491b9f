#include "platform/network/Curl.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QStringList>
#include <QtGlobal>
#include <cstdlib>
#include <cstring>

namespace platform::network::curl {

// CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR (7.85), CIDR in a
// proxy's exclusions (7.86), CURLOPT_QUICK_EXIT (7.87).
constexpr unsigned minimumVersion = 0x075700;

std::optional<QString> lacks(const curl_version_info_data* library) {
    QStringList missing;
    if (library->version_num < minimumVersion) missing << QStringLiteral("version 7.87 or later");
    bool http = false, https = false;
    for (const char* const* protocol = library->protocols; protocol && *protocol; ++protocol) {
        http = http || std::strcmp(*protocol, "http") == 0;
        https = https || std::strcmp(*protocol, "https") == 0;
    }
    if (!http) missing << QStringLiteral("HTTP");
    if (!https || !(library->features & CURL_VERSION_SSL)) missing << QStringLiteral("HTTPS");
    // The certificate checks' results are read as OpenSSL's verify codes,
    // and extra authorities handed over in memory.
    if (!library->ssl_version || std::strncmp(library->ssl_version, "OpenSSL/", 8) != 0)
        missing << QStringLiteral("TLS through OpenSSL (it has %1)").arg(QString::fromLatin1(library->ssl_version ? library->ssl_version : "none"));
    if (missing.isEmpty()) return std::nullopt;
    return QStringLiteral("libcurl %1 lacks %2").arg(QString::fromLatin1(library->version), missing.join(QStringLiteral(", ")));
}

namespace {

// libcurl with OpenSSL opens the file SSLKEYLOGFILE names at its global
// init and writes every connection's TLS secrets there: it never sees the
// variable. Put back at once for the programs the agent starts.
CURLcode initWithoutKeyLog() {
    const QByteArray keyLog = qgetenv("SSLKEYLOGFILE");
    const bool set = qEnvironmentVariableIsSet("SSLKEYLOGFILE");
    if (set) qunsetenv("SSLKEYLOGFILE");
    const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (set) qputenv("SSLKEYLOGFILE", keyLog);
    return result;
}

}  // namespace

const std::optional<QString>& lacking() {
    static const std::optional<QString> found = []() -> std::optional<QString> {
        std::optional<QString> lacks = curl::lacks(curl_version_info(CURLVERSION_NOW));
        if (!lacks && initWithoutKeyLog() != CURLE_OK) lacks = QStringLiteral("libcurl could not start (global init failed)");
        if (lacks) qWarning("HTTP transport: %s: every HTTP exchange fails", qUtf8Printable(*lacks));
        return lacks;
    }();
    return found;
}

}  // namespace platform::network::curl
