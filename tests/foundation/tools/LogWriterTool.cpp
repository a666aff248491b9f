// Writes N numbered INFO lines tagged with a name, as one more process would;
// with a third argument, from that many threads at once, N lines each.
#include "agent/foundation/LogUtils.h"

#include <QCoreApplication>
#include <QStringList>
#include <thread>
#include <vector>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 && args.size() != 4) return 2;
    const QString tag = args.at(1);
    const int count = args.at(2).toInt();
    const auto write = [&](const QString& name) {
        for (int i = 0; i < count; ++i) LogUtils::info(QStringLiteral("%1 line %2 ").arg(name).arg(i) + QString(40, u'x'));
    };
    if (args.size() == 3) {
        write(tag);
        return 0;  // no explicit flush: the exit flush must write the queued lines
    }
    std::vector<std::thread> threads;
    for (int thread = 0; thread < args.at(3).toInt(); ++thread)
        threads.emplace_back(write, tag + QString::number(thread));
    for (std::thread& thread : threads) thread.join();
    return 0;
}
