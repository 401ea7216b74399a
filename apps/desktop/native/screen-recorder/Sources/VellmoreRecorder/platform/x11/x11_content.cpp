/*
 * Reads the X server's window tree, window properties and monitor list and turns them into
 * displays, windows and owning applications. queryShareableContent() drives the full listing:
 * clientWindowsBottomToTop() finds a client window under each root child through clientWindowOf(),
 * and describeWindow() then fills in the details. Requests are mostly sent in batches before their
 * replies are read, to save round-trips. Windows may vanish between two requests, so helpers treat
 * a failed reply as absent data, and only the end of the full listing turns a broken connection
 * into an exception.
 */
#include "platform/x11/x11_content.h"

#include <xcb/randr.h>
#include <xcb/res.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace vellmore::x11 {
namespace {

// Longest property value read, in 32-bit units (titles and class names are far shorter).
constexpr uint32_t kPropertyLongLength = 16384;
// How deep below a root child a reparenting window manager may put the client window.
constexpr int kClientSearchDepth = 4;

// Accepts any property type, so the reply tells the type actually stored and XCB_ATOM_NONE means
// the property is not set. The default length allows 16384 * 4 = 65536 bytes, and longer values
// are cut there. A length of 0 fetches no data but still reports the type, which makes a cheap
// test for existence.
xcb_get_property_cookie_t requestProperty(X11Connection& connection, xcb_window_t window, xcb_atom_t property,
                                          uint32_t longLength = kPropertyLongLength) {
  return xcb_get_property(connection.get(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, longLength);
}

// The property's bytes (format 8) when it is set; nullopt when absent or on error.
std::optional<std::string> propertyBytes(const Checked<xcb_get_property_reply_t>& property) {
  if (!property || property->type == XCB_ATOM_NONE || property->format != 8) return std::nullopt;
  const auto* data = static_cast<const char*>(xcb_get_property_value(property.reply.get()));
  // The value has no terminator of its own, so the length must be passed. A property that is set
  // but empty gives an empty string, not nullopt.
  return std::string(data, static_cast<size_t>(xcb_get_property_value_length(property.reply.get())));
}

// The property's 32-bit items (format 32); empty when absent or on error.
std::vector<uint32_t> propertyCardinals(const Checked<xcb_get_property_reply_t>& property) {
  if (!property || property->type == XCB_ATOM_NONE || property->format != 32) return {};
  const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(property.reply.get()));
  // The length is in bytes: 12 bytes make 3 items.
  const auto count = static_cast<size_t>(xcb_get_property_value_length(property.reply.get())) / sizeof(uint32_t);
  return std::vector<uint32_t>(data, data + count);
}

// Decodes each sequence rather than only checking bit patterns, so overlong forms, surrogates and
// values above 0x10FFFF are refused too. Empty text is valid.
bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t codePoint = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      codePoint = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      codePoint = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      codePoint = lead & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
    // the buffer.
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    // Smallest code point that needs each length, indexed by length. C0 80 decodes to 0, below the
    // 0x80 required of two bytes, and is refused as overlong.
    static constexpr std::array<uint32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// Latin-1 bytes equal their code points, so each byte from 0x80 up becomes exactly two: E9 gives
// 0xC0 | 3 = C3 and 0x80 | 0x29 = A9. Hence the reserve of twice the input size.
std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

// Text of a WM_NAME-like property: UTF-8 as it is, anything else read as Latin-1.
std::string legacyText(const std::string& bytes) { return isValidUtf8(bytes) ? bytes : latin1ToUtf8(bytes); }

// The name of process `pid` from /proc (at most 15 bytes, as the kernel keeps it).
std::optional<std::string> processName(int32_t pid) {
  // Callers pass 0 for an unknown process.
  if (pid <= 0) return std::nullopt;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // The file cannot be opened once the process has exited, and the caller then falls back to
  // another name.
  if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

// Maps the window's declared types to a stacking layer. Names are resolved through the
// connection's atom cache, so the nested loops cost round-trips only until the names have been
// interned.
int64_t layerFor(X11Connection& connection, bool overrideRedirect, const std::vector<uint32_t>& types) {
  const std::pair<const char*, int64_t> kTypeLayers[] = {
      {"_NET_WM_WINDOW_TYPE_DESKTOP", kDesktopWindowLayer},
      {"_NET_WM_WINDOW_TYPE_NORMAL", kNormalWindowLayer},
      {"_NET_WM_WINDOW_TYPE_DIALOG", kNormalWindowLayer},
      {"_NET_WM_WINDOW_TYPE_UTILITY", kNormalWindowLayer},
      {"_NET_WM_WINDOW_TYPE_TOOLBAR", kToolbarWindowLayer},
      {"_NET_WM_WINDOW_TYPE_MENU", kToolbarWindowLayer},
      {"_NET_WM_WINDOW_TYPE_SPLASH", kSplashWindowLayer},
      {"_NET_WM_WINDOW_TYPE_DOCK", kDockWindowLayer},
      {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", kPopupWindowLayer},
      {"_NET_WM_WINDOW_TYPE_POPUP_MENU", kPopupWindowLayer},
      {"_NET_WM_WINDOW_TYPE_COMBO", kPopupWindowLayer},
      {"_NET_WM_WINDOW_TYPE_DND", kPopupWindowLayer},
      {"_NET_WM_WINDOW_TYPE_NOTIFICATION", kNotificationWindowLayer},
      {"_NET_WM_WINDOW_TYPE_TOOLTIP", kTooltipWindowLayer},
  };
  // The list is in order of preference: the first type this code knows decides.
  for (const uint32_t type : types) {
    for (const auto& [name, layer] : kTypeLayers) {
      if (connection.atom(name) != type) continue;
      // Override-redirect windows bypass the window manager, so a normal layer would be wrong for
      // them. A dialog with the flag moves to the override-redirect layer, while a tooltip with it
      // keeps the tooltip layer.
      if (overrideRedirect && layer == kNormalWindowLayer) return kOverrideRedirectWindowLayer;
      return layer;
    }
  }
  // No type was set, or none of them is in the table.
  return overrideRedirect ? kOverrideRedirectWindowLayer : kNormalWindowLayer;
}

// The process owning `window`'s X resources, from X-Resource; 0 when unknown.
int32_t resourceOwnerPid(const Checked<xcb_res_query_client_ids_reply_t>& ids) {
  if (!ids) return 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.reply.get()); it.rem > 0;
       xcb_res_client_id_value_next(&it)) {
    // Entries may carry another kind of client id, so the mask has to be checked before the value
    // is read as a pid.
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    const uint32_t pid = *xcb_res_client_id_value_value(it.data);
    // The result is signed and 0 means unknown; a value outside 1..INT32_MAX is passed over and
    // the search goes on.
    if (pid > 0 && pid <= INT32_MAX) return static_cast<int32_t>(pid);
  }
  return 0;
}

// The window manager's client list bottom to top, when a live EWMH window manager keeps
// one (its check window names itself).
std::optional<std::vector<xcb_window_t>> managedStackingBottomToTop(X11Connection& connection) {
  const xcb_atom_t check = connection.atom("_NET_SUPPORTING_WM_CHECK");
  auto rootCheck = connection.reply(xcb_get_property_reply, requestProperty(connection, connection.root(), check));
  const auto checkWindows = propertyCardinals(rootCheck);
  if (checkWindows.empty()) return std::nullopt;
  // The root property can outlive the window manager that set it. Asking the check window for the
  // same property exposes that: a destroyed window gives an error, and a reused id would not
  // normally name itself.
  auto selfCheck = connection.reply(xcb_get_property_reply, requestProperty(connection, checkWindows[0], check));
  const auto selfWindows = propertyCardinals(selfCheck);
  if (selfWindows.empty() || selfWindows[0] != checkWindows[0]) return std::nullopt;
  auto stacking = connection.reply(
      xcb_get_property_reply,
      requestProperty(connection, connection.root(), connection.atom("_NET_CLIENT_LIST_STACKING")));
  if (!stacking || stacking->type == XCB_ATOM_NONE) return std::nullopt;
  // A list that is set but empty returns an empty vector, not nullopt, so the caller takes it as
  // the answer and does not fall back to the window tree.
  return propertyCardinals(stacking);
}

// Titles sometimes carry the C string's terminator.
std::string withoutTrailingNuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Needed because the query helpers return empty results both for a missing window and for a lost
// connection; only the connection itself can tell these apart.
void throwIfBroken(X11Connection& connection) {
  if (connection.hasError()) throw PlatformException(connection.error("lost connection"));
}

}  // namespace

