// Display sources: the root window's region of one display (optionally a crop of it), read
// as it is, or composed without some applications' windows.
#include <xcb/xcb.h>

#include "platform/x11/x11_compositor_exclusions.h"
#include "platform/x11/x11_grab_source.h"

namespace vellmore::x11capture {
namespace {

// The display's region on the root (its frame, or the crop inside it), clipped to the
// screen.
PixelRect displayRegion(const x11::X11Connection& connection, const ContentFilter& filter,
                        const StreamConfiguration& configuration) {
  const Rect& frame = filter.display.frame;
  Rect region = frame;
  if (configuration.sourceRect) {
    const Rect s = configuration.sourceRect->standardized();
    region = Rect{frame.x + s.x, frame.y + s.y, s.width, s.height};
  }
  const xcb_screen_t& screen = *connection.screen();
  return stream::intersect(stream::roundedRect(region), PixelRect{0, 0, screen.width_in_pixels, screen.height_in_pixels});
}

std::optional<PlatformError> unreadable(const std::optional<x11::XError>& error) {
  return streamError("the screen could not be read (X error " + std::to_string(error ? error->errorCode : 0) + ")");
}

class DisplaySource final : public GrabSource {
 public:
  DisplaySource(x11::X11Connection& connection, const ContentFilter& filter, const StreamConfiguration& configuration)
      : connection_(connection),
        region_(displayRegion(connection, filter, configuration)),
        destinationRect_(configuration.destinationRect) {}

  std::optional<PlatformError> setUp() override {
    if (region_.empty()) return streamError("the captured area lies outside the screen");
    return std::nullopt;
  }
  xcb_drawable_t damagedDrawable() const override { return connection_.root(); }
  EventOutcome handleEvent(const xcb_generic_event_t&) override { return {}; }
  GrabRegion region(bool) override { return {connection_.root(), region_, region_.x, region_.y}; }
  std::optional<PlatformError> grabFailed(const std::optional<x11::XError>& error) override { return unreadable(error); }
  PixelRect destination(int32_t frameWidth, int32_t frameHeight, const GrabRegion&) const override {
    return stream::displayDestination(frameWidth, frameHeight, destinationRect_);
  }

 private:
  x11::X11Connection& connection_;
  const PixelRect region_;
  const std::optional<Rect> destinationRect_;
};

class ComposedDisplaySource final : public GrabSource {
 public:
  ComposedDisplaySource(x11::X11Connection& connection, const ContentFilter& filter,
                        const StreamConfiguration& configuration)
      : connection_(connection),
        filter_(filter),
        region_(displayRegion(connection, filter, configuration)),
        destinationRect_(configuration.destinationRect) {}
  ~ComposedDisplaySource() override { compositor_.reset(); }

  std::optional<PlatformError> setUp() override {
    if (region_.empty()) return streamError("the captured area lies outside the screen");
    if (auto error = requireComposite(connection_)) return error;
    xcb_connection_t* c = connection_.get();
    const xcb_query_extension_reply_t* render = xcb_get_extension_data(c, &xcb_render_id);
    if (!render || !render->present) return streamError("the X server has no RENDER extension");
    std::vector<std::string> classes;
    for (const auto& app : filter_.excludedApplications) classes.push_back(app.bundleIdentifier);
    std::vector<uint32_t> excepted;
    for (const auto& w : filter_.exceptingWindows) excepted.push_back(w.windowId);
    std::string text;
    compositor_ = ExclusionCompositor::create(connection_, region_, std::move(classes), std::move(excepted), &text);
    if (!compositor_) return streamError(text);
    // Stacking, mapping, new windows and the desktop background change the composition.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    if (auto error = connection_.check(xcb_change_window_attributes_checked(c, connection_.root(), XCB_CW_EVENT_MASK, &mask)))
      return streamError("cannot watch the X server's windows (X error " + std::to_string(error->errorCode) + ")");
    return std::nullopt;
  }
  xcb_drawable_t damagedDrawable() const override { return connection_.root(); }

  EventOutcome handleEvent(const xcb_generic_event_t& event) override {
    switch (event.response_type & 0x7F) {
      case XCB_CREATE_NOTIFY:
      case XCB_DESTROY_NOTIFY:
      case XCB_MAP_NOTIFY:
      case XCB_UNMAP_NOTIFY:
      case XCB_REPARENT_NOTIFY:
        compositor_->windowsChanged();
        return {true, std::nullopt};
      case XCB_CONFIGURE_NOTIFY:
      case XCB_CIRCULATE_NOTIFY:
      case XCB_GRAVITY_NOTIFY:
        compositor_->windowsRestacked();
        return {true, std::nullopt};
      case XCB_PROPERTY_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        return {compositor_->propertyChanged(e.atom), std::nullopt};
      }
      default:
        return {};
    }
  }
  GrabRegion region(bool) override {
    return {compositor_->compose(), PixelRect{0, 0, region_.width, region_.height}, region_.x, region_.y};
  }
  std::optional<PlatformError> grabFailed(const std::optional<x11::XError>& error) override { return unreadable(error); }
  PixelRect destination(int32_t frameWidth, int32_t frameHeight, const GrabRegion&) const override {
    return stream::displayDestination(frameWidth, frameHeight, destinationRect_);
  }

 private:
  x11::X11Connection& connection_;
  const ContentFilter filter_;
  const PixelRect region_;
  const std::optional<Rect> destinationRect_;
  std::unique_ptr<ExclusionCompositor> compositor_;
};

}  // namespace

std::unique_ptr<GrabSource> makeDisplaySource(x11::X11Connection& connection, const ContentFilter& filter,
                                              const StreamConfiguration& configuration) {
  return std::make_unique<DisplaySource>(connection, filter, configuration);
}

std::unique_ptr<GrabSource> makeComposedDisplaySource(x11::X11Connection& connection, const ContentFilter& filter,
                                                      const StreamConfiguration& configuration) {
  return std::make_unique<ComposedDisplaySource>(connection, filter, configuration);
}

}  // namespace vellmore::x11capture
