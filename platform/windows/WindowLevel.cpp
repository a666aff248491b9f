#include "platform/windows/WindowLevel.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <xcb/xcb.h>

namespace platform {
namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// X11 has no "all workspaces" flag in Qt: the EWMH sticky state is it. A
// mapped window asks the window manager; an unmapped one carries the state in
// its property, which Qt keeps when it maps the window.
void setSticky(QWidget* window, bool sticky) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* connection = x11->connection();
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    const xcb_atom_t stickyAtom = internAtom(connection, "_NET_WM_STATE_STICKY");
    if (state == XCB_ATOM_NONE || stickyAtom == XCB_ATOM_NONE) return;

    if (window->isVisible()) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, id), nullptr);
        if (!tree) return;
        const xcb_window_t root = tree->root;
        std::free(tree);
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = state;
        event.data.data32[0] = sticky ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
        event.data.data32[1] = stickyAtom;
        event.data.data32[3] = 1;  // a normal application asks
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    } else {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 1024), nullptr);
        std::vector<xcb_atom_t> atoms;
        if (reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
            const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            atoms.assign(values, values + xcb_get_property_value_length(reply) / sizeof(xcb_atom_t));
        }
        std::free(reply);
        std::erase(atoms, stickyAtom);
        if (sticky) atoms.push_back(stickyAtom);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                            std::uint32_t(atoms.size()), atoms.data());
    }
    xcb_flush(connection);
}

}  // namespace

void setWindowLevel(QWidget* window, WindowLevel level) {
    const bool onTop = level == WindowLevel::floating;
    Qt::WindowFlags flags = window->windowFlags();
    if (flags.testFlag(Qt::WindowStaysOnTopHint) != onTop) {
        flags.setFlag(Qt::WindowStaysOnTopHint, onTop);
        if (QWindow* handle = window->windowHandle()) {
            // Setting the widget's flags would re-create the native window and
            // hide it; the window system is told directly instead.
            window->overrideWindowFlags(flags);
            handle->setFlags(flags);
        } else {
            window->setWindowFlags(flags);
        }
    }
    setSticky(window, onTop);
}

WindowLevel windowLevel(const QWidget* window) {
    return window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) ? WindowLevel::floating : WindowLevel::normal;
}

void bringToFront(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace platform
