#pragma once

namespace relay {

/// Whether an X11 tray (a system tray manager holding _NET_SYSTEM_TRAY_S<screen>) runs on the
/// application's display; false off X11. Asks the X server without Qt's own tray check,
/// which would settle the tray kind for the whole process.
bool xembedTrayPresent();

} // namespace relay
