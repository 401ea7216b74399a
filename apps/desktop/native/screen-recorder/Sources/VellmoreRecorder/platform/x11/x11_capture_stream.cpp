#include "platform/x11/x11_capture_stream.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/stream/cursor_blend.h"
#include "platform/stream/frame_geometry.h"
#include "platform/stream/frame_pool.h"
#include "platform/stream/threaded_capture_stream.h"
#include "platform/unique_fd.h"
#include "platform/x11/x11_capture_xcb.h"
#include "platform/x11/x11_compositor_exclusions.h"
#include "platform/x11/x11_grab_shm.h"

namespace vellmore {
namespace {

using namespace x11capture;
using namespace stream;

constexpr const char* kErrorDomain = "X11CaptureStream";
// A Complete frame at least this often, also when nothing changes, so a static screen
// still gives the recording its length.
constexpr int64_t kRefreshIntervalNs = 100'000'000;
constexpr uint8_t kBadWindow = 3, kBadDrawable = 9, kBadMatch = 8;

PlatformError streamError(std::string text, int64_t code = 1) { return PlatformError{kErrorDomain, code, std::move(text)}; }

int64_t intervalNanoseconds(const MediaTime& interval) {
  const int64_t ns = interval.isValid() ? interval.nanoseconds() : 0;
  return ns > 0 ? ns : 1'000'000'000 / 60;
}

// Everything the grab thread owns: the connection and the X-side state of the source.
// Lives and dies on the grab thread.
class GrabSession final : public FrameProducer {
 public:
  GrabSession(const std::string& displayName, const ContentFilter& filter, const StreamConfiguration& configuration,
              FrameSink& sink)
      : displayName_(displayName), filter_(filter), configuration_(configuration), sink_(sink) {
    frameWidth_ = static_cast<int32_t>(std::clamp<int64_t>(configuration.width, 0, 16384));
    frameHeight_ = static_cast<int32_t>(std::clamp<int64_t>(configuration.height, 0, 16384));
    intervalNs_ = intervalNanoseconds(configuration.minimumFrameInterval);
    frameDuration_ = configuration.minimumFrameInterval.isValid() ? configuration.minimumFrameInterval
                                                                  : MediaTime::fromNanoseconds(intervalNs_);
  }
  ~GrabSession() override {
    // Server-side objects go before the connection.
    compositor_.reset();
    windowPixmap_.reset();
    damage_.reset();
    stagingAttachment_.reset();
    slotAttachments_.clear();
    if (conn_) xcb_flush(conn_.get());
  }
  GrabSession(const GrabSession&) = delete;
  GrabSession& operator=(const GrabSession&) = delete;

  // Connects and prepares the source; an error with a readable description on failure.
  std::optional<PlatformError> setUp() override;
  // Paces and grabs until `stopFd` is readable or the source fails; gives the error that
  // ended capture by itself, or none after a stop request.
  std::optional<PlatformError> run(int stopFd) override;

 private:
  enum class SourceKind { Display, ComposedDisplay, Window };
  struct Source {
    xcb_drawable_t drawable = 0;
    PixelRect rect;            // in the drawable's coordinates
    int32_t rootX = 0, rootY = 0;  // where rect's origin is on the root (for the pointer)
  };

  std::optional<PlatformError> setUpWindow();
  std::optional<PlatformError> nameWindowPixmap();
  std::optional<PlatformError> handleEvents();
  std::optional<PlatformError> handleError(const xcb_generic_error_t& error);
  std::optional<PlatformError> windowGoneCheck();
  std::optional<PlatformError> produceFrame();
  // The grab's outcome: pixels in the slot, nothing this time (skip the frame), or an
  // error that ends capture.
  struct GrabResult {
    enum class Kind { Grabbed, Skipped, Failed };
    Kind kind = Kind::Grabbed;
    std::optional<PlatformError> error;
  };
  GrabResult grabInto(const Source& source, uint8_t* slotData, size_t slotIndex);
  bool ensureStaging(size_t bytes);
  void drawCursor(uint8_t* frame, const Source& source, const PixelRect& destination);
  void deliver(std::shared_ptr<const ImageBuffer> image, int64_t grabNs, FrameStatus status);
  std::optional<PlatformError> lostConnection();

