// Display sources: the root window's region of one display (optionally a crop of it), read
// as it is, or composed without some applications' windows.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cmath>
#include <utility>

#include "platform/clock.h"
#include "platform/x11/x11_compositor_exclusions.h"
#include "platform/x11/x11_grab_source.h"

namespace vellmore::x11capture {
namespace {

// Where the captured display lies on the root, following the screen and its monitors: a
// RandR monitor is found again by its name after a change (its disappearance ends the
// capture), the whole screen follows the root's size, and a display the server does not
// know (a frame given by the caller) keeps its frame. The crop keeps its place inside the
// display; everything is clipped to the screen as it is now.
class DisplayTracker {
 public:
  DisplayTracker(x11::X11Connection& connection, const ContentFilter& filter, const StreamConfiguration& configuration)
      : connection_(connection),
        displayId_(filter.display.displayId),
        frame_(filter.display.frame),
        crop_(configuration.sourceRect),
        destinationRect_(configuration.destinationRect) {}

  // Watches the root's size and RandR changes, and reads the first region.
  std::optional<PlatformError> setUp() {
    xcb_connection_t* c = connection_.get();
    if (displayId_ == connection_.root()) {
      kind_ = Kind::WholeScreen;
    } else if (connection_.hasRandrMonitors() && monitorFrame()) {
      kind_ = Kind::Monitor;
    }
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr && randr->present) {
      randrScreenChange_ = static_cast<uint8_t>(randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY);
      xcb_randr_select_input(c, connection_.root(), XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    }
    const EventOutcome first = refresh();
    if (first.ended) return first.ended;
    if (region_.empty()) return streamError("the captured area lies outside the screen");
    initialSize_ = {region_.width, region_.height};
    return std::nullopt;
  }

  // RandR announces screen size changes; monitors change without an event.
  EventOutcome handleEvent(const xcb_generic_event_t& event) {
    if (randrScreenChange_ && (event.response_type & 0x7F) == *randrScreenChange_) return refresh();
    return {};
  }
  EventOutcome tick(int64_t nowNs) {
    if (nowNs - lastRefreshNs_ < kRecheckIntervalNs) return {};
    return refresh();
  }
  // Reads where the display is now.
  EventOutcome refresh() {
    lastRefreshNs_ = hostTimeNanoseconds();
    auto root = connection_.reply(xcb_get_geometry_reply, xcb_get_geometry(connection_.get(), connection_.root()));
    if (!root) return {false, connection_.hasError() ? std::optional(lostConnectionError()) : std::nullopt};
    const PixelRect screen{0, 0, root->width, root->height};
    Rect frame = frame_;
    if (kind_ == Kind::WholeScreen) {
      frame = Rect{0, 0, static_cast<double>(root->width), static_cast<double>(root->height)};
    } else if (kind_ == Kind::Monitor) {
      const auto monitor = monitorFrame();
      if (!monitor) {
        if (connection_.hasError()) return {false, lostConnectionError()};
        return {false, streamError("the captured display was disconnected")};
      }
      frame = *monitor;
    }
    Rect wanted = frame;
    if (crop_) {
      const Rect s = crop_->standardized();
      wanted = Rect{frame.x + s.x, frame.y + s.y, s.width, s.height};
    }
    wanted_ = stream::roundedRect(wanted);
    const PixelRect region = stream::intersect(wanted_, screen);
    const bool changed = region != region_;
    region_ = region;
    return {changed, std::nullopt};
  }

  const PixelRect& region() const { return region_; }
  // A display of its first size fills the frame as configured; after a change of size the
  // new picture is scaled to fit and letterboxed, as a window is.
  PixelRect destination(int32_t frameWidth, int32_t frameHeight) const {
    if (region_.width == initialSize_.first && region_.height == initialSize_.second)
      return onScreenPart(stream::displayDestination(frameWidth, frameHeight, destinationRect_));
    return stream::fitDestination(frameWidth, frameHeight, region_.width, region_.height);
  }

 private:
  enum class Kind { Fixed, WholeScreen, Monitor };
  // Monitor changes come with no event: looked for this often.
  static constexpr int64_t kRecheckIntervalNs = 1'000'000'000;

  // The frame of the RandR monitor named displayId_, or none.
  std::optional<Rect> monitorFrame() {
    auto monitors = connection_.reply(xcb_randr_get_monitors_reply,
                                      xcb_randr_get_monitors(connection_.get(), connection_.root(), 1));
    if (!monitors) return std::nullopt;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it))
      if (it.data->name == displayId_)
        return Rect{static_cast<double>(it.data->x), static_cast<double>(it.data->y),
                    static_cast<double>(it.data->width), static_cast<double>(it.data->height)};
    return std::nullopt;
  }

