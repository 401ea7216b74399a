/*
 * Answers window list and display mode queries over one shared X connection. Both public methods
 * do their work inside connection_.with() and turn a PlatformException into nullopt. A list holds
 * either the frame of one given window or the client windows filtered by the options; a connection
 * error discards it, so an empty list is a real answer and nullopt a failure.
 */
#include "platform/x11/x11_window_server.h"

#include <algorithm>

#include "platform/x11/x11_content.h"

namespace vellmore {
namespace {

bool hasOption(uint32_t options, WindowListOption option) { return (options & option) != 0; }

std::vector<WindowListEntry> frontToBack(x11::X11Connection& connection, uint32_t options) {
  const std::vector<xcb_window_t> windows = x11::clientWindowsFrontToBack(connection);
  const xcb_atom_t typeAtom = connection.atom("_NET_WM_WINDOW_TYPE");
  const xcb_atom_t desktopType = connection.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  struct Cookies {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t type;
  };
  // Every request first, then every reply: one round-trip for the whole list.
  std::vector<Cookies> cookies;
  cookies.reserve(windows.size());
  for (const xcb_window_t w : windows) {
    xcb_connection_t* c = connection.get();
    // Geometry gives a position relative to the parent, which may be a window manager's frame, so
    // the window's own (0, 0) is translated to root coordinates instead.
    cookies.push_back({xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                       xcb_translate_coordinates(c, w, connection.root(), 0, 0),
                       xcb_get_property(c, 0, w, typeAtom, XCB_ATOM_ATOM, 0, 64)});
  }
  std::vector<WindowListEntry> entries;
  for (size_t i = 0; i < windows.size(); ++i) {
    // All four replies are taken before any skip, so that none stays queued unread on the
    // connection.
    auto attributes = connection.reply(xcb_get_window_attributes_reply, cookies[i].attributes);
    auto geometry = connection.reply(xcb_get_geometry_reply, cookies[i].geometry);
    auto origin = connection.reply(xcb_translate_coordinates_reply, cookies[i].origin);
    auto type = connection.reply(xcb_get_property_reply, cookies[i].type);
    if (!attributes || !geometry || !origin) continue;  // gone meanwhile
    // Also drops a mapped window with an unmapped ancestor, whose state is unviewable.
    if (hasOption(options, kWindowListOptionOnScreenOnly) && attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    // The type is optional, unlike the replies above: a window without a 32-bit type property
    // stays in the list.
    if (hasOption(options, kWindowListExcludeDesktopElements) && type && type->format == 32) {
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(type.reply.get()));
      // The length is in bytes: a value of 8 bytes holds 8 / 4 = 2 atoms.
      const auto count = static_cast<size_t>(xcb_get_property_value_length(type.reply.get())) / sizeof(xcb_atom_t);
      // Only the first atom decides; a desktop type further down the list does not drop the
      // window.
      if (count > 0 && atoms[0] == desktopType) continue;
    }
    entries.push_back({static_cast<int64_t>(windows[i]),
                       Rect{double(origin->dst_x), double(origin->dst_y), double(geometry->width),
                            double(geometry->height)}});
  }
  return entries;
}

}  // namespace

X11WindowServer::X11WindowServer(const std::string& displayName) : connection_(displayName) {}

std::optional<std::vector<WindowListEntry>> X11WindowServer::windowList(uint32_t options,
                                                                           uint32_t relativeToWindow) {
  try {
    return connection_.with([&](x11::X11Connection& connection) -> std::optional<std::vector<WindowListEntry>> {
      std::vector<WindowListEntry> entries;
      // This option wins over the others: the on-screen and desktop filters are not applied to the
      // given window.
      if (hasOption(options, kWindowListOptionIncludingWindow)) {
        // BadWindow (or a non-window id) gives no frame: an empty list, as for a closed window.
        if (relativeToWindow != XCB_NONE) {
          if (auto frame = x11::windowFrame(connection, relativeToWindow))
            entries.push_back({static_cast<int64_t>(relativeToWindow), *frame});
        }
      } else {
        entries = frontToBack(connection, options);
      }
      // On a broken connection replies come back empty and windows look gone, so the entries
      // gathered so far cannot be trusted.
      if (connection.hasError()) return std::nullopt;
      return entries;
    });
  } catch (const PlatformException&) {
    return std::nullopt;
  }
}

std::optional<DisplayMode> X11WindowServer::displayMode(uint32_t displayId) {
  try {
    return connection_.with([&](x11::X11Connection& connection) -> std::optional<DisplayMode> {
      const auto displays = x11::queryDisplays(connection);
      const auto found = std::find_if(displays.begin(), displays.end(),
                                      [&](const CaptureDisplay& d) { return d.displayId == displayId; });
      if (found == displays.end()) return std::nullopt;
      // A display 1920 wide gives {1920, 1920}.
      return DisplayMode{found->width, found->width};
    });
  } catch (const PlatformException&) {
    return std::nullopt;
  }
}

}  // namespace vellmore
