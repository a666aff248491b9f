#include "agent/foundation/LogUtils.h"
#include "platform/bundle/BundleInfo.h"

#include <QCoreApplication>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    LogUtils::info(QStringLiteral("Korvalith ") + platform::bundle::string(QStringLiteral("CFBundleShortVersionString")) +
                   QStringLiteral(" (") + platform::bundle::string(QStringLiteral("CFBundleVersion")) +
                   QStringLiteral(")"));
    LogUtils::flush();
    return 0;
}
