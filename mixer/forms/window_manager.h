// What a form settles with the X11 window manager before its window is
// first mapped: the frame it will draw (so that the outer size and place are
// right from the first frame the user sees), and an iconic start. Qt knows
// neither before the window is mapped.
#pragma once

#include <QMargins>

#include <chrono>
#include <optional>

class QWindow;

namespace forms {

// The frame extents that the window manager announces for `window` (which
// must exist natively but not be mapped yet). Nothing when no window manager
// runs, when it cannot say, off X11, or when no answer came within `timeout`.
std::optional<QMargins> RequestFrameExtents(QWindow* window, std::chrono::milliseconds timeout);

// Whether the windows live on an X11 server.
bool IsX11();

// Whether the X server that $DISPLAY names accepts a connection (Qt ends
// the process when it cannot connect).
bool X11DisplayReachable();

// Asks the window manager to map `window` (not mapped yet) as an icon: the
// initial state of its WM_HINTS. Qt only marks it hidden, which a window
// manager maps as a normal window. Does nothing off X11.
void RequestIconicStart(QWindow* window);

}  // namespace forms
