#include "platform/x11/x11_grab_loop.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/diagnostic_log.h"
#include "platform/errno_text.h"
#include "platform/stream/cursor_blend.h"
#include "platform/stream/frame_pacing.h"
#include "platform/stream/frame_pixels.h"
#include "platform/stream/frame_pool.h"
#include "platform/unique_fd.h"
#include "platform/x11/x11_capture_xcb.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_grab_shm.h"
#include "platform/x11/x11_grab_source.h"

namespace vellmore::x11capture {
namespace {

using stream::FramePool;
using stream::FrameSink;
using stream::kRefreshIntervalNs;

// A refresh is due this much early, so one that falls on a tick (3 ticks at 30 fps are
// 99.999999 ms) is not put off to the tick after.
constexpr int64_t kRefreshToleranceNs = 1'000'000;

PlatformError frameTimerError() {
  return streamError(std::string("cannot start the frame timer: ") + errnoText(errno));
}

class GrabLoop final : public stream::FrameProducer {
 public:
  GrabLoop(std::string displayName, ContentFilter filter, StreamConfiguration configuration, FrameSink& sink)
      : displayName_(std::move(displayName)),
        filter_(std::move(filter)),
        configuration_(std::move(configuration)),
        sink_(sink),
        frameWidth_(static_cast<int32_t>(std::clamp<int64_t>(configuration_.width, 0, 16384))),
        frameHeight_(static_cast<int32_t>(std::clamp<int64_t>(configuration_.height, 0, 16384))),
        intervalNs_(stream::frameIntervalNanoseconds(configuration_.minimumFrameInterval)),
        frameDuration_(stream::frameDuration(configuration_.minimumFrameInterval)) {}
  ~GrabLoop() override {
    // Server-side objects go before the connection.
    source_.reset();
    damage_.reset();
    stagingAttachment_.reset();
    slotAttachments_.clear();
    if (connection_) xcb_flush(connection_->get());
  }
  GrabLoop(const GrabLoop&) = delete;
  GrabLoop& operator=(const GrabLoop&) = delete;

  std::optional<PlatformError> setUp() override;
  std::optional<PlatformError> run(int stopFd) override;

 private:
  // The outcome of one grab: pixels in the slot, nothing this time, or the end.
  struct GrabResult {
    enum class Kind { Grabbed, Skipped, Failed };
    Kind kind = Kind::Grabbed;
    std::optional<PlatformError> error;
  };

  std::optional<PlatformError> checkServer();
  std::optional<PlatformError> makeSlots();
  std::optional<PlatformError> handleEvents();
  std::optional<PlatformError> produceFrame();
  // Pacing: the frame timer ticks at the frame rate, or rests on a still picture.
  bool armFrameTimer(int64_t firstNs, int64_t periodNs);
  int64_t nextTickAfter(int64_t ns) const;
  bool canRest() const;
  std::optional<PlatformError> rest(int64_t nowNs);
  std::optional<PlatformError> stopResting(int64_t nowNs);
  void watchPointerMotion(bool on);
  GrabResult grabInto(const GrabRegion& region, uint8_t* slotData, size_t slotIndex);
  bool ensureStaging(size_t bytes);
  void drawCursor(uint8_t* frame, const GrabRegion& region, const PixelRect& destination);
  void deliver(std::shared_ptr<const ImageBuffer> image, int64_t grabNs, FrameStatus status);

  const std::string displayName_;
  const ContentFilter filter_;
  const StreamConfiguration configuration_;
  FrameSink& sink_;
  const int32_t frameWidth_, frameHeight_;
  const int64_t intervalNs_;
  const MediaTime frameDuration_;

  std::unique_ptr<x11::X11Connection> connection_;
  std::unique_ptr<GrabSource> source_;
  std::optional<ExtensionInfo> damageExtension_;
  bool hasXfixes_ = false;
  std::optional<ExtensionInfo> xfixesExtension_;  // its cursor notify, where the pointer is drawn
  std::optional<ExtensionInfo> inputExtension_;   // XInput 2 motion, where the pointer is drawn