  const std::string displayName_;
  const ContentFilter filter_;
  const StreamConfiguration configuration_;
  FrameSink& sink_;
  int32_t frameWidth_ = 0, frameHeight_ = 0;
  int64_t intervalNs_ = 0;
  MediaTime frameDuration_;

  XcbConnection conn_;
  const xcb_screen_t* screen_ = nullptr;
  SourceKind kind_ = SourceKind::Display;
  std::optional<ExtensionInfo> damageExt_;
  bool hasXfixes_ = false;

  std::shared_ptr<FramePool> pool_;
  std::vector<ShmAttachment> slotAttachments_;
  std::unique_ptr<ShmSegment> staging_;  // source-sized grabs that are scaled afterwards
  ShmAttachment stagingAttachment_;
  XcbResource damage_;

  PixelRect displayRegion_;  // root coordinates (display kinds)
  std::unique_ptr<ExclusionCompositor> compositor_;

  xcb_window_t window_ = 0;  // window kind
  XcbResource windowPixmap_;
  int32_t windowWidth_ = 0, windowHeight_ = 0;  // of the pixmap, border included
  int32_t windowBorder_ = 0;
  uint8_t windowDepth_ = 24;
  bool windowMapped_ = false;

  bool dirty_ = true;  // content changed since the last grab
  int64_t lastCompleteNs_ = 0;
  std::shared_ptr<const ImageBuffer> lastImage_;  // re-sent as the periodic refresh
  struct CursorState {
    int32_t x = 0, y = 0;
    uint32_t serial = 0;
    friend bool operator==(const CursorState&, const CursorState&) = default;
  };
  std::optional<CursorState> lastCursor_;
  XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursorImage_;
};

std::optional<PlatformError> GrabSession::setUp() {
  int screenNumber = 0;
  conn_.reset(xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), &screenNumber));
  const std::string shownName = displayName_.empty() ? "(default)" : displayName_;
  if (!conn_ || xcb_connection_has_error(conn_.get())) return streamError("cannot open display \"" + shownName + "\"");
  xcb_connection_t* c = conn_.get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return streamError("the X server has no screen " + std::to_string(screenNumber));
  screen_ = it.data;
  // Grabs are read as 32 bits per pixel, B G R x, rows without padding.
  bool has32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f))
    if (f.data->depth == screen_->root_depth && f.data->bits_per_pixel == 32) has32 = true;
  if (!has32 || (screen_->root_depth != 24 && screen_->root_depth != 32))
    return streamError("the X screen's depth " + std::to_string(screen_->root_depth) + " cannot be captured");

  if (!queryExtension(c, &xcb_shm_id)) return streamError("the X server has no MIT-SHM extension");
  if (frameWidth_ <= 0 || frameHeight_ <= 0) return streamError("the capture size is empty");

  const bool wantsComposite =
      filter_.kind == ContentFilter::Kind::Window || !filter_.excludedApplications.empty();
  kind_ = filter_.kind == ContentFilter::Kind::Window
              ? SourceKind::Window
              : (filter_.excludedApplications.empty() ? SourceKind::Display : SourceKind::ComposedDisplay);
  if (wantsComposite) {
    if (!queryExtension(c, &xcb_composite_id)) return streamError("the X server has no Composite extension");
    auto version = takeReply<xcb_composite_query_version_reply_t>(c, xcb_composite_query_version(c, 0, 4),
                                                                   xcb_composite_query_version_reply);
    if (!version || (version->major_version == 0 && version->minor_version < 2))
      return streamError("the X server's Composite extension is too old");
    if (kind_ == SourceKind::ComposedDisplay && !queryExtension(c, &xcb_render_id))
      return streamError("the X server has no RENDER extension");
  }
  if (queryExtension(c, &xcb_xfixes_id)) {
    auto version = takeReply<xcb_xfixes_query_version_reply_t>(c, xcb_xfixes_query_version(c, 4, 0),
                                                               xcb_xfixes_query_version_reply);
    hasXfixes_ = version && version->major_version >= 1;
  }
  if (configuration_.showsCursor && !hasXfixes_) return streamError("the X server has no XFIXES extension");
  // Without Damage every tick grabs: slower, still correct.
  if ((damageExt_ = queryExtension(c, &xcb_damage_id))) {
    auto version = takeReply<xcb_damage_query_version_reply_t>(c, xcb_damage_query_version(c, 1, 1),
                                                               xcb_damage_query_version_reply);
    if (!version) damageExt_.reset();
  }

  // The frame slots: queueDepth frames in flight at most.
  const auto slotCount = static_cast<size_t>(std::clamp(configuration_.queueDepth, 1, 16));
  const size_t slotBytes = static_cast<size_t>(frameWidth_) * static_cast<size_t>(frameHeight_) * 4;
  try {
    pool_ = FramePool::create(slotCount, slotBytes);
  } catch (const std::exception& e) {
    return streamError(e.what());
  }
  sink_.usePool(pool_);
  for (size_t i = 0; i < pool_->slotCount(); ++i) {
    std::string text;
    auto attachment = ShmAttachment::attach(c, pool_->segment(i), &text);
    if (!attachment) return streamError(text);
    slotAttachments_.push_back(std::move(*attachment));
  }

  xcb_drawable_t damaged = screen_->root;
  if (kind_ == SourceKind::Window) {
    if (auto error = setUpWindow()) return error;
    damaged = window_;
  } else {
    const Rect& frame = filter_.display.frame;
    Rect region = frame;
    if (configuration_.sourceRect) {
      const Rect s = configuration_.sourceRect->standardized();
      region = Rect{frame.x + s.x, frame.y + s.y, s.width, s.height};
    }
    displayRegion_ = intersect(roundedRect(region), PixelRect{0, 0, screen_->width_in_pixels, screen_->height_in_pixels});
    if (displayRegion_.empty()) return streamError("the captured area lies outside the screen");
    if (kind_ == SourceKind::ComposedDisplay) {
      std::vector<std::string> classes;
      for (const auto& app : filter_.excludedApplications) classes.push_back(app.bundleIdentifier);
      std::vector<uint32_t> excepted;
      for (const auto& w : filter_.exceptingWindows) excepted.push_back(w.windowId);
      std::string text;
      compositor_ = ExclusionCompositor::create(c, *screen_, displayRegion_, std::move(classes), std::move(excepted), &text);
      if (!compositor_) return streamError(text);
      // Stacking, mapping and new windows change the composition.
      const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
      if (auto error = checkRequest(c, xcb_change_window_attributes_checked(c, screen_->root, XCB_CW_EVENT_MASK, &mask)))
        return streamError("cannot watch the X server's windows (X error " + std::to_string(error->error_code) + ")");
    }
  }
  if (damageExt_) {
    const xcb_damage_damage_t id = xcb_generate_id(c);
    if (!checkRequest(c, xcb_damage_create_checked(c, id, damaged, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)))
      damage_ = XcbResource(c, id, destroyDamage);
    else
      damageExt_.reset();
  }
  xcb_flush(c);
  return std::nullopt;
}