// Searches breadth first from topLevel. The shallowest level holding a window with WM_STATE
// decides; failing that, the first window seen with WM_CLASS is used, then topLevel itself. For
// frame 10 with children 11 and 12, where only 12 has WM_STATE, the first level finds nothing and
// the second returns 12.
xcb_window_t clientWindowOf(X11Connection& connection, xcb_window_t topLevel) {
  const xcb_atom_t wmState = connection.atom("WM_STATE");
  std::vector<xcb_window_t> level{topLevel};
  std::optional<xcb_window_t> firstWithClass;
  // Depth 0 is topLevel itself, so up to five levels are examined.
  for (int depth = 0; depth <= kClientSearchDepth && !level.empty(); ++depth) {
    std::vector<xcb_get_property_cookie_t> stateCookies, classCookies;
    std::vector<xcb_query_tree_cookie_t> treeCookies;
    for (const xcb_window_t w : level) {
      // Only the presence of both properties matters, so no data is requested.
      stateCookies.push_back(requestProperty(connection, w, wmState, 0));
      classCookies.push_back(requestProperty(connection, w, XCB_ATOM_WM_CLASS, 0));
      treeCookies.push_back(xcb_query_tree(connection.get(), w));
    }
    std::optional<xcb_window_t> withState;
    std::vector<xcb_window_t> next;
    // The loop does not stop at the first match: every request sent above has a reply to collect,
    // and XCB would keep unread ones in memory.
    for (size_t i = 0; i < level.size(); ++i) {
      auto state = connection.reply(xcb_get_property_reply, stateCookies[i]);
      auto cls = connection.reply(xcb_get_property_reply, classCookies[i]);
      auto tree = connection.reply(xcb_query_tree_reply, treeCookies[i]);
      if (!withState && state && state->type != XCB_ATOM_NONE) withState = level[i];
      // Kept across levels, but it does not end the search, because a deeper window with WM_STATE
      // is still preferred.
      if (!firstWithClass && cls && cls->type != XCB_ATOM_NONE) firstWithClass = level[i];
      if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.reply.get());
        next.insert(next.end(), children, children + xcb_query_tree_children_length(tree.reply.get()));
      }
    }
    if (withState) return *withState;
    level = std::move(next);
  }
  return firstWithClass.value_or(topLevel);
}

