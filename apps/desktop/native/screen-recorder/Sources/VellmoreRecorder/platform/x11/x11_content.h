#pragma once
// Shareable content on an X server: displays, windows and their applications.
//
// How X11 maps onto the capture service's content:
//
// Displays
//   The active RandR monitors (GetMonitors, RandR 1.5+), the primary one first, then in the
//   server's order. `displayId` is the monitor's name atom (stable while the server runs).
//   `width`/`height` in points are pixels (X11 has scale 1). `frame` is the monitor's
//   geometry in root coordinates. Without RandR monitors the whole screen is one display
//   whose `displayId` is the root window id.
//
// Windows
//   The top-level client windows: each child of the root (InputOnly windows left out), or,
//   while a window manager holds WM_Sn, the client window inside each frame that is not
//   override-redirect (the first descendant, breadth first, carrying WM_STATE; the frame
//   itself when none does). Listed bottom to top (the root's stacking order).
//   - `windowId`: the client window's id.
//   - `frame`: the client window's geometry, origin translated to root coordinates.
//   - `isOnScreen`: the client window is viewable (it and all its ancestors are mapped).
//   - `title`: _NET_WM_NAME (UTF-8); else WM_NAME, kept as it is when it is valid UTF-8
//     and read as Latin-1 otherwise; empty when neither is set.
//   - `windowLayer`, from override-redirect and the first known _NET_WM_WINDOW_TYPE:
//         desktop                                  -1  (kDesktopWindowLayer)
//         normal, dialog, utility or no type        0  (ordinary windows)
//         toolbar, menu (torn-off)                  3
//         splash                                    8
//         dock                                     20
//         dropdown menu, popup menu, combo, dnd   101
//         notification                            102
//         tooltip                                 200
//         override-redirect without any of these 1000
//     An override-redirect window is never layer 0.
//   - `owningApplication`: `processId` from X-Resource (QueryClientIds with the
//     local-client-pid mask), else _NET_WM_PID, else 0; `bundleIdentifier` is the
//     WM_CLASS class; `applicationName` is the process's name (/proc/<pid>/comm), else
//     the WM_CLASS instance. A window with neither a process id nor WM_CLASS has none.
//   `excludeDesktopWindows` drops desktop-layer windows; `onScreenWindowsOnly` drops
//   windows that are not viewable.
//
// Applications
//   The distinct owning applications of the listed windows, in order of first appearance.
//
// Window server (front to back)
//   _NET_CLIENT_LIST_STACKING reversed when a window manager provides it, otherwise the
//   root's children top first, each mapped to its client window as above.
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_service.h"
#include "platform/geometry.h"
#include "platform/x11/x11_connection.h"

namespace vellmore::x11 {

inline constexpr int64_t kDesktopWindowLayer = -1;
inline constexpr int64_t kNormalWindowLayer = 0;
inline constexpr int64_t kToolbarWindowLayer = 3;
inline constexpr int64_t kSplashWindowLayer = 8;
inline constexpr int64_t kDockWindowLayer = 20;
inline constexpr int64_t kPopupWindowLayer = 101;
inline constexpr int64_t kNotificationWindowLayer = 102;
inline constexpr int64_t kTooltipWindowLayer = 200;
inline constexpr int64_t kOverrideRedirectWindowLayer = 1000;

enum class DesktopWindows { Include, Exclude };
enum class WindowVisibility { All, OnScreenOnly };

// The displays as described above. Never empty on a working connection.
std::vector<CaptureDisplay> queryDisplays(X11Connection& connection);

// The client window of a top-level window (a child of the root), the one rule for the
// window list and for leaving applications out of a display: the first window breadth
// first from `topLevel` (itself included, four levels down) that carries
// WM_STATE (a window manager's client inside its frame); without one, the first that
// carries WM_CLASS (a frame nobody manages); else `topLevel` itself.
xcb_window_t clientWindowOf(X11Connection& connection, xcb_window_t topLevel);

// The class half of a window's WM_CLASS ("instance\0class\0") as UTF-8 (Latin-1 converted),
// the bundle identifier of its application; none when the window has no WM_CLASS.
std::optional<std::string> windowClassName(X11Connection& connection, xcb_window_t window);

// Client windows of the top-level windows, bottom to top.
std::vector<xcb_window_t> clientWindowsBottomToTop(X11Connection& connection);

// Client windows front to back (the window server's order).
std::vector<xcb_window_t> clientWindowsFrontToBack(X11Connection& connection);

// One window as the content query lists it; nullopt once the window is gone.
std::optional<CaptureWindow> describeWindow(X11Connection& connection, xcb_window_t window);

// The window's frame in root coordinates; nullopt once the window is gone (BadWindow).
std::optional<Rect> windowFrame(X11Connection& connection, xcb_window_t window);

// Throws PlatformException when the connection breaks during the query.
ShareableContent queryShareableContent(X11Connection& connection, DesktopWindows desktopWindows,
                                       WindowVisibility visibility);

}  // namespace vellmore::x11
