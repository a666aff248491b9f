// Test entry: isolates the process in a temporary home before Qt starts, then
// runs GoogleTest inside a QApplication (offscreen) so event loops and
// coroutines work in every test; the home goes once the tests have ended,
// however they ended.
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    return testsupport::runInProcessHome([&](const QString& home) {
        // Qt's own offscreen screen, and a short one far beside it.
        testsupport::useOffscreenScreens(home, {{QString(), {0, 0, 800, 800}},
                                                {testsupport::shortScreenName, {4000, 0, 800, 400}}});
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    });
}