// Returns nullopt when the property is absent or cannot be read, and an empty string when it holds
// no separator and so no class part.
std::optional<std::string> windowClassName(X11Connection& connection, xcb_window_t window) {
  auto property = connection.reply(xcb_get_property_reply, requestProperty(connection, window, XCB_ATOM_WM_CLASS));
  auto bytes = propertyBytes(property);
  if (!bytes) return std::nullopt;
  // "instance\0class\0"
  const size_t split = bytes->find('\0');
  if (split == std::string::npos) return std::string();
  std::string className = bytes->substr(split + 1);
  // Cuts at the closing NUL and tolerates its absence: "xterm\0XTerm\0" gives "XTerm" either way.
  className.erase(std::find(className.begin(), className.end(), '\0'), className.end());
  return legacyText(className);
}

// The result is never empty and a primary monitor comes first. Monitors are asked for only with
// RandR 1.5 or later, since older servers do not know the request.
std::vector<CaptureDisplay> queryDisplays(X11Connection& connection) {
  std::vector<CaptureDisplay> displays;
  if (connection.hasRandrMonitors()) {
    auto monitors = connection.reply(xcb_randr_get_monitors_reply,
                                     xcb_randr_get_monitors(connection.get(), connection.root(), 1));
    if (monitors) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& m = *it.data;
        CaptureDisplay display{m.name, m.width, m.height, Rect{double(m.x), double(m.y), double(m.width), double(m.height)}};
        // Inserting at the front leaves the other monitors in the server's order.
        if (m.primary) displays.insert(displays.begin(), display);
        else displays.push_back(display);
      }
    }
  }
  // Also reached when the monitor request failed or listed nothing. The whole screen then stands
  // as one display, with the root window's id in place of a monitor name atom.
  if (displays.empty()) {
    const xcb_screen_t& screen = *connection.screen();
    displays.push_back({screen.root, screen.width_in_pixels, screen.height_in_pixels,
                        Rect{0, 0, double(screen.width_in_pixels), double(screen.height_in_pixels)}});
  }
  return displays;
}

