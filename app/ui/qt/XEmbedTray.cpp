/*
 * Asks the X server, screen by screen, whether a window owns that screen's system tray selection,
 * and answers true at the first owner found; without an X11 connection from Qt the answer is
 * false.
 */
#include "ui/qt/XEmbedTray.h"

#include <QGuiApplication>

#include <cstdlib>
#include <memory>
#include <string>
#include <xcb/xcb.h>

namespace relay {

bool xembedTrayPresent() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    // Qt owns this connection, so it is borrowed here and must not be closed. Before the
    // application object exists qGuiApp is null, and the answer is false.
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) {
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const int screenCount = xcb_setup_roots_length(setup);
    for (int screen = 0; screen < screenCount; ++screen) {
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
        // The 1 asks for an existing atom only, so looking creates none on the server. xcb hands
        // out malloc'ed replies, hence std::free.
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(connection,
                                  xcb_intern_atom(connection, 1,
                                                  static_cast<std::uint16_t>(name.size()),
                                                  name.c_str()),
                                  nullptr),
            &std::free);
        if (!atom || atom->atom == XCB_ATOM_NONE) {
            continue; // nobody ever took that selection
        }
        std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
            xcb_get_selection_owner_reply(connection,
                                          xcb_get_selection_owner(connection, atom->atom), nullptr),
            &std::free);
        if (owner && owner->owner != XCB_WINDOW_NONE) {
            return true;
        }
    }
    return false;
}

} // namespace relay
