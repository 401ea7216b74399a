/*
 * Paints one region of the root window from the separate pixmaps of its windows, leaving out
 * excluded applications. create sets up the redirection, picture formats and target once; rebuild
 * and readBackground refresh the cached layers and background only when their stale flags are set;
 * compose repaints the target from those caches. Decisions about who is shown have their own
 * cache, which outlives a rebuild after a move or restack but not windowsChanged.
 */
#include "platform/x11/x11_compositor_exclusions.h"

#include <xcb/composite.h>
#include <xcb/xcb_renderutil.h>

#include <algorithm>
#include <cstring>

#include "platform/x11/x11_content.h"

namespace vellmore::x11capture {

std::unique_ptr<ExclusionCompositor> ExclusionCompositor::create(x11::X11Connection& connection, PixelRect region,
                                                                 std::vector<std::string> excludedClasses,
                                                                 std::vector<uint32_t> exceptedWindows,
                                                                 std::string* errorText) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<ExclusionCompositor> self(new ExclusionCompositor(connection));
  xcb_connection_t* c = connection.get();
  const xcb_screen_t& screen = *connection.screen();
  self->c_ = c;
  self->root_ = screen.root;
  self->rootVisual_ = screen.root_visual;
  self->rootDepth_ = screen.root_depth;
  self->excludedClasses_ = std::move(excludedClasses);
  self->exceptedWindows_ = std::move(exceptedWindows);
  auto fail = [&](std::string text) {
    if (errorText) *errorText = std::move(text);
    return nullptr;
  };

  if (!connection.reply(xcb_render_query_version_reply, xcb_render_query_version(c, 0, 11)))
    return fail("the X server's RENDER extension does not answer");
  self->formats_ = connection.reply(xcb_render_query_pict_formats_reply, xcb_render_query_pict_formats(c)).reply;
  if (!self->formats_) return fail("the X server lists no picture formats");
  // The root visual's format serves both the target picture and the background picture, so nothing
  // can be composed without it.
  const auto rootFormat = self->formatForVisual(screen.root_visual);
  if (!rootFormat) return fail("the X server has no picture format for the screen");
  self->rootFormat_ = *rootFormat;

  // Automatic: the server keeps painting the windows on screen; we only read their pixmaps.
  if (auto error = connection.check(xcb_composite_redirect_subwindows_checked(c, screen.root,
                                                                             XCB_COMPOSITE_REDIRECT_AUTOMATIC)))
    return fail("the X server refused to redirect the windows (X error " + std::to_string(error->errorCode) + ")");
  self->rootPixmapAtom_ = connection.atom("_XROOTPMAP_ID");
  // Must be set before makeTarget, which takes the pixmap's size from it.
  self->region_ = region;
  if (!self->makeTarget(errorText)) return nullptr;
  return self;
}

ExclusionCompositor::~ExclusionCompositor() {
  // Pictures before the pixmaps they are on; the redirection ends with the connection.
  layers_.clear();
  backgroundPicture_.reset();
  targetPicture_.reset();
  target_.reset();
}

bool ExclusionCompositor::makeTarget(std::string* errorText) {
  // The old picture and pixmap are released before new ones are requested, so the server need not
  // hold two full-size targets at once.
  targetPicture_.reset();
  target_.reset();
  const xcb_pixmap_t target = xcb_generate_id(c_);
  if (connection_.check(xcb_create_pixmap_checked(c_, rootDepth_, target, root_, static_cast<uint16_t>(region_.width),
                                                  static_cast<uint16_t>(region_.height)))) {
    if (errorText) *errorText = "the X server cannot make the composition pixmap";
    return false;
  }
  // The id gets an owner only after the checked request succeeded, so an id the server refused is
  // never freed.
  target_ = XcbResource(c_, target, freePixmap);
  const xcb_render_picture_t picture = xcb_generate_id(c_);
  if (connection_.check(xcb_render_create_picture_checked(c_, picture, target, rootFormat_, 0, nullptr))) {
    if (errorText) *errorText = "the X server cannot make the composition picture";
    return false;
  }
  targetPicture_ = XcbResource(c_, picture, freePicture);
  return true;
}