// QueryTree lists children from bottom to top, and that order is kept. Unmapped windows stay in
// the result, so callers that want visible ones must filter.
std::vector<xcb_window_t> clientWindowsBottomToTop(X11Connection& connection) {
  auto tree = connection.reply(xcb_query_tree_reply, xcb_query_tree(connection.get(), connection.root()));
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.reply.get());
  const std::vector<xcb_window_t> tops(children, children + xcb_query_tree_children_length(tree.reply.get()));
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  cookies.reserve(tops.size());
  // All attribute requests go out before the first reply is read, so many windows do not cost a
  // round-trip each at this step.
  for (const xcb_window_t w : tops) cookies.push_back(xcb_get_window_attributes(connection.get(), w));
  std::vector<xcb_window_t> clients;
  for (size_t i = 0; i < tops.size(); ++i) {
    auto attributes = connection.reply(xcb_get_window_attributes_reply, cookies[i]);
    // Gone since the tree query, or an input-only window nobody sees.
    if (!attributes || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    clients.push_back(clientWindowOf(connection, tops[i]));
  }
  return clients;
}

std::vector<xcb_window_t> clientWindowsFrontToBack(X11Connection& connection) {
  std::vector<xcb_window_t> windows;
  // The window manager's list is preferred; the tree walk serves only when no such list can be
  // had. Both run bottom to top, so {1, 2, 3} becomes {3, 2, 1} below.
  if (auto managed = managedStackingBottomToTop(connection)) windows = std::move(*managed);
  else windows = clientWindowsBottomToTop(connection);
  std::reverse(windows.begin(), windows.end());
  return windows;
}

std::optional<Rect> windowFrame(X11Connection& connection, xcb_window_t window) {
  const auto geometryCookie = xcb_get_geometry(connection.get(), window);
  // Geometry positions are relative to the parent, often a window manager's frame, so the window's
  // own (0, 0) is translated to the root instead. With no borders, a client at (4, 24) in a frame
  // at (100, 100) gives (104, 124). Both position and size leave out the window's border.
  const auto originCookie = xcb_translate_coordinates(connection.get(), window, connection.root(), 0, 0);
  auto geometry = connection.reply(xcb_get_geometry_reply, geometryCookie);
  auto origin = connection.reply(xcb_translate_coordinates_reply, originCookie);
  if (!geometry || !origin) return std::nullopt;
  return Rect{double(origin->dst_x), double(origin->dst_y), double(geometry->width), double(geometry->height)};
}

