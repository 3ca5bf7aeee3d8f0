/*
 * Talks to the X server over xcb for what Qt does not offer: frame sizes, an iconic start and a
 * test whether a server answers. Apart from the probe, which opens a connection of its own, the
 * functions borrow Qt's connection and give up when there is none. The frame functions and the
 * iconic start call winId(), which makes Qt create the native window if it has none yet. Requests
 * that read something wait for the server's reply, so these calls block their thread.
 */
#include "forms/window_manager.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

namespace forms {

namespace {

// xcb replies are allocated with malloc, so they need free rather than delete.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// The 0 (only_if_exists) lets the server create a missing atom. XCB_ATOM_NONE therefore means that
// the request failed, and a valid atom says nothing about support; Supported answers that.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  const Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Whether the window manager lists `atom` in _NET_SUPPORTED on `root`.
bool Supported(xcb_connection_t* c, xcb_window_t root, xcb_atom_t atom) {
  const xcb_atom_t supported = Atom(c, "_NET_SUPPORTED");
  // The length counts 32-bit units, so this reads up to 4096 atoms; the value length below is in
  // bytes, hence the division by 4.
  const Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr));
  if (!r || r->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
  const int n = xcb_get_property_value_length(r.get()) / 4;
  for (int i = 0; i < n; ++i) {
    if (atoms[i] == atom) return true;
  }
  return false;
}

std::optional<QMargins> ReadExtents(xcb_connection_t* c, xcb_window_t window, xcb_atom_t extents) {
  const Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr));
  // A property that is not set comes back with format 0, so the caller's polling goes on. An
  // answer is exactly four 32-bit values, 16 bytes.
  if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) != 16) return std::nullopt;
  // left, right, top, bottom
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
  // QMargins takes left, top, right, bottom, so the middle values swap: a property of 1, 2, 24, 3
  // becomes QMargins(1, 24, 2, 3).
  return QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]),
                  static_cast<int>(v[3]));
}

xcb_connection_t* Connection() {
  const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                            : nullptr;
  return x11 ? x11->connection() : nullptr;
}

}  // namespace

std::optional<QMargins> RequestFrameExtents(QWindow* window, std::chrono::milliseconds timeout) {
  xcb_connection_t* c = Connection();
  if (!window || !c) return std::nullopt;
  const auto win = static_cast<xcb_window_t>(window->winId());
  // Only the root is wanted from this reply: the supported list is read there, and the request is
  // sent there.
  const Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(c, xcb_query_tree(c, win), nullptr));
  if (!tree) return std::nullopt;
  const xcb_atom_t request = Atom(c, "_NET_REQUEST_FRAME_EXTENTS");
  const xcb_atom_t extents = Atom(c, "_NET_FRAME_EXTENTS");
  // Without this test, a manager that ignores the request would cost the caller the whole timeout.
  if (request == XCB_ATOM_NONE || !Supported(c, tree->root, request)) return std::nullopt;

  // The window manager answers by setting _NET_FRAME_EXTENTS on the window.
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = win;
  ev.type = request;
  // The event goes to clients that selected these masks on the root, which is where a window
  // manager listens.
  xcb_send_event(c, 0, tree->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(c);
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The property is read before the clock is tested, so even a zero timeout gets one read.
  for (;;) {
    if (auto m = ReadExtents(c, win, extents)) return m;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<FrameReading> ReadFrame(QWindow* window) {
  xcb_connection_t* c = Connection();
  if (!window || !c) return std::nullopt;
  const auto client = static_cast<xcb_window_t>(window->winId());
  // Up from the client to the window just below the root: the frame.
  xcb_window_t top = client, root = XCB_WINDOW_NONE;
  for (;;) {
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr));
    // The window can vanish during the climb; the query then fails and there is no reading.
    if (!tree) return std::nullopt;
    root = tree->root;
    if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) break;
    top = tree->parent;
  }
  // The client sits directly below the root, so no manager has put a frame around it.
  if (top == client) return std::nullopt;
  const Reply<xcb_get_geometry_reply_t> frame(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr));
  const Reply<xcb_get_geometry_reply_t> own(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, client), nullptr));
  // The client's own x and y are relative to its parent, so its origin is translated to root
  // coordinates to match the frame's.
  const Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, client, root, 0, 0), nullptr));
  if (!frame || !own || !at) return std::nullopt;
  // X sizes leave out the border while x and y name its outer corner: width 400 with border 1
  // makes 402.
  const int border = frame->border_width;
  return FrameReading{
      QRect(frame->x, frame->y, frame->width + 2 * border, frame->height + 2 * border),
      QRect(at->dst_x, at->dst_y, own->width, own->height)};
}

bool IsX11() { return Connection() != nullptr; }

bool TDisplayProbe::Open(std::chrono::milliseconds patience) {
  Close();
  const auto end = std::chrono::steady_clock::now() + patience;
  for (;;) {
    c_ = xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even when it fails, so a failed one must be disconnected too.
    // The deadline is tested after the attempt, so at least one is made.
    if (xcb_connection_has_error(c_) == 0) return true;
    xcb_disconnect(c_);
    c_ = nullptr;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void TDisplayProbe::Close() {
  if (c_) xcb_disconnect(c_);
  // Open and the destructor both call Close; the null pointer makes a repeated call harmless.
  c_ = nullptr;
}

void RequestIconicStart(QWindow* window) {
  xcb_connection_t* c = Connection();
  if (!window || !c) return;
  const auto win = static_cast<xcb_window_t>(window->winId());
  // WM_HINTS: flags, input, initial_state, icon pixmap, icon window, icon x,
  // icon y, icon mask, window group.
  constexpr uint32_t kStateHint = 1u << 1, kIconicState = 3;
  // The property is replaced as a whole, so the hints already there are read first and written
  // back with the state changed. The zeros stand in for a missing or shorter property, and the
  // size limit below protects the array from a longer one.
  uint32_t hints[9] = {};
  const Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      c, xcb_get_property(c, 0, win, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr));
  if (r && r->format == 32) {
    const int bytes = std::min<int>(xcb_get_property_value_length(r.get()), sizeof hints);
    std::memcpy(hints, xcb_get_property_value(r.get()), static_cast<size_t>(bytes));
  }
  // Adding the bit keeps the flags of the other hints; without it the state field would be
  // ignored.
  hints[0] |= kStateHint;
  hints[2] = kIconicState;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9,
                      hints);
  xcb_flush(c);
}

}  // namespace forms
