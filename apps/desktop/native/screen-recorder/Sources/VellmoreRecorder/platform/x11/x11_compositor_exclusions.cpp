#include "platform/x11/x11_compositor_exclusions.h"

#include <xcb/composite.h>
#include <xcb/xcb_renderutil.h>

#include <algorithm>
#include <cstring>

namespace vellmore::x11capture {
namespace {

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  auto reply = takeReply<xcb_intern_atom_reply_t>(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), xcb_intern_atom_reply);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

std::unique_ptr<ExclusionCompositor> ExclusionCompositor::create(xcb_connection_t* c, const xcb_screen_t& screen,
                                                                 PixelRect region,
                                                                 std::vector<std::string> excludedClasses,
                                                                 std::vector<uint32_t> exceptedWindows,
                                                                 std::string* errorText) {
  std::unique_ptr<ExclusionCompositor> self(new ExclusionCompositor());
  self->c_ = c;
  self->root_ = screen.root;
  self->rootVisual_ = screen.root_visual;
  self->region_ = region;
  self->excludedClasses_ = std::move(excludedClasses);
  self->exceptedWindows_ = std::move(exceptedWindows);
  auto fail = [&](std::string text) {
    if (errorText) *errorText = std::move(text);
    return nullptr;
  };

  auto version = takeReply<xcb_render_query_version_reply_t>(c, xcb_render_query_version(c, 0, 11),
                                                             xcb_render_query_version_reply);
  if (!version) return fail("the X server's RENDER extension does not answer");
  self->formats_ = takeReply<xcb_render_query_pict_formats_reply_t>(c, xcb_render_query_pict_formats(c),
                                                                    xcb_render_query_pict_formats_reply);
  if (!self->formats_) return fail("the X server lists no picture formats");
  const auto rootFormat = self->formatForVisual(screen.root_visual);
  if (!rootFormat) return fail("the X server has no picture format for the screen");

  // Automatic: the server keeps painting the windows on screen; we only read their pixmaps.
  if (auto error = checkRequest(c, xcb_composite_redirect_subwindows_checked(c, screen.root,
                                                                            XCB_COMPOSITE_REDIRECT_AUTOMATIC)))
    return fail("the X server refused to redirect the windows (X error " + std::to_string(error->error_code) + ")");

  const xcb_pixmap_t target = xcb_generate_id(c);
  if (checkRequest(c, xcb_create_pixmap_checked(c, screen.root_depth, target, screen.root,
                                                static_cast<uint16_t>(region.width), static_cast<uint16_t>(region.height))))
    return fail("the X server cannot make the composition pixmap");
  self->target_ = XcbResource(c, target, freePixmap);
  const xcb_render_picture_t picture = xcb_generate_id(c);
  if (checkRequest(c, xcb_render_create_picture_checked(c, picture, target, *rootFormat, 0, nullptr)))
    return fail("the X server cannot make the composition picture");
  self->targetPicture_ = XcbResource(c, picture, freePicture);
  self->wmClassAtom_ = XCB_ATOM_WM_CLASS;
  self->rootPixmapAtom_ = internAtom(c, "_XROOTPMAP_ID");
  return self;
}

ExclusionCompositor::~ExclusionCompositor() {
  targetPicture_.reset();
  target_.reset();
  // The redirection ends with the connection; nothing else to undo.
}

std::optional<xcb_render_pictformat_t> ExclusionCompositor::formatForVisual(xcb_visualid_t visual) const {
  const xcb_render_pictvisual_t* v = xcb_render_util_find_visual_format(formats_.get(), visual);
  if (v == nullptr) return std::nullopt;
  return v->format;
}

std::optional<std::string> ExclusionCompositor::wmClass(xcb_window_t window) {
  auto reply = takeReply<xcb_get_property_reply_t>(
      c_, xcb_get_property(c_, 0, window, wmClassAtom_, XCB_ATOM_STRING, 0, 256), xcb_get_property_reply);
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  const auto* text = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const auto length = static_cast<size_t>(xcb_get_property_value_length(reply.get()));
  // "instance\0class\0": the class is the second string.
  const std::string value(text, length);
  const size_t split = value.find('\0');
  if (split == std::string::npos) return std::string();
  std::string cls = value.substr(split + 1);
  if (const size_t end = cls.find('\0'); end != std::string::npos) cls.resize(end);
  return cls;
}

std::optional<xcb_window_t> ExclusionCompositor::findClient(xcb_window_t window, int depthLeft) {
  // A window manager's frame holds the client (the window with WM_CLASS) a level or two down.
  if (depthLeft <= 0) return std::nullopt;
  auto tree = takeReply<xcb_query_tree_reply_t>(c_, xcb_query_tree(c_, window), xcb_query_tree_reply);
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < count; ++i)
    if (wmClass(children[i])) return children[i];
  for (int i = 0; i < count; ++i)
    if (auto found = findClient(children[i], depthLeft - 1)) return found;
  return std::nullopt;
}

