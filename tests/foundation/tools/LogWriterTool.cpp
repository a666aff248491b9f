// Writes N numbered INFO lines tagged with a name, as one more process would.
#include "agent/foundation/LogUtils.h"

#include <QCoreApplication>
#include <QStringList>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) return 2;
    const QString tag = args.at(1);
    const int count = args.at(2).toInt();
    for (int i = 0; i < count; ++i) LogUtils::info(QStringLiteral("%1 line %2 ").arg(tag).arg(i) + QString(40, u'x'));
    return 0;  // no explicit flush: the exit flush must write the queued lines
}