  // A crop that runs past the screen's edge keeps its size in the frame: the part on the
  // screen keeps its place and scale within `placed`, and the rest stays black.
  PixelRect onScreenPart(const PixelRect& placed) const {
    if (wanted_.empty() || region_ == wanted_) return placed;
    const double sx = static_cast<double>(placed.width) / wanted_.width;
    const double sy = static_cast<double>(placed.height) / wanted_.height;
    const auto left = static_cast<int32_t>(std::lround((region_.x - wanted_.x) * sx));
    const auto top = static_cast<int32_t>(std::lround((region_.y - wanted_.y) * sy));
    const auto right = static_cast<int32_t>(std::lround((region_.x + region_.width - wanted_.x) * sx));
    const auto bottom = static_cast<int32_t>(std::lround((region_.y + region_.height - wanted_.y) * sy));
    return stream::intersect(PixelRect{placed.x + left, placed.y + top, right - left, bottom - top}, placed);
  }

  x11::X11Connection& connection_;
  const uint32_t displayId_;
  const Rect frame_;
  const std::optional<Rect> crop_;
  const std::optional<Rect> destinationRect_;
  Kind kind_ = Kind::Fixed;
  std::optional<uint8_t> randrScreenChange_;
  PixelRect wanted_;  // the display's (or crop's) rectangle on the root, before clipping to the screen
  PixelRect region_;
  std::pair<int32_t, int32_t> initialSize_;
  int64_t lastRefreshNs_ = 0;
};

std::optional<PlatformError> unreadable(const std::optional<x11::XError>& error) {
  return streamError("the screen could not be read (X error " + std::to_string(error ? error->errorCode : 0) + ")");
}

class DisplaySource final : public GrabSource {
 public:
  DisplaySource(x11::X11Connection& connection, const ContentFilter& filter, const StreamConfiguration& configuration)
      : connection_(connection), display_(connection, filter, configuration) {}

  std::optional<PlatformError> setUp() override { return display_.setUp(); }
  xcb_drawable_t damagedDrawable() const override { return connection_.root(); }
  EventOutcome handleEvent(const xcb_generic_event_t& event) override { return display_.handleEvent(event); }
  EventOutcome tick(int64_t nowNs) override { return display_.tick(nowNs); }
  bool ready() const override { return !display_.region().empty(); }
  GrabRegion region(bool) override {
    const PixelRect& r = display_.region();
    return {connection_.root(), r, r.x, r.y};
  }
  std::optional<PlatformError> grabFailed(const std::optional<x11::XError>& error) override {
    // The screen may have shrunk under the grab: a changed region is the next frame's.
    const EventOutcome refreshed = display_.refresh();
    if (refreshed.ended) return refreshed.ended;
    if (refreshed.changed) return std::nullopt;
    return unreadable(error);
  }
  PixelRect destination(int32_t frameWidth, int32_t frameHeight, const GrabRegion&) const override {
    return display_.destination(frameWidth, frameHeight);
  }

 private:
  x11::X11Connection& connection_;
  DisplayTracker display_;
};

class ComposedDisplaySource final : public GrabSource {
 public:
  ComposedDisplaySource(x11::X11Connection& connection, const ContentFilter& filter,
                        const StreamConfiguration& configuration)
      : connection_(connection), filter_(filter), display_(connection, filter, configuration) {}
  ~ComposedDisplaySource() override { compositor_.reset(); }

  std::optional<PlatformError> setUp() override {
    if (auto error = display_.setUp()) return error;
    if (auto error = requireComposite(connection_)) return error;
    xcb_connection_t* c = connection_.get();
    const xcb_query_extension_reply_t* render = xcb_get_extension_data(c, &xcb_render_id);
    if (!render || !render->present) return streamError("the X server has no RENDER extension");
    std::vector<std::string> classes;
    for (const auto& app : filter_.excludedApplications) classes.push_back(app.bundleIdentifier);
    std::vector<uint32_t> excepted;
    for (const auto& w : filter_.exceptingWindows) excepted.push_back(w.windowId);
    std::string text;
    compositor_ =
        ExclusionCompositor::create(connection_, display_.region(), std::move(classes), std::move(excepted), &text);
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
        return followDisplay(display_.handleEvent(event));
    }
  }
  EventOutcome tick(int64_t nowNs) override { return followDisplay(display_.tick(nowNs)); }
  bool ready() const override { return !display_.region().empty(); }
  GrabRegion region(bool) override {
    const PixelRect& r = display_.region();
    return {compositor_->compose(), PixelRect{0, 0, r.width, r.height}, r.x, r.y};
  }
  std::optional<PlatformError> grabFailed(const std::optional<x11::XError>& error) override { return unreadable(error); }
  PixelRect destination(int32_t frameWidth, int32_t frameHeight, const GrabRegion&) const override {
    return display_.destination(frameWidth, frameHeight);
  }

 private:
  // A new region needs a composition of its size.
  EventOutcome followDisplay(EventOutcome outcome) {
    if (outcome.changed && !outcome.ended && !display_.region().empty()) {
      std::string text;
      if (!compositor_->setRegion(display_.region(), &text)) return {false, streamError(text)};
    }
    return outcome;
  }

  x11::X11Connection& connection_;
  const ContentFilter filter_;
  DisplayTracker display_;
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
