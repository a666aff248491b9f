#include "agent/foundation/TokenConfigurationFile.h"

#include "platform/files/AtomicFile.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tokenconfiguration {

QString path() { return platform::paths::applicationSupport() + QStringLiteral("/Korvalith/token/korvalith.conf"); }

void write(const std::vector<TokenProvisioner::KeychainItem>& items) {
    QJsonArray array;
    for (const auto& item : items) array.append(QJsonObject{{"id", item.objectID}});
    const QString target = path();
    QDir().mkpath(QFileInfo(target).path());
    QString error;
    if (!platform::files::writeAtomically(target, QJsonDocument(array).toJson(), 0600, &error))
        throw TokenProvisioner::ConfigurationWriteError(error);
}

bool remove() {
    QFile file(path());
    if (!file.exists()) return false;
    if (!file.remove()) throw TokenProvisioner::ConfigurationWriteError(file.errorString());
    return true;
}

}  // namespace tokenconfiguration