std::optional<PlatformError> GrabSession::setUpWindow() {
  xcb_connection_t* c = conn_.get();
  window_ = filter_.window.windowId;
  const std::string closed = "the captured window was closed";
  auto attributes = takeReply<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes(c, window_),
                                                                 xcb_get_window_attributes_reply);
  if (!attributes) return streamError("the window to capture does not exist");
  windowMapped_ = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  if (checkRequest(c, xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask)))
    return streamError(closed);
  // Automatic redirection keeps the window on screen and gives it a pixmap of its own,
  // complete also where other windows cover it.
  if (auto error = checkRequest(c, xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
    if (error->error_code == kBadWindow) return streamError(closed);
    // BadAccess: already redirected by someone else (e.g. a compositing manager) - its
    // pixmap can still be named.
    if (error->error_code != XCB_ACCESS) return streamError("the window cannot be redirected (X error " + std::to_string(error->error_code) + ")");
  }
  if (windowMapped_) {
    if (auto error = nameWindowPixmap()) return error;
  }
  // A fresh redirect starts blank until the client repaints: ask for the repaint.
  xcb_clear_area(c, 1, window_, 0, 0, 0, 0);
  return std::nullopt;
}

std::optional<PlatformError> GrabSession::nameWindowPixmap() {
  xcb_connection_t* c = conn_.get();
  windowPixmap_.reset();
  auto geometry = takeReply<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c, window_), xcb_get_geometry_reply);
  if (!geometry) return windowGoneCheck();
  windowBorder_ = geometry->border_width;
  windowDepth_ = geometry->depth;
  windowWidth_ = geometry->width + 2 * windowBorder_;
  windowHeight_ = geometry->height + 2 * windowBorder_;
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  if (auto error = checkRequest(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap))) {
    // BadMatch: not viewable (unmapped meanwhile); wait for the next MapNotify.
    if (error->error_code == kBadMatch) {
      windowMapped_ = false;
      return std::nullopt;
    }
    return windowGoneCheck();
  }
  windowPixmap_ = XcbResource(c, pixmap, freePixmap);
  windowMapped_ = true;
  dirty_ = true;
  return std::nullopt;
}