// Returns nullopt when attributes, geometry or origin cannot be read, as for a window closed
// meanwhile. Missing properties only leave their fields unset or at a fallback.
std::optional<CaptureWindow> describeWindow(X11Connection& connection, xcb_window_t window) {
  xcb_connection_t* c = connection.get();
  // Every request first, then every reply: one round-trip per window.
  const auto attributesCookie = xcb_get_window_attributes(c, window);
  const auto geometryCookie = xcb_get_geometry(c, window);
  const auto originCookie = xcb_translate_coordinates(c, window, connection.root(), 0, 0);
  // atom() waits for a reply the first time a name is used; later windows get it from the cache,
  // and only then does the single round-trip hold.
  const auto netNameCookie = requestProperty(connection, window, connection.atom("_NET_WM_NAME"));
  const auto nameCookie = requestProperty(connection, window, XCB_ATOM_WM_NAME);
  const auto classCookie = requestProperty(connection, window, XCB_ATOM_WM_CLASS);
  const auto pidCookie = requestProperty(connection, window, connection.atom("_NET_WM_PID"), 1);
  const auto typeCookie = requestProperty(connection, window, connection.atom("_NET_WM_WINDOW_TYPE"));
  // Stays empty without X-Resource 1.2. ids is then empty too, and resourceOwnerPid() gives 0.
  std::optional<xcb_res_query_client_ids_cookie_t> idsCookie;
  if (connection.hasXRes()) {
    const xcb_res_client_id_spec_t clientQuery{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    idsCookie = xcb_res_query_client_ids(c, 1, &clientQuery);
  }

  auto attributes = connection.reply(xcb_get_window_attributes_reply, attributesCookie);
  auto geometry = connection.reply(xcb_get_geometry_reply, geometryCookie);
  auto origin = connection.reply(xcb_translate_coordinates_reply, originCookie);
  auto netName = connection.reply(xcb_get_property_reply, netNameCookie);
  auto name = connection.reply(xcb_get_property_reply, nameCookie);
  auto wmClass = connection.reply(xcb_get_property_reply, classCookie);
  auto pidProperty = connection.reply(xcb_get_property_reply, pidCookie);
  auto types = connection.reply(xcb_get_property_reply, typeCookie);
  Checked<xcb_res_query_client_ids_reply_t> ids;
  if (idsCookie) ids = connection.reply(xcb_res_query_client_ids_reply, *idsCookie);
  // Tested only after all replies were read, so that none stays queued in the connection.
  if (!attributes || !geometry || !origin) return std::nullopt;

  CaptureWindow result;
  result.windowId = window;
  result.frame = Rect{double(origin->dst_x), double(origin->dst_y), double(geometry->width), double(geometry->height)};
  // Viewable means that the window and all its ancestors are mapped. It says nothing about being
  // covered by other windows.
  result.isOnScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  result.windowLayer = layerFor(connection, attributes->override_redirect != 0, propertyCardinals(types));
  // _NET_WM_NAME is defined as UTF-8 and wins even when it is empty; WM_NAME is used only when the
  // first is absent or not in format 8, and its encoding has to be guessed.
  if (auto text = propertyBytes(netName)) result.title = withoutTrailingNuls(*text);
  else if (auto legacy = propertyBytes(name)) result.title = legacyText(withoutTrailingNuls(*legacy));

  // The server's own record of the client comes first, since _NET_WM_PID is merely a value the
  // client wrote on its window.
  int32_t pid = resourceOwnerPid(ids);
  if (pid == 0) {
    const auto pids = propertyCardinals(pidProperty);
    if (!pids.empty() && pids[0] > 0 && pids[0] <= INT32_MAX) pid = static_cast<int32_t>(pids[0]);
  }
  std::optional<std::pair<std::string, std::string>> instanceAndClass;
  if (auto classBytes = propertyBytes(wmClass)) {
    // "instance\0class\0"
    const size_t split = classBytes->find('\0');
    // Without a separator, split is npos and the whole value becomes the instance, leaving the
    // class empty.
    std::string instance = classBytes->substr(0, split);
    std::string className;
    if (split != std::string::npos) {
      className = classBytes->substr(split + 1);
      className.erase(std::find(className.begin(), className.end(), '\0'), className.end());
    }
    instanceAndClass.emplace(legacyText(instance), legacyText(className));
  }
  // One of the two is enough. With a class but no pid, processId stays 0, processName() returns
  // nullopt and the instance serves as the application's name.
  if (pid != 0 || instanceAndClass) {
    RunningApplication application;
    application.processId = pid;
    if (instanceAndClass) application.bundleIdentifier = instanceAndClass->second;
    if (auto processNameText = processName(pid)) application.applicationName = *processNameText;
    else if (instanceAndClass) application.applicationName = instanceAndClass->first;
    result.owningApplication = std::move(application);
  }
  return result;
}

// Windows are listed bottom to top, and each distinct application once, in the order its first
// listed window appears. Both filters run before applications are collected, so one whose windows
// are all filtered out is not listed.
ShareableContent queryShareableContent(X11Connection& connection, DesktopWindows desktopWindows,
                                       WindowVisibility visibility) {
  ShareableContent content;
  content.displays = queryDisplays(connection);
  for (const xcb_window_t window : clientWindowsBottomToTop(connection)) {
    auto described = describeWindow(connection, window);
    // The window disappeared after the tree was read; the rest of the listing goes on.
    if (!described) continue;
    if (visibility == WindowVisibility::OnScreenOnly && !described->isOnScreen) continue;
    if (desktopWindows == DesktopWindows::Exclude && described->windowLayer == kDesktopWindowLayer) continue;
    if (described->owningApplication &&
        std::find(content.applications.begin(), content.applications.end(), *described->owningApplication) ==
            content.applications.end())
      content.applications.push_back(*described->owningApplication);
    // The move must come last, because the application above is copied out of the same object.
    content.windows.push_back(std::move(*described));
  }
  // A connection lost midway looks like missing windows up to here; without this check a partial
  // list would be returned as complete.
  throwIfBroken(connection);
  return content;
}

}  // namespace vellmore::x11