bool ExclusionCompositor::isShown(xcb_window_t topLevel) {
  if (auto known = decisions_.find(topLevel); known != decisions_.end()) return known->second;
  std::optional<xcb_window_t> client;
  std::optional<std::string> cls = wmClass(topLevel);
  if (cls) {
    client = topLevel;
  } else if ((client = findClient(topLevel, 3))) {
    cls = wmClass(*client);
  }
  auto listed = [this](xcb_window_t w) {
    return std::find(exceptedWindows_.begin(), exceptedWindows_.end(), w) != exceptedWindows_.end();
  };
  const bool excluded =
      cls && std::find(excludedClasses_.begin(), excludedClasses_.end(), *cls) != excludedClasses_.end();
  const bool shown = !excluded || listed(topLevel) || (client && listed(*client));
  decisions_[topLevel] = shown;
  return shown;
}

xcb_drawable_t ExclusionCompositor::compose() {
  const xcb_render_color_t black{0, 0, 0, 0xFFFF};
  const xcb_rectangle_t whole{0, 0, static_cast<uint16_t>(region_.width), static_cast<uint16_t>(region_.height)};
  xcb_render_fill_rectangles(c_, XCB_RENDER_PICT_OP_SRC, targetPicture_.id(), black, 1, &whole);

  // The desktop background, when a desktop program published one.
  if (rootPixmapAtom_ != XCB_ATOM_NONE) {
    auto reply = takeReply<xcb_get_property_reply_t>(
        c_, xcb_get_property(c_, 0, root_, rootPixmapAtom_, XCB_ATOM_PIXMAP, 0, 1), xcb_get_property_reply);
    if (reply && reply->type == XCB_ATOM_PIXMAP && xcb_get_property_value_length(reply.get()) >= 4) {
      xcb_pixmap_t background;
      std::memcpy(&background, xcb_get_property_value(reply.get()), sizeof background);
      if (auto format = formatForVisual(rootVisual_)) {
        XcbResource picture(c_, xcb_generate_id(c_), freePicture);
        xcb_render_create_picture(c_, picture.id(), background, *format, 0, nullptr);
        xcb_render_composite(c_, XCB_RENDER_PICT_OP_SRC, picture.id(), XCB_NONE, targetPicture_.id(),
                             static_cast<int16_t>(region_.x), static_cast<int16_t>(region_.y), 0, 0, 0, 0, whole.width,
                             whole.height);
      }
    }
  }

  auto tree = takeReply<xcb_query_tree_reply_t>(c_, xcb_query_tree(c_, root_), xcb_query_tree_reply);
  if (!tree) return target_.id();
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const auto count = static_cast<size_t>(xcb_query_tree_children_length(tree.get()));
  // Ask for every window's attributes and geometry at once, then read the answers.
  std::vector<xcb_get_window_attributes_cookie_t> attributeCookies(count);
  std::vector<xcb_get_geometry_cookie_t> geometryCookies(count);
  for (size_t i = 0; i < count; ++i) {
    attributeCookies[i] = xcb_get_window_attributes(c_, children[i]);
    geometryCookies[i] = xcb_get_geometry(c_, children[i]);
  }
  for (size_t i = 0; i < count; ++i) {  // bottom of the stack first
    auto attributes = takeReply<xcb_get_window_attributes_reply_t>(c_, attributeCookies[i], xcb_get_window_attributes_reply);
    auto geometry = takeReply<xcb_get_geometry_reply_t>(c_, geometryCookies[i], xcb_get_geometry_reply);
    if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
      continue;
    const PixelRect outer{geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                          geometry->height + 2 * geometry->border_width};
    if (intersect(outer, region_).empty() || !isShown(children[i])) continue;
    const auto format = formatForVisual(attributes->visual);
    if (!format) continue;
    XcbResource pixmap(c_, xcb_generate_id(c_), freePixmap);
    xcb_composite_name_window_pixmap(c_, children[i], pixmap.id());
    XcbResource picture(c_, xcb_generate_id(c_), freePicture);
    xcb_render_create_picture(c_, picture.id(), pixmap.id(), *format, 0, nullptr);
    // Windows with an alpha channel blend over what lies below; others cover it.
    const uint8_t op = geometry->depth == 32 ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC;
    xcb_render_composite(c_, op, picture.id(), XCB_NONE, targetPicture_.id(), 0, 0, 0, 0,
                         static_cast<int16_t>(outer.x - region_.x), static_cast<int16_t>(outer.y - region_.y),
                         static_cast<uint16_t>(outer.width), static_cast<uint16_t>(outer.height));
  }
  return target_.id();
}

}  // namespace vellmore::x11capture
