/*
 * Checks that platform::setWindowLevel and platform::windowLevel move a Qt widget between the
 * normal and floating levels, both before and after it is shown, and that the change reaches the
 * window system. The first two tests read the level back and inspect the native window's
 * stay-on-top hint. The X11 test instead reads the window manager's EWMH properties over the
 * application's XCB connection, through internAtom, property and placement, and polls until they
 * settle.
 */
#include "platform/windows/WindowLevel.h"
#include "tests/support/TestSupport.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

using platform::WindowLevel;

namespace {

// True only when the widget already has a native window and that window carries Qt's stay-on-top
// hint; a widget without a handle counts as not on top.
bool onTopInWindowSystem(const QWidget& window) {
    return window.windowHandle() && window.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint);
}

TEST(WindowLevel, AShownWindowChangesLevelWithoutBeingHiddenOrMoved) {
    QWidget window;
    window.setGeometry(100, 120, 300, 200);
    window.show();
    // Compared after every change to show that setting a level keeps the same native window
    // instead of creating a new one.
    const QWindow* native = window.windowHandle();
    // Floating, then normal, then floating again covers both directions and a return to a level
    // already used.
    for (WindowLevel level : {WindowLevel::floating, WindowLevel::normal, WindowLevel::floating}) {
        platform::setWindowLevel(&window, level);
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(window.windowHandle(), native) << "the native window was made again";
        EXPECT_EQ(window.geometry(), QRect(100, 120, 300, 200));
        EXPECT_EQ(platform::windowLevel(&window), level);
        EXPECT_EQ(onTopInWindowSystem(window), level == WindowLevel::floating);
    }
}

// A level set on a widget that is not yet shown must still hold once show() creates the native
// window.
TEST(WindowLevel, SetBeforeTheWindowIsShown) {
    QWidget window;
    platform::setWindowLevel(&window, WindowLevel::floating);
    EXPECT_FALSE(window.isVisible());
    window.show();
    EXPECT_EQ(platform::windowLevel(&window), WindowLevel::floating);
    EXPECT_TRUE(onTopInWindowSystem(window));
}

// Returns XCB_ATOM_NONE when no reply arrives. With only_if_exists set to 0, the server creates
// the atom if it does not exist. The reply is allocated by XCB, so it is released with std::free.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

// Reads at most 64 32-bit units of the property. Missing properties, other formats and failed
// requests all give an empty vector. The value length is in bytes, so a state holding 2 atoms
// gives 8 bytes and 2 elements.
std::vector<std::uint32_t> property(const QWidget& window, const char* name, xcb_atom_t type) {
    xcb_connection_t* connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, xcb_window_t(window.winId()), internAtom(connection, name), type, 0, 64),
        nullptr);
    std::vector<std::uint32_t> values;
    if (reply && reply->format == 32) {
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

// What the window manager made of the window: above others, on every workspace.
std::pair<bool, bool> placement(const QWidget& window) {
    xcb_connection_t* connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    const auto states = property(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
    // The window counts as above when _NET_WM_STATE lists the _NET_WM_STATE_ABOVE atom.
    const bool above = std::find(states.begin(), states.end(), internAtom(connection, "_NET_WM_STATE_ABOVE")) != states.end();
    const auto desktop = property(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL);
    // EWMH uses desktop 0xFFFFFFFF to mean every desktop. An absent _NET_WM_DESKTOP counts as not
    // on every workspace.
    return {above, !desktop.empty() && desktop.front() == 0xFFFFFFFF};
}

// Run under a window manager: QT_QPA_PLATFORM=xcb scripts/with-desktop platform_tests --gtest_filter='WindowLevel*'
TEST(WindowLevel, FloatingIsAboveAndOnEveryWorkspaceUnderX11) {
    // Only an X11 window manager sets the properties that placement reads.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X11 window manager";
    QWidget window;
    platform::setWindowLevel(&window, WindowLevel::floating);
    window.show();
    // Polls for up to five seconds, because the window manager applies the client's request after
    // it is made rather than during the call.
    const auto becomes = [&](std::pair<bool, bool> wanted) {
        return testsupport::spinUntil([&] { return placement(window) == wanted; }, std::chrono::seconds(5));
    };
    EXPECT_TRUE(becomes({true, true})) << "floating when first shown";
    platform::setWindowLevel(&window, WindowLevel::normal);
    // Dropping to normal must not hide the window.
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(becomes({false, false})) << "normal";
    platform::setWindowLevel(&window, WindowLevel::floating);
    EXPECT_TRUE(becomes({true, true})) << "floating again while shown";
}

}  // namespace