  std::shared_ptr<FramePool> pool_;
  std::vector<ShmAttachment> slotAttachments_;
  std::unique_ptr<stream::ShmSegment> staging_;  // source-sized grabs that are scaled afterwards
  ShmAttachment stagingAttachment_;
  XcbResource damage_;

  bool dirty_ = true;  // the picture changed since the last grab

  // The frame timer ticks on the schedule origin + k * interval. On a still picture, where
  // Damage (and for a drawn pointer, its motion and image) tell of every change, it rests:
  // armed once for the next refresh, it wakes no more until an event tells of a change
  // (or the refresh is due); the next tick on the schedule then grabs.
  UniqueFd frameTimer_;
  int64_t scheduleOriginNs_ = 0;
  bool resting_ = false;
  bool changeSeen_ = false;      // an event told of a change since resting began
  bool watchingMotion_ = false;  // XInput 2 pointer motion selected (only while resting)
  int64_t lastCompleteNs_ = 0;
  std::shared_ptr<const ImageBuffer> lastImage_;  // re-sent as the periodic refresh
  size_t lastSlot_ = 0;                           // the pool slot lastImage_ shows
  struct CursorState {
    int32_t x = 0, y = 0;
    uint32_t serial = 0;
    friend bool operator==(const CursorState&, const CursorState&) = default;
  };
  std::optional<CursorState> lastCursor_;
  x11::XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursorImage_;
};

// The screen's depth and the extensions every grab needs.
std::optional<PlatformError> GrabLoop::checkServer() {
  xcb_connection_t* c = connection_->get();
  const xcb_screen_t& screen = *connection_->screen();
  // Grabs are read as 32 bits per pixel, B G R x, rows without padding.
  bool has32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); f.rem > 0; xcb_format_next(&f))
    if (f.data->depth == screen.root_depth && f.data->bits_per_pixel == 32) has32 = true;
  if (!has32 || (screen.root_depth != 24 && screen.root_depth != 32))
    return streamError("the X screen's depth " + std::to_string(screen.root_depth) + " cannot be captured");
  if (!queryExtension(c, &xcb_shm_id)) return streamError("the X server has no MIT-SHM extension");
  if (frameWidth_ <= 0 || frameHeight_ <= 0) return streamError("the capture size is empty");
  if (const auto xfixes = queryExtension(c, &xcb_xfixes_id)) {
    auto version = connection_->reply(xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c, 4, 0));
    hasXfixes_ = version && version->major_version >= 1;
    // Cursor notify needs XFIXES 2.
    if (hasXfixes_ && version->major_version >= 2) xfixesExtension_ = xfixes;
  }
  if (configuration_.showsCursor && !hasXfixes_) return streamError("the X server has no XFIXES extension");
  // A drawn pointer lets the timer rest only when its motion can be heard: XInput 2.1 or
  // later delivers raw motion to the root whatever window the pointer is over.
  if (configuration_.showsCursor && xfixesExtension_) {
    if (const auto input = queryExtension(c, &xcb_input_id)) {
      auto version = connection_->reply(xcb_input_xi_query_version_reply, xcb_input_xi_query_version(c, 2, 2));
      if (version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1)))
        inputExtension_ = input;
    }
  }
  // Without Damage every tick grabs: slower, still correct.
  if ((damageExtension_ = queryExtension(c, &xcb_damage_id))) {
    if (!connection_->reply(xcb_damage_query_version_reply, xcb_damage_query_version(c, 1, 1))) damageExtension_.reset();
  }
  return std::nullopt;
}

// The frame slots (queueDepth frames in flight at most), attached to the server.
std::optional<PlatformError> GrabLoop::makeSlots() {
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
    auto attachment = ShmAttachment::attach(*connection_, pool_->segment(i), &text);
    if (!attachment) return streamError(text);
    slotAttachments_.push_back(std::move(*attachment));
  }
  return std::nullopt;
}

