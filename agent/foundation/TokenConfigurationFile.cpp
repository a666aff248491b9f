/*
 * Locates, writes and deletes the token module's configuration file, whose path comes from the
 * shared process environment. write keeps only the key items' containers, serializes them and
 * replaces the file in one atomic write. remove deletes the file. Both throw
 * ConfigurationWriteError on failure.
 */
#include "agent/foundation/TokenConfigurationFile.h"

#include "platform/files/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tokenconfiguration {

QString path() { return QString::fromStdString(TokenConfiguration::filePath(sharedpaths::processEnvironment())); }

void write(const std::vector<TokenProvisioner::KeychainItem>& items) {
    TokenConfiguration configuration;
    configuration.instanceID = TokenProvisioner::tokenInstanceIdentifier.toStdString();
    // makeKeychainItems gives a certificate item and a key item sharing one container, so taking
    // only key items lists each container once.
    for (const auto& item : items) {
        // The key item makes a container the module can sign with.
        if (item.kind == TokenProvisioner::KeychainItem::Kind::key) configuration.containers.push_back(item.container);
    }
    std::string why;
    const auto bytes = configuration.serialize(&why);
    // When serialization refuses the configuration, the reason is left in why and nothing on disk
    // is touched.
    if (!bytes) throw TokenProvisioner::ConfigurationWriteError(QString::fromStdString(why));

    const QString target = path();
    // The folder may not exist yet, and the atomic write needs it for the temporary it places
    // beside the target.
    if (!QDir().mkpath(QFileInfo(target).path()))
        throw TokenProvisioner::ConfigurationWriteError(QStringLiteral("cannot create ") + QFileInfo(target).path());
    QString error;
    if (!platform::files::writeAtomically(
            target, QByteArrayView(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size())),
            TokenConfiguration::fileMode, &error))
        throw TokenProvisioner::ConfigurationWriteError(error);
}

bool remove() {
    QFile file(path());
    // QFileInfo::exists follows links, so a dangling symlink reads as absent; the isSymLink check
    // still deletes it and returns true.
    if (!QFileInfo::exists(file.fileName()) && !QFileInfo(file.fileName()).isSymLink()) return false;
    if (!file.remove()) throw TokenProvisioner::ConfigurationWriteError(file.errorString());
    return true;
}

}  // namespace tokenconfiguration