std::optional<PlatformError> GrabSession::windowGoneCheck() {
  xcb_connection_t* c = conn_.get();
  if (xcb_connection_has_error(c)) return lostConnection();
  XcbError error;
  auto attributes = takeReply<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes(c, window_),
                                                                 xcb_get_window_attributes_reply, &error);
  if (!attributes) {
    if (xcb_connection_has_error(c)) return lostConnection();
    return streamError("the captured window was closed");
  }
  return std::nullopt;
}

std::optional<PlatformError> GrabSession::lostConnection() {
  return streamError("the connection to the X server was lost", 2);
}

std::optional<PlatformError> GrabSession::handleError(const xcb_generic_error_t& error) {
  // Errors of unchecked requests. In window capture a vanished window shows up here
  // first; anything else (a freed id of a window that just went) is harmless.
  if (kind_ == SourceKind::Window &&
      (error.error_code == kBadWindow || error.error_code == kBadDrawable) && error.resource_id == window_)
    return windowGoneCheck();
  return std::nullopt;
}

std::optional<PlatformError> GrabSession::handleEvents() {
  xcb_connection_t* c = conn_.get();
  while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
    const uint8_t type = event->response_type & 0x7F;
    if (type == 0) {
      if (auto e = handleError(*reinterpret_cast<const xcb_generic_error_t*>(event.get()))) return e;
      continue;
    }
    if (damageExt_ && type == damageExt_->firstEvent + XCB_DAMAGE_NOTIFY) {
      dirty_ = true;
      continue;
    }
    switch (type) {
      case XCB_DESTROY_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get());
        if (kind_ == SourceKind::Window && e->window == window_) return streamError("the captured window was closed");
        if (compositor_) compositor_->windowsChanged();
        dirty_ = true;
        break;
      }
      case XCB_UNMAP_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(event.get());
        if (kind_ == SourceKind::Window && e->window == window_) {
          // Unmapped for good (closing) or only hidden: the next frames show which.
          windowMapped_ = false;
          windowPixmap_.reset();
          if (auto gone = windowGoneCheck()) return gone;
        }
        if (compositor_) compositor_->windowsChanged();
        dirty_ = true;
        break;
      }
      case XCB_MAP_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
        if (kind_ == SourceKind::Window && e->window == window_) {
          if (auto error = nameWindowPixmap()) return error;
        }
        if (compositor_) compositor_->windowsChanged();
        dirty_ = true;
        break;
      }
      case XCB_CONFIGURE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
        if (kind_ == SourceKind::Window && e->window == window_ && windowMapped_ &&
            (e->width + 2 * e->border_width != windowWidth_ || e->height + 2 * e->border_width != windowHeight_)) {
          // A resized window has a new pixmap; the old one keeps the old size.
          if (auto error = nameWindowPixmap()) return error;
        }
        dirty_ = true;
        break;
      }
      case XCB_CREATE_NOTIFY:
      case XCB_REPARENT_NOTIFY:
        if (compositor_) compositor_->windowsChanged();
        dirty_ = true;
        break;
      default:
        break;
    }
  }
  if (xcb_connection_has_error(c)) return lostConnection();
  return std::nullopt;
}

