// Window source: one window's own Composite pixmap (complete also where other windows
// cover it), named again whenever the window is mapped or resized, letterboxed into the
// frame. The window closing ends the capture.
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include "platform/x11/x11_capture_xcb.h"
#include "platform/x11/x11_grab_source.h"

namespace vellmore::x11capture {
namespace {

constexpr uint8_t kBadWindow = 3, kBadDrawable = 9, kBadMatch = 8;
constexpr const char* kClosed = "the captured window was closed";

class WindowSource final : public GrabSource {
 public:
  WindowSource(x11::X11Connection& connection, const ContentFilter& filter)
      : connection_(connection), window_(filter.window.windowId) {}
  ~WindowSource() override { pixmap_.reset(); }

  std::optional<PlatformError> setUp() override {
    if (auto error = requireComposite(connection_)) return error;
    xcb_connection_t* c = connection_.get();
    auto attributes = connection_.reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c, window_));
    if (!attributes) return streamError("the window to capture does not exist");
    mapped_ = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    if (connection_.check(xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask)))
      return streamError(kClosed);
    // Automatic redirection keeps the window on screen and gives it a pixmap of its own.
    if (auto error = connection_.check(xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
      if (error->errorCode == kBadWindow) return streamError(kClosed);
      // BadAccess: already redirected by someone else (e.g. a compositing manager) - its
      // pixmap can still be named.
      if (error->errorCode != XCB_ACCESS)
        return streamError("the window cannot be redirected (X error " + std::to_string(error->errorCode) + ")");
    }
    if (mapped_) {
      if (auto error = namePixmap()) return error;
    }
    // A fresh redirect starts blank until the client repaints: ask for the repaint.
    xcb_clear_area(c, 1, window_, 0, 0, 0, 0);
    return std::nullopt;
  }

  xcb_drawable_t damagedDrawable() const override { return window_; }

  EventOutcome handleEvent(const xcb_generic_event_t& event) override {
    switch (event.response_type & 0x7F) {
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window == window_)
          return {false, streamError(kClosed)};
        return {true, std::nullopt};
      case XCB_UNMAP_NOTIFY:
        if (reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window == window_) {
          // Unmapped for good (closing) or only hidden: the next frames show which.
          mapped_ = false;
          pixmap_.reset();
          if (auto gone = goneCheck()) return {false, gone};
        }
        return {true, std::nullopt};
      case XCB_MAP_NOTIFY:
        if (reinterpret_cast<const xcb_map_notify_event_t&>(event).window == window_) {
          if (auto error = namePixmap()) return {false, error};
        }
        return {true, std::nullopt};
      case XCB_CONFIGURE_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        if (e.window == window_ && mapped_ &&
            (e.width + 2 * e.border_width != width_ || e.height + 2 * e.border_width != height_)) {
          // A resized window has a new pixmap; the old one keeps the old size.
          if (auto error = namePixmap()) return {false, error};
        }
        return {true, std::nullopt};
      }
      case XCB_REPARENT_NOTIFY:
        return {true, std::nullopt};
      default:
        return {};
    }
  }

  EventOutcome handleError(const xcb_generic_error_t& error) override {
    // A vanished window shows up here first; anything else (a freed id of a window that
    // just went) is harmless.
    if ((error.error_code == kBadWindow || error.error_code == kBadDrawable) && error.resource_id == window_)
      return {false, goneCheck()};
    return {};
  }

  bool ready() const override { return mapped_ && pixmap_; }

  GrabRegion region(bool wantsRootOrigin) override {
    GrabRegion region{pixmap_.id(), PixelRect{0, 0, width_, height_}, 0, 0};
    if (wantsRootOrigin) {
      auto origin = connection_.reply(xcb_translate_coordinates_reply,
                                      xcb_translate_coordinates(connection_.get(), window_, connection_.root(), 0, 0));
      if (origin) {
        region.rootX = origin->dst_x - border_;
        region.rootY = origin->dst_y - border_;
      }
    }
    return region;
  }

  std::optional<PlatformError> grabFailed(const std::optional<x11::XError>&) override {
    // Gone, or still there and resized or unmapped between events (the events fix it up).
    return goneCheck();
  }

  PixelRect destination(int32_t frameWidth, int32_t frameHeight, const GrabRegion& region) const override {
    return stream::fitDestination(frameWidth, frameHeight, region.rect.width, region.rect.height);
  }

  bool hasOwnAlpha() const override { return depth_ == 32; }

 private:
  // Names the window's current pixmap; BadMatch (not viewable, unmapped meanwhile) waits
  // for the next MapNotify.
  std::optional<PlatformError> namePixmap() {
    xcb_connection_t* c = connection_.get();
    pixmap_.reset();
    auto geometry = connection_.reply(xcb_get_geometry_reply, xcb_get_geometry(c, window_));
    if (!geometry) return goneCheck();
    border_ = geometry->border_width;
    depth_ = geometry->depth;
    width_ = geometry->width + 2 * border_;
    height_ = geometry->height + 2 * border_;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    if (auto error = connection_.check(xcb_composite_name_window_pixmap_checked(c, window_, pixmap))) {
      if (error->errorCode == kBadMatch) {
        mapped_ = false;
        return std::nullopt;
      }
      return goneCheck();
    }
    pixmap_ = XcbResource(c, pixmap, freePixmap);
    mapped_ = true;
    return std::nullopt;
  }

  // The error that ends capture when the window (or the connection) is gone; none while
  // it exists.
  std::optional<PlatformError> goneCheck() {
    if (connection_.hasError()) return lostConnectionError();
    auto attributes =
        connection_.reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(connection_.get(), window_));
    if (!attributes) {
      if (connection_.hasError()) return lostConnectionError();
      return streamError(kClosed);
    }
    return std::nullopt;
  }

  x11::X11Connection& connection_;
  const xcb_window_t window_;
  XcbResource pixmap_;
  int32_t width_ = 0, height_ = 0;  // of the pixmap, border included
  int32_t border_ = 0;
  uint8_t depth_ = 24;
  bool mapped_ = false;
};

}  // namespace

std::optional<PlatformError> requireComposite(x11::X11Connection& connection) {
  xcb_connection_t* c = connection.get();
  const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
  if (!composite || !composite->present) return streamError("the X server has no Composite extension");
  auto version = connection.reply(xcb_composite_query_version_reply, xcb_composite_query_version(c, 0, 4));
  if (!version || (version->major_version == 0 && version->minor_version < 2))
    return streamError("the X server's Composite extension is too old");
  return std::nullopt;
}

std::unique_ptr<GrabSource> makeWindowSource(x11::X11Connection& connection, const ContentFilter& filter) {
  return std::make_unique<WindowSource>(connection, filter);
}

}  // namespace vellmore::x11capture