bool ExclusionCompositor::setRegion(PixelRect region, std::string* errorText) {
  if (region == region_) return true;
  region_ = region;
  // rebuild keeps only windows that overlap the region, so a new region can need windows the old
  // layers lack.
  stale_ = true;
  return makeTarget(errorText);
}

void ExclusionCompositor::windowsChanged() {
  // A destroyed window's id can be used again, and reparenting can put another client under a
  // top-level window, so old answers no longer hold.
  decisions_.clear();
  stale_ = true;
}

std::optional<xcb_render_pictformat_t> ExclusionCompositor::formatForVisual(xcb_visualid_t visual) const {
  const xcb_render_pictvisual_t* v = xcb_render_util_find_visual_format(formats_.get(), visual);
  if (v == nullptr) return std::nullopt;
  return v->format;
}

bool ExclusionCompositor::isShown(xcb_window_t topLevel) {
  // Finding the client and its class asks the server, so a known answer spares those round trips
  // when layers are rebuilt after a mere move or restack.
  if (auto known = decisions_.find(topLevel); known != decisions_.end()) return known->second;
  const xcb_window_t client = x11::clientWindowOf(connection_, topLevel);
  const std::optional<std::string> cls = x11::windowClassName(connection_, client);
  auto listed = [this](xcb_window_t w) {
    return std::find(exceptedWindows_.begin(), exceptedWindows_.end(), w) != exceptedWindows_.end();
  };
  // The class must match a listed name in full and in case. A window without a readable class is
  // not excluded, so it is shown.
  const bool excluded =
      cls && std::find(excludedClasses_.begin(), excludedClasses_.end(), *cls) != excludedClasses_.end();
  const bool shown = !excluded || listed(topLevel) || listed(client);
  decisions_[topLevel] = shown;
  return shown;
}

void ExclusionCompositor::readBackground() {
  // Cleared before the early returns, so a desktop without a published background is not queried
  // again for each frame; propertyChanged sets it again.
  backgroundStale_ = false;
  backgroundPicture_.reset();
  if (rootPixmapAtom_ == XCB_ATOM_NONE) return;
  // The length is counted in 32-bit units, so 1 asks for the four bytes of a single pixmap id.
  auto reply = connection_.reply(xcb_get_property_reply,
                                 xcb_get_property(c_, 0, root_, rootPixmapAtom_, XCB_ATOM_PIXMAP, 0, 1));
  if (!reply || reply->type != XCB_ATOM_PIXMAP || xcb_get_property_value_length(reply.reply.get()) < 4) return;
  xcb_pixmap_t background;
  std::memcpy(&background, xcb_get_property_value(reply.reply.get()), sizeof background);
  XcbResource picture(c_, xcb_generate_id(c_), freePicture);
  // Only the picture is owned here. The pixmap belongs to the program that published it and must
  // not be freed with the picture.
  xcb_render_create_picture(c_, picture.id(), background, rootFormat_, 0, nullptr);
  backgroundPicture_ = std::move(picture);
}