bool GrabSession::ensureStaging(size_t bytes) {
  if (staging_ && staging_->size() >= bytes) return true;
  stagingAttachment_.reset();
  staging_.reset();
  try {
    staging_ = std::make_unique<ShmSegment>(bytes);
  } catch (const std::exception&) {
    return false;
  }
  auto attachment = ShmAttachment::attach(conn_.get(), *staging_, nullptr);
  if (!attachment) {
    staging_.reset();
    return false;
  }
  stagingAttachment_ = std::move(*attachment);
  return true;
}

GrabSession::GrabResult GrabSession::grabInto(const Source& source, uint8_t* slotData, size_t slotIndex) {
  using Kind = GrabResult::Kind;
  xcb_connection_t* c = conn_.get();
  const PixelRect destination = kind_ == SourceKind::Window
                                    ? fitDestination(frameWidth_, frameHeight_, source.rect.width, source.rect.height)
                                    : displayDestination(frameWidth_, frameHeight_, configuration_.destinationRect);
  const bool direct = destination == PixelRect{0, 0, frameWidth_, frameHeight_} &&
                      source.rect.width == frameWidth_ && source.rect.height == frameHeight_;
  const size_t sourceBytes = static_cast<size_t>(source.rect.width) * static_cast<size_t>(source.rect.height) * 4;
  if (!direct && !ensureStaging(sourceBytes))
    return {Kind::Failed, streamError("cannot allocate shared memory for the grab")};
  const xcb_shm_seg_t seg = direct ? slotAttachments_[slotIndex].id() : stagingAttachment_.id();
  XcbError error;
  auto reply = takeReply<xcb_shm_get_image_reply_t>(
      c,
      xcb_shm_get_image(c, source.drawable, static_cast<int16_t>(source.rect.x), static_cast<int16_t>(source.rect.y),
                        static_cast<uint16_t>(source.rect.width), static_cast<uint16_t>(source.rect.height), ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
      xcb_shm_get_image_reply, &error);
  if (!reply) {
    if (xcb_connection_has_error(c)) return {Kind::Failed, lostConnection()};
    if (kind_ == SourceKind::Window) {
      if (auto gone = windowGoneCheck()) return {Kind::Failed, gone};
      // Still there: resized or unmapped between events; the events fix it up.
      return {Kind::Skipped, std::nullopt};
    }
    return {Kind::Failed,
            streamError("the screen could not be read (X error " + std::to_string(error ? error->error_code : 0) + ")")};
  }
  if (!direct) {
    if (destination != PixelRect{0, 0, frameWidth_, frameHeight_})
      libyuv::ARGBRect(slotData, frameWidth_ * 4, 0, 0, frameWidth_, frameHeight_, 0xFF000000u);
    if (!destination.empty())
      libyuv::ARGBScale(staging_->data(), source.rect.width * 4, source.rect.width, source.rect.height,
                        slotData + static_cast<ptrdiff_t>(destination.y) * frameWidth_ * 4 + destination.x * 4,
                        frameWidth_ * 4, destination.width, destination.height, libyuv::kFilterBilinear);
  }
  // The X server leaves the fourth byte undefined below depth 32; such frames are opaque.
  if (kind_ != SourceKind::Window || windowDepth_ != 32) {
    auto* pixels = reinterpret_cast<uint32_t*>(slotData);
    const size_t count = static_cast<size_t>(frameWidth_) * static_cast<size_t>(frameHeight_);
    for (size_t i = 0; i < count; ++i) pixels[i] |= 0xFF000000u;
  }
  if (configuration_.showsCursor) drawCursor(slotData, source, destination);
  return {Kind::Grabbed, std::nullopt};
}

void GrabSession::drawCursor(uint8_t* frame, const Source& source, const PixelRect& destination) {
  if (!cursorImage_ || destination.empty() || source.rect.width <= 0 || source.rect.height <= 0) return;
  const auto& image = *cursorImage_;
  const double scaleX = static_cast<double>(destination.width) / source.rect.width;
  const double scaleY = static_cast<double>(destination.height) / source.rect.height;
  const double left = destination.x + (image.x - image.xhot - source.rootX) * scaleX;
  const double top = destination.y + (image.y - image.yhot - source.rootY) * scaleY;
  // Clip to the destination so the pointer never lands in a letterbox bar.
  FrameView view{frame + static_cast<ptrdiff_t>(destination.y) * frameWidth_ * 4 + destination.x * 4,
                 destination.width, destination.height, frameWidth_ * 4};
  CursorPixels pixels{xcb_xfixes_get_cursor_image_cursor_image(&image), image.width, image.height};
  blendCursor(view, pixels, left - destination.x, top - destination.y, scaleX, scaleY);
}

void GrabSession::deliver(std::shared_ptr<const ImageBuffer> image, int64_t grabNs, FrameStatus status) {
  SampleTiming timing{frameDuration_, MediaTime::fromNanoseconds(grabNs), MediaTime::invalid()};
  sink_.push(SampleBuffer::makeVideo(std::move(image), timing, status));
}

std::optional<PlatformError> GrabSession::produceFrame() {
  xcb_connection_t* c = conn_.get();
  const int64_t now = hostTimeNanoseconds();

  if (configuration_.showsCursor) {
    cursorImage_.reset(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!cursorImage_ && xcb_connection_has_error(c)) return lostConnection();
    std::optional<CursorState> cursor;
    if (cursorImage_) cursor = CursorState{cursorImage_->x, cursorImage_->y, cursorImage_->cursor_serial};
    if (cursor != lastCursor_) dirty_ = true;
    lastCursor_ = cursor;
  }
  const bool refreshDue = now - lastCompleteNs_ >= kRefreshIntervalNs;
  const bool sourceReady = kind_ != SourceKind::Window || (windowMapped_ && windowPixmap_);
  if (!sourceReady || (!dirty_ && damageExt_)) {
    // Nothing new to grab: repeat the last picture as a Complete frame when the refresh is
    // due (a static screen still has a length), else an Idle frame without pixels.
    if (refreshDue && lastImage_) {
      lastCompleteNs_ = now;
      deliver(lastImage_, now, FrameStatus::Complete);
    } else {
      deliver(nullptr, now, FrameStatus::Idle);
    }
    return std::nullopt;
  }

  const auto slot = pool_->acquire();
  if (!slot) return std::nullopt;  // every slot is still in use downstream: drop this frame
  auto storage = pool_->lease(*slot);  // returns the slot on every path below
  uint8_t* data = pool_->segment(*slot).data();

  // Re-arm the damage report first, so changes during the grab mark the next frame.
  if (damage_) xcb_damage_subtract(c, damage_.id(), XCB_NONE, XCB_NONE);
  Source source;
  switch (kind_) {
    case SourceKind::Display:
      source = Source{screen_->root, displayRegion_, displayRegion_.x, displayRegion_.y};
      break;
    case SourceKind::ComposedDisplay:
      source = Source{compositor_->compose(), PixelRect{0, 0, displayRegion_.width, displayRegion_.height},
                      displayRegion_.x, displayRegion_.y};
      break;
    case SourceKind::Window:
      source = Source{windowPixmap_.id(), PixelRect{0, 0, windowWidth_, windowHeight_}, 0, 0};
      if (configuration_.showsCursor) {
        auto origin = takeReply<xcb_translate_coordinates_reply_t>(
            c, xcb_translate_coordinates(c, window_, screen_->root, 0, 0), xcb_translate_coordinates_reply);
        if (origin) {
          source.rootX = origin->dst_x - windowBorder_;
          source.rootY = origin->dst_y - windowBorder_;
        }
      }
      break;
  }
  const int64_t grabNs = hostTimeNanoseconds();
  const GrabResult grabbed = grabInto(source, data, *slot);
  if (grabbed.kind == GrabResult::Kind::Failed) return grabbed.error;
  if (grabbed.kind == GrabResult::Kind::Skipped) return std::nullopt;
  dirty_ = false;
  lastCompleteNs_ = grabNs;
  auto image = std::make_shared<const ImageBuffer>(frameWidth_, frameHeight_, frameWidth_ * 4, data, std::move(storage));
  lastImage_ = image;
  deliver(std::move(image), grabNs, FrameStatus::Complete);
  return std::nullopt;
}

std::optional<PlatformError> GrabSession::run(int stopFd) {
  UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (timer.get() < 0) return streamError(std::string("cannot create the frame timer: ") + std::strerror(errno));
  // Absolute schedule: ticks at start + k * interval. A late tick reads as several
  // expirations at once and yields one frame: missed ticks are skipped, not bunched.
  const int64_t first = hostTimeNanoseconds() + 1;
  itimerspec schedule{};
  schedule.it_value = {static_cast<time_t>(first / 1'000'000'000), static_cast<long>(first % 1'000'000'000)};
  schedule.it_interval = {static_cast<time_t>(intervalNs_ / 1'000'000'000), static_cast<long>(intervalNs_ % 1'000'000'000)};
  if (timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &schedule, nullptr) != 0)
    return streamError(std::string("cannot start the frame timer: ") + std::strerror(errno));

  pollfd fds[3] = {{stopFd, POLLIN, 0}, {xcb_get_file_descriptor(conn_.get()), POLLIN, 0}, {timer.get(), POLLIN, 0}};
  for (;;) {
    if (auto error = handleEvents()) return error;
    xcb_flush(conn_.get());
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return streamError(std::string("the capture thread cannot wait: ") + std::strerror(errno));
    }
    if (fds[0].revents != 0) return std::nullopt;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // The server went away; xcb notices on its next read.
      if (auto error = handleEvents()) return error;
      return lostConnection();
    }
    if (fds[2].revents & POLLIN) {
      uint64_t expirations = 0;
      if (::read(timer.get(), &expirations, sizeof expirations) > 0) {
        if (auto error = produceFrame()) return error;
      }
    }
  }
}

}  // namespace

std::shared_ptr<CaptureStream> makeX11CaptureStream(const std::string& displayName, const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    StreamDelegate& delegate) {
  return makeThreadedCaptureStream(configuration, delegate,
                                   [displayName, filter, configuration](FrameSink& sink) -> std::unique_ptr<FrameProducer> {
                                     return std::make_unique<GrabSession>(displayName, filter, configuration, sink);
                                   });
}

}  // namespace vellmore
