// Test entry: isolates the process in a temporary home before Qt starts, then
// runs GoogleTest inside a QApplication (offscreen) so event loops and
// coroutines work in every test.
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    const QString home = testsupport::isolateProcessHome();
    // Qt's own offscreen screen, and a short one far beside it.
    testsupport::useOffscreenScreens(home, {{QString(), {0, 0, 800, 800}},
                                            {testsupport::shortScreenName, {4000, 0, 800, 400}}});
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QDir(home).removeRecursively();
    return result;
}