void ExclusionCompositor::rebuild() {
  stale_ = false;
  layers_.clear();  // frees the old pixmaps and pictures
  auto tree = connection_.reply(xcb_query_tree_reply, xcb_query_tree(c_, root_));
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree.reply.get());
  const auto count = static_cast<size_t>(xcb_query_tree_children_length(tree.reply.get()));
  // Ask for every window's attributes and geometry at once, then read the answers.
  std::vector<xcb_get_window_attributes_cookie_t> attributeCookies(count);
  std::vector<xcb_get_geometry_cookie_t> geometryCookies(count);
  for (size_t i = 0; i < count; ++i) {
    attributeCookies[i] = xcb_get_window_attributes(c_, children[i]);
    geometryCookies[i] = xcb_get_geometry(c_, children[i]);
  }
  for (size_t i = 0; i < count; ++i) {  // bottom of the stack first
    // Both replies are collected before any test, so a skipped window leaves no unread answer
    // behind in the connection.
    auto attributes = connection_.reply(xcb_get_window_attributes_reply, attributeCookies[i]);
    auto geometry = connection_.reply(xcb_get_geometry_reply, geometryCookies[i]);
    // Only viewable windows have a pixmap that can be named, and input-only windows have no
    // content to paint.
    if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
      continue;
    // X reports the position of the border's outer corner but a size without the border: an
    // 800x600 window with a border of 2 at (10, 20) becomes 804x604 at (10, 20).
    const PixelRect outer{geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                          geometry->height + 2 * geometry->border_width};
    // The overlap test comes first because it costs nothing, while isShown may have to ask the
    // server.
    if (stream::intersect(outer, region_).empty() || !isShown(children[i])) continue;
    const auto format = formatForVisual(attributes->visual);
    if (!format) continue;
    Layer layer;
    layer.window = children[i];
    layer.outer = outer;
    layer.depth = geometry->depth;
    // The named pixmap follows the window's content until it is resized or unmapped, both
    // of which rebuild the layers.
    layer.pixmap = XcbResource(c_, xcb_generate_id(c_), freePixmap);
    xcb_composite_name_window_pixmap(c_, children[i], layer.pixmap.id());
    // Declared after the pixmap in Layer, the picture is destroyed before the pixmap it is on.
    layer.picture = XcbResource(c_, xcb_generate_id(c_), freePicture);
    xcb_render_create_picture(c_, layer.picture.id(), layer.pixmap.id(), *format, 0, nullptr);
    layers_.push_back(std::move(layer));
  }
}

xcb_drawable_t ExclusionCompositor::compose() {
  if (backgroundStale_) readBackground();
  if (stale_) rebuild();
  const xcb_render_color_t black{0, 0, 0, 0xFFFF};
  const xcb_rectangle_t whole{0, 0, static_cast<uint16_t>(region_.width), static_cast<uint16_t>(region_.height)};
  // The target is reused from frame to frame, so it is first filled with opaque black; otherwise
  // areas that no window or background covers would keep old pixels.
  xcb_render_fill_rectangles(c_, XCB_RENDER_PICT_OP_SRC, targetPicture_.id(), black, 1, &whole);
  // The desktop background, when a desktop program published one.
  if (backgroundPicture_)
    xcb_render_composite(c_, XCB_RENDER_PICT_OP_SRC, backgroundPicture_.id(), XCB_NONE, targetPicture_.id(),
                         static_cast<int16_t>(region_.x), static_cast<int16_t>(region_.y), 0, 0, 0, 0, whole.width,
                         whole.height);
  for (const Layer& layer : layers_) {
    // Windows with an alpha channel blend over what lies below; others cover it.
    const uint8_t op = layer.depth == 32 ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC;
    // Root coordinates become target coordinates by subtracting the region's origin: with a region
    // starting at x 1920, a window at 2000 lands at 80 and one at 1900 at -20, where the server
    // clips the part outside.
    xcb_render_composite(c_, op, layer.picture.id(), XCB_NONE, targetPicture_.id(), 0, 0, 0, 0,
                         static_cast<int16_t>(layer.outer.x - region_.x), static_cast<int16_t>(layer.outer.y - region_.y),
                         static_cast<uint16_t>(layer.outer.width), static_cast<uint16_t>(layer.outer.height));
  }
  // The compositor keeps ownership of the pixmap, and the next compose paints over it, so the
  // caller must grab it before then and not free it.
  return target_.id();
}

}  // namespace vellmore::x11capture
