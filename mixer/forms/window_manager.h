// What a form settles with the X11 window manager before its window is
// first mapped: the frame it will draw (so that the outer size and place are
// right from the first frame the user sees), and an iconic start. Qt knows
// neither before the window is mapped.
#pragma once

#include <QMargins>
#include <QRect>

#include <chrono>
#include <optional>

class QWindow;
struct xcb_connection_t;

namespace forms {

// The frame extents that the window manager announces for `window` (which
// must exist natively but not be mapped yet). Nothing when no window manager
// runs, when it cannot say, off X11, or when no answer came within `timeout`.
std::optional<QMargins> RequestFrameExtents(QWindow* window, std::chrono::milliseconds timeout);

// Where a manager that publishes no frame extents put `window`: the outer
// rectangle (border included) of the frame it reparented the client into,
// and the client's own rectangle, both from the X server. Nothing while the
// client is not reparented (no manager, not mapped yet) or off X11.
struct FrameReading {
  QRect frame;
  QRect client;
  QMargins Margins() const {
    return {client.left() - frame.left(), client.top() - frame.top(),
            frame.right() - client.right(), frame.bottom() - client.bottom()};
  }
};
std::optional<FrameReading> ReadFrame(QWindow* window);

// Whether the windows live on an X11 server.
bool IsX11();

// A connection to the X server that $DISPLAY names, to learn whether it
// answers before Qt is started (Qt ends the process when it cannot connect).
// An X server that lost its last client resets and refuses for a moment, so
// the probe tries for a while; it is closed only once Qt has its own
// connection, or its own close would reset the server again.
class TDisplayProbe {
 public:
  TDisplayProbe() = default;
  ~TDisplayProbe() { Close(); }
  TDisplayProbe(const TDisplayProbe&) = delete;
  TDisplayProbe& operator=(const TDisplayProbe&) = delete;
  bool Open(std::chrono::milliseconds patience);
  void Close();

 private:
  ::xcb_connection_t* c_ = nullptr;
};

// Asks the window manager to map `window` (not mapped yet) as an icon: the
// initial state of its WM_HINTS. Qt only marks it hidden, which a window
// manager maps as a normal window. Does nothing off X11.
void RequestIconicStart(QWindow* window);

}  // namespace forms
