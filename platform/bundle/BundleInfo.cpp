#include "platform/bundle/BundleInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <optional>

namespace platform::bundle {
namespace {

QMutex mutex;
std::optional<QJsonObject> cached;
QString overridePath;

std::optional<QJsonObject> readObject(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

QJsonObject load() {
    QStringList candidates;
    if (!overridePath.isEmpty()) candidates << overridePath;
    const QString fromEnvironment = qEnvironmentVariable("KORVALITH_INFO_JSON");
    if (!fromEnvironment.isEmpty()) candidates << fromEnvironment;
    candidates << installPrefix() + QStringLiteral("/share/korvalith/Info.json");
    for (const QString& path : candidates) {
        if (auto object = readObject(path)) return *object;
    }
    return readObject(QStringLiteral(":/korvalith/Info.json")).value_or(QJsonObject{});
}

}  // namespace

QJsonObject info() {
    QMutexLocker lock(&mutex);
    if (!cached) cached = load();
    return *cached;
}

QString string(const QString& key) {
    const QJsonValue value = info().value(key);
    return value.isString() ? value.toString() : QString();
}

void setInfoPathOverride(const QString& path) {
    QMutexLocker lock(&mutex);
    overridePath = path;
    cached.reset();
}

QString executablePath() {
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString installPrefix() {
    const QString exe = executablePath();
    if (exe.isEmpty()) return {};
    // <prefix>/bin/Korvalith -> <prefix>
    return QFileInfo(exe).dir().absolutePath().section(QLatin1Char('/'), 0, -2);
}

}  // namespace platform::bundle