std::optional<PlatformError> GrabLoop::setUp() {
  try {
    connection_ = std::make_unique<x11::X11Connection>(displayName_);
  } catch (const PlatformException& failure) {
    return streamError(failure.error().message);
  }
  if (auto error = checkServer()) return error;
  if (auto error = makeSlots()) return error;

  if (filter_.kind == ContentFilter::Kind::Window)
    source_ = makeWindowSource(*connection_, filter_);
  else if (filter_.excludedApplications.empty())
    source_ = makeDisplaySource(*connection_, filter_, configuration_);
  else
    source_ = makeComposedDisplaySource(*connection_, filter_, configuration_);
  if (auto error = source_->setUp()) return error;

  xcb_connection_t* c = connection_->get();
  if (damageExtension_) {
    const xcb_damage_damage_t id = xcb_generate_id(c);
    if (!connection_->check(
            xcb_damage_create_checked(c, id, source_->damagedDrawable(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)))
      damage_ = XcbResource(c, id, destroyDamage);
    else
      damageExtension_.reset();
  }
  if (configuration_.showsCursor && xfixesExtension_ && inputExtension_)
    xcb_xfixes_select_cursor_input(c, connection_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  xcb_flush(c);
  logLine("x11", "grabbing ",
          filter_.kind == ContentFilter::Kind::Window    ? "a window's Composite pixmap"
          : filter_.excludedApplications.empty() ? "the root window"
                                                 : "the display composed without the excluded applications",
          " at depth ", static_cast<int>(connection_->screen()->root_depth), " with MIT-SHM; Damage ",
          damage_ ? "on" : "off (every tick grabs)", ", XFixes ", hasXfixes_ ? "on" : "off", ", a still picture ",
          canRest() ? "rests the timer" : "keeps it ticking");
  return std::nullopt;
}

std::optional<PlatformError> GrabLoop::handleEvents() {
  xcb_connection_t* c = connection_->get();
  while (x11::XcbEvent event{xcb_poll_for_event(c)}) {
    const uint8_t type = event->response_type & 0x7F;
    EventOutcome outcome;
    if (type == 0) {
      outcome = source_->handleError(*reinterpret_cast<const xcb_generic_error_t*>(event.get()));
    } else if (damageExtension_ && type == damageExtension_->firstEvent + XCB_DAMAGE_NOTIFY) {
      outcome.changed = true;
    } else if ((inputExtension_ && type == XCB_GE_GENERIC &&
                reinterpret_cast<const xcb_ge_generic_event_t*>(event.get())->extension ==
                    inputExtension_->majorOpcode) ||
               (xfixesExtension_ && type == xfixesExtension_->firstEvent + XCB_XFIXES_CURSOR_NOTIFY)) {
      // The pointer moved (XInput 2 motion) or has a new image (XFixes cursor notify): the
      // next tick reads where it is and what it looks like.
      changeSeen_ = true;
    } else {
      outcome = source_->handleEvent(*event);
    }
    if (outcome.ended) return outcome.ended;
    if (outcome.changed) {
      dirty_ = true;
      changeSeen_ = true;
    }
  }
  if (connection_->hasError()) return lostConnectionError();
  if (resting_ && changeSeen_) return stopResting(hostTimeNanoseconds());
  return std::nullopt;
}

bool GrabLoop::armFrameTimer(int64_t firstNs, int64_t periodNs) {
  return stream::armFrameTimer(frameTimer_.get(), firstNs, periodNs);
}

// The first tick of the schedule strictly after `ns`.
int64_t GrabLoop::nextTickAfter(int64_t ns) const {
  if (ns < scheduleOriginNs_) return scheduleOriginNs_;
  return scheduleOriginNs_ + ((ns - scheduleOriginNs_) / intervalNs_ + 1) * intervalNs_;
}

// Whether every change of the picture is told by an event.
bool GrabLoop::canRest() const {
  return damage_ && (!configuration_.showsCursor || (xfixesExtension_ && inputExtension_));
}

// Nothing changed at this tick: no wake-up until an event tells of a change, or until the
// tick at which the refresh is due (or, with nothing to repeat, a refresh interval from now,
// so the source still looks after what comes with no event).
std::optional<PlatformError> GrabLoop::rest(int64_t nowNs) {
  const int64_t wakeNs = (lastImage_ ? lastCompleteNs_ : nowNs) + kRefreshIntervalNs - kRefreshToleranceNs;
  if (!armFrameTimer(std::max(nextTickAfter(wakeNs - 1), nextTickAfter(nowNs)), 0)) return frameTimerError();
  resting_ = true;
  changeSeen_ = false;
  if (configuration_.showsCursor) watchPointerMotion(true);
  return std::nullopt;
}

// Back to the frame rate from the next tick of the schedule.
std::optional<PlatformError> GrabLoop::stopResting(int64_t nowNs) {
  resting_ = false;
  if (!armFrameTimer(nextTickAfter(nowNs), intervalNs_)) return frameTimerError();
  if (configuration_.showsCursor) watchPointerMotion(false);
  return std::nullopt;
}

// Pointer motion wakes a resting timer: raw motion of any device, and motion on the root
// (which also tells of warps over windows that do not ask for motion themselves); other
// warps show at the next refresh, which reads the pointer too. While ticking, each tick
// reads the pointer anyway, so a moving mouse does not wake this thread between ticks.
void GrabLoop::watchPointerMotion(bool on) {
  if (!inputExtension_ || on == watchingMotion_) return;
  constexpr uint32_t kMotion = XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_MOTION;
  struct {
    xcb_input_event_mask_t header;
    uint32_t bits;
  } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, on ? kMotion : 0u};
  xcb_input_xi_select_events(connection_->get(), connection_->root(), 1, &selection.header);
  watchingMotion_ = on;
}

bool GrabLoop::ensureStaging(size_t bytes) {
  if (staging_ && staging_->size() >= bytes) return true;
  stagingAttachment_.reset();
  staging_.reset();
  try {
    staging_ = std::make_unique<stream::ShmSegment>(bytes);
  } catch (const std::exception&) {
    return false;
  }
  auto attachment = ShmAttachment::attach(*connection_, *staging_, nullptr);
  if (!attachment) {
    staging_.reset();
    return false;
  }
  stagingAttachment_ = std::move(*attachment);
  return true;
}

GrabLoop::GrabResult GrabLoop::grabInto(const GrabRegion& region, uint8_t* slotData, size_t slotIndex) {
  using Kind = GrabResult::Kind;
  xcb_connection_t* c = connection_->get();
  const PixelRect whole{0, 0, frameWidth_, frameHeight_};
  const PixelRect destination = source_->destination(frameWidth_, frameHeight_, region);
  const bool direct = destination == whole && region.rect.width == frameWidth_ && region.rect.height == frameHeight_;
  const size_t sourceBytes = static_cast<size_t>(region.rect.width) * static_cast<size_t>(region.rect.height) * 4;
  if (!direct && !ensureStaging(sourceBytes))
    return {Kind::Failed, streamError("cannot allocate shared memory for the grab")};
  const xcb_shm_seg_t seg = direct ? slotAttachments_[slotIndex].id() : stagingAttachment_.id();
  auto reply = connection_->reply(
      xcb_shm_get_image_reply,
      xcb_shm_get_image(c, region.drawable, static_cast<int16_t>(region.rect.x), static_cast<int16_t>(region.rect.y),
                        static_cast<uint16_t>(region.rect.width), static_cast<uint16_t>(region.rect.height), ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0));
  if (!reply) {
    if (connection_->hasError()) return {Kind::Failed, lostConnectionError()};
    if (auto ended = source_->grabFailed(reply.error)) return {Kind::Failed, ended};
    return {Kind::Skipped, std::nullopt};
  }
  const stream::FrameView frame{slotData, frameWidth_, frameHeight_, frameWidth_ * 4};
  if (!direct)
    stream::placeScaled({staging_->data(), region.rect.width, region.rect.height, region.rect.width * 4}, frame,
                        destination);
  // The X server leaves the fourth byte undefined below depth 32. A consumer that reads it
  // gets opaque pixels; one that does not (the encoder) is spared the pass.
  if (configuration_.alpha == StreamConfiguration::Alpha::Opaque && !source_->hasOwnAlpha()) stream::makeOpaque(frame);
  if (configuration_.showsCursor) drawCursor(slotData, region, destination);
  return {Kind::Grabbed, std::nullopt};
}

void GrabLoop::drawCursor(uint8_t* frame, const GrabRegion& region, const PixelRect& destination) {
  if (!cursorImage_ || destination.empty() || region.rect.width <= 0 || region.rect.height <= 0) return;
  const auto& image = *cursorImage_;
  const double scaleX = static_cast<double>(destination.width) / region.rect.width;
  const double scaleY = static_cast<double>(destination.height) / region.rect.height;
  const double left = destination.x + (image.x - image.xhot - region.rootX) * scaleX;
  const double top = destination.y + (image.y - image.yhot - region.rootY) * scaleY;
  // Clip to the destination so the pointer never lands in a letterbox bar.
  stream::FrameView view{frame + static_cast<ptrdiff_t>(destination.y) * frameWidth_ * 4 + destination.x * 4,
                         destination.width, destination.height, frameWidth_ * 4};
  stream::CursorPixels pixels{xcb_xfixes_get_cursor_image_cursor_image(&image), image.width, image.height};
  stream::blendCursor(view, pixels, left - destination.x, top - destination.y, scaleX, scaleY);
}

void GrabLoop::deliver(std::shared_ptr<const ImageBuffer> image, int64_t grabNs, FrameStatus status) {
  SampleTiming timing{frameDuration_, MediaTime::fromNanoseconds(grabNs), MediaTime::invalid()};
  sink_.push(SampleBuffer::makeVideo(std::move(image), timing, status));
}

std::optional<PlatformError> GrabLoop::produceFrame() {
  xcb_connection_t* c = connection_->get();
  const int64_t now = hostTimeNanoseconds();

  if (configuration_.showsCursor) {
    cursorImage_ = connection_->reply(xcb_xfixes_get_cursor_image_reply, xcb_xfixes_get_cursor_image(c)).reply;
    if (!cursorImage_ && connection_->hasError()) return lostConnectionError();
    std::optional<CursorState> cursor;
    if (cursorImage_) cursor = CursorState{cursorImage_->x, cursorImage_->y, cursorImage_->cursor_serial};
    if (cursor != lastCursor_) dirty_ = true;
    lastCursor_ = cursor;
  }
  const EventOutcome ticked = source_->tick(now);
  if (ticked.ended) return ticked.ended;
  if (ticked.changed) dirty_ = true;
  const bool refreshDue = now - lastCompleteNs_ >= kRefreshIntervalNs - kRefreshToleranceNs;
  if (!source_->ready() || (!dirty_ && damageExtension_)) {
    // Nothing new to grab: repeat the last picture as a Complete frame when the refresh is
    // due (a static screen still has a length). Nothing downstream reads frames without
    // pixels, so none is sent in between.
    if (refreshDue && lastImage_) {
      lastCompleteNs_ = now;
      deliver(lastImage_, now, FrameStatus::Complete);
    }
    if (canRest()) return rest(now);
    return std::nullopt;
  }
  if (resting_) {
    if (auto error = stopResting(now)) return error;
  }

  // When nobody downstream holds the last picture any more, its slot is let go and grabbed
  // into again: a consumer that keeps up then costs one slot of memory, not two.
  const bool lastLetGo = lastImage_ && lastImage_.use_count() == 1;
  if (lastLetGo) lastImage_.reset();
  std::optional<size_t> slot;
  bool showsLastPicture = false;  // the slot still holds the last picture's pixels
  if (lastLetGo) {
    if (const auto preferred = pool_->acquirePreferring(lastSlot_)) {
      slot = preferred->index;
      showsLastPicture = preferred->pixelsKept;
    }
  } else {
    slot = pool_->acquire();
  }
  if (!slot) return std::nullopt;  // every slot is still in use downstream: drop this frame
  auto storage = pool_->lease(*slot);  // returns the slot on every path below
  uint8_t* data = pool_->segment(*slot).data();

  // Re-arm the damage report first, so changes during the grab mark the next frame.
  if (damage_) xcb_damage_subtract(c, damage_.id(), XCB_NONE, XCB_NONE);
  const GrabRegion region = source_->region(configuration_.showsCursor);
  const int64_t grabNs = hostTimeNanoseconds();
  const GrabResult grabbed = grabInto(region, data, *slot);
  if (grabbed.kind == GrabResult::Kind::Failed) return grabbed.error;
  if (grabbed.kind == GrabResult::Kind::Skipped) {
    // A grab that fails writes no pixels: the slot given back by the last picture (which
    // acquirePreferring hands out whenever it is free) still shows it.
    if (showsLastPicture)
      lastImage_ = std::make_shared<const ImageBuffer>(frameWidth_, frameHeight_, frameWidth_ * 4, data, std::move(storage));
    return std::nullopt;
  }
  dirty_ = false;
  lastCompleteNs_ = grabNs;
  auto image = std::make_shared<const ImageBuffer>(frameWidth_, frameHeight_, frameWidth_ * 4, data, std::move(storage));
  lastImage_ = image;
  lastSlot_ = *slot;
  deliver(std::move(image), grabNs, FrameStatus::Complete);
  return std::nullopt;
}

std::optional<PlatformError> GrabLoop::run(int stopFd) {
  // A server that stops answering (a stopped process) must not hold a stop: waits for its
  // replies end when the stop is asked for.
  connection_->giveUpWhenReadable(stopFd);
  frameTimer_ = stream::makeFrameTimer();
  if (!frameTimer_.valid())
    return streamError(std::string("cannot create the frame timer: ") + errnoText(errno));
  // Absolute schedule: ticks at start + k * interval. A late tick reads as several
  // expirations at once and yields one frame: missed ticks are skipped, not bunched.
  scheduleOriginNs_ = hostTimeNanoseconds() + 1;
  if (!armFrameTimer(scheduleOriginNs_, intervalNs_)) return frameTimerError();

  xcb_connection_t* c = connection_->get();
  pollfd fds[3] = {{stopFd, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}, {frameTimer_.get(), POLLIN, 0}};
  for (;;) {
    if (auto error = handleEvents()) return error;
    xcb_flush(c);
    if (!stream::waitForAny(fds, 3))
      return streamError(std::string("the capture thread cannot wait: ") + errnoText(errno));
    if (fds[0].revents != 0) return std::nullopt;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // The server went away; xcb notices on its next read.
      if (auto error = handleEvents()) return error;
      return lostConnectionError();
    }
    if (fds[2].revents & POLLIN) {
      uint64_t expirations = 0;
      if (::read(frameTimer_.get(), &expirations, sizeof expirations) > 0) {
        if (auto error = produceFrame()) return error;
        // Between frames (a still picture wakes for its refresh too): the slots a burst
        // needed and the path no longer does give their memory back. This loop keeps its
        // last picture itself, so every free slot goes in time.
        pool_->discardSpare();
      }
    }
  }
}

}  // namespace

std::unique_ptr<stream::FrameProducer> makeGrabLoop(std::string displayName, ContentFilter filter,
                                                    StreamConfiguration configuration, stream::FrameSink& sink) {
  return std::make_unique<GrabLoop>(std::move(displayName), std::move(filter), std::move(configuration), sink);
}

}  // namespace vellmore::x11capture
