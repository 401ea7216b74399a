#include "platform/portal/portal_capture_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/errno_text.h"
#include "platform/portal/pipewire_capture.h"
#include "platform/portal/portal_screencast.h"
#include "platform/wayland/wayland_outputs.h"
#include "platform/stream/frame_pacing.h"
#include "platform/stream/threaded_capture_stream.h"
#include "platform/unique_fd.h"

namespace vellmore {
namespace {

using portal::ScreenCastSession;

constexpr const char* kErrorDomain = "PortalCaptureStream";
// Some compositors send no picture until the screen changes (xdg-desktop-portal-wlr on a
// restored grant): after this long without one the recording starts on a black picture, so
// a still screen still gives a file of its real length.
constexpr int64_t kFirstPictureWaitNs = 500'000'000;
// A window stream sends its first picture as soon as it is read.
constexpr std::chrono::milliseconds kFirstPictureTimeout{5000};

PlatformError streamError(std::string text, int64_t code = 1) { return PlatformError{kErrorDomain, code, std::move(text)}; }


// The portal's consent on a new session: the granted stream, the token kept.
struct Consent {
  std::shared_ptr<ScreenCastSession> session;
  portal::GrantedStream stream;
  GrantedDisplay shown;
  bool window = false;  // a window stream: its pictures are the stream's crop region
};
// What chooseSource started, handed to createStream inside the filter.
class PortalSource final : public BackendSource {
 public:
  explicit PortalSource(Consent consent) : consent_(std::move(consent)) {}
  const Consent& consent() const { return consent_; }

 private:
  const Consent consent_;
};

// A started portal session and what it granted.
struct Started {
  std::unique_ptr<ScreenCastSession> session;
  portal::ScreenCastGrant grant;
};

// CreateSession, SelectSources and Start with the token stored for this kind of source. A
// token the portal refuses (damaged, or from another portal) is dropped and the consent
// asked again without it, which shows the portal's dialog; the token Start returns
// replaces the stored one. Failing to keep it costs a dialog next time, not this run.
std::variant<Started, PlatformError> startWithStoredToken(const RestoreTokenStore& tokens,
                                                          portal::ScreenCastRequest request) {
  request.restoreToken = tokens.load();
  for (;;) {
    auto connected = ScreenCastSession::connect();
    if (auto* error = std::get_if<PlatformError>(&connected)) return *error;
    auto session = std::move(std::get<std::unique_ptr<ScreenCastSession>>(connected));
    auto started = session->start(request);
    if (auto* error = std::get_if<PlatformError>(&started)) {
      if (error->code == portal::kTokenRefused && request.restoreToken) {
        tokens.clear();
        request.restoreToken.reset();
        continue;
      }
      return *error;
    }
    Started result{std::move(session), std::move(std::get<portal::ScreenCastGrant>(started))};
    if (result.grant.restoreToken) (void)tokens.save(*result.grant.restoreToken);
    return result;
  }
}

std::variant<Consent, PlatformError> obtainConsent(const RestoreTokenStore& tokens, uint32_t sourceType,
                                                   portal::CursorMode cursorMode, const CaptureDisplay& fallback) {
  portal::ScreenCastRequest request;
  request.sourceTypes = sourceType;
  request.cursorMode = cursorMode;
  auto started = startWithStoredToken(tokens, request);
  if (auto* error = std::get_if<PlatformError>(&started)) return *error;
  auto& granted = std::get<Started>(started);
  Consent consent{std::shared_ptr<ScreenCastSession>(std::move(granted.session)), granted.grant.streams.front(), {},
                  sourceType == portal::kWindowSource};
  consent.shown.streamWidth = consent.stream.width.value_or(0);
  consent.shown.streamHeight = consent.stream.height.value_or(0);
  consent.shown.display = fallback;
  // A window stream has no position and the size of a monitor-sized buffer: the window
  // shows on the first display as far as anyone can tell.
  if (auto displays = waylandDisplays(); !consent.window && std::holds_alternative<std::vector<CaptureDisplay>>(displays)) {
    if (auto match = matchGrantedDisplay(std::get<std::vector<CaptureDisplay>>(displays), consent.stream.x,
                                         consent.stream.y, consent.stream.width, consent.stream.height))
      consent.shown.display = *match;
  }
  return consent;
}

// A shared window's first picture, for its size: the stream's crop region (a window stream
// shows the window inside a larger buffer) and the buffer. Waits at most `timeout` for the
// first buffer; none when it does not come or the stream cannot be read.
std::optional<portal::BufferGeometry> firstPictureGeometry(ScreenCastSession& session, uint32_t nodeId,
                                                           std::chrono::milliseconds timeout) {
  auto remote = session.openPipeWireRemote();
  if (!std::holds_alternative<int>(remote)) return std::nullopt;
  const UniqueFd remoteFd(std::get<int>(remote));
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<portal::BufferGeometry> first;  // guarded by mutex
  portal::PipeWireCaptureSettings settings;
  settings.fd = remoteFd.get();
  settings.nodeId = nodeId;
  settings.frameWidth = settings.frameHeight = 2;  // nothing is kept but the geometry
  settings.poolSlots = 2;
  auto capture = portal::PipeWireCapture::start(
      settings, [](const std::shared_ptr<const ImageBuffer>&, int64_t) {}, [](const PlatformError&) {},
      [&](const portal::BufferGeometry& geometry) {
        std::lock_guard lock(mutex);
        if (!first) first = geometry;
        arrived.notify_all();
      });
  if (!std::holds_alternative<std::unique_ptr<portal::PipeWireCapture>>(capture)) return std::nullopt;
  std::optional<portal::BufferGeometry> result;
  {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, timeout, [&] { return first.has_value(); });
    result = first;
  }
  std::get<std::unique_ptr<portal::PipeWireCapture>>(capture).reset();  // no handler runs after this
  return result;
}

// The newest picture from PipeWire's thread, taken by the pacing thread.
class LatestFrame {
 public:
  void put(std::shared_ptr<const ImageBuffer> image, int64_t arrivalNs) {
    std::lock_guard lock(mutex_);
    image_ = std::move(image);  // a picture not yet taken is replaced: its slot returns
    arrivalNs_ = arrivalNs;
  }
  std::shared_ptr<const ImageBuffer> take(int64_t* arrivalNs) {
    std::lock_guard lock(mutex_);
    *arrivalNs = arrivalNs_;
    return std::move(image_);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const ImageBuffer> image_;  // guarded by mutex_
  int64_t arrivalNs_ = 0;                     // guarded by mutex_
};

// The portal's PipeWire stream as a frame producer of the shared capture stream. Made, run
// and destroyed on the stream's capture thread; PipeWire's own thread fills `latest_`.
class PortalFrameProducer final : public stream::FrameProducer {
 public:
  PortalFrameProducer(stream::FrameSink& sink, Consent consent, const StreamConfiguration& configuration)
      : sink_(sink), consent_(std::move(consent)), configuration_(configuration) {
    intervalNs_ = stream::frameIntervalNanoseconds(configuration_.minimumFrameInterval);
    frameDuration_ = stream::frameDuration(configuration_.minimumFrameInterval);
  }
  ~PortalFrameProducer() override {
    capture_.reset();  // PipeWire's thread ends first: no more pictures, no end report
    consent_.session->close();
  }

  std::optional<PlatformError> setUp() override {
    endFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!endFd_.valid()) return streamError("cannot make the end signal");
    if (configuration_.sourceRect && !consent_.window) {
      const GrantedDisplay& monitor = consent_.shown;
      const Rect shown{0, 0, monitor.streamWidth > 0 ? monitor.streamWidth : static_cast<double>(monitor.display.width),
                       monitor.streamHeight > 0 ? monitor.streamHeight : static_cast<double>(monitor.display.height)};
      const auto inside = Rect::intersection(configuration_.sourceRect->standardized(), shown);
      if (!inside || inside->width <= 0 || inside->height <= 0)
        return streamError("the captured area lies outside the screen");
    }
    auto remote = consent_.session->openPipeWireRemote();
    if (auto* error = std::get_if<PlatformError>(&remote)) return *error;
    const UniqueFd remoteFd(std::get<int>(remote));
    const GrantedDisplay& shown = consent_.shown;
    portal::PipeWireCaptureSettings settings;
    settings.fd = remoteFd.get();
    settings.nodeId = consent_.stream.nodeId;
    settings.frameWidth = static_cast<int32_t>(std::clamp<int64_t>(configuration_.width, 0, 16384));
    settings.frameHeight = static_cast<int32_t>(std::clamp<int64_t>(configuration_.height, 0, 16384));
    settings.sourceRect = consent_.window ? std::nullopt : configuration_.sourceRect;
    if (consent_.window) settings.endedDescription = "the captured window was closed";
    settings.logicalWidth = shown.streamWidth > 0 ? shown.streamWidth : static_cast<double>(shown.display.width);
    settings.makeOpaque = configuration_.alpha == StreamConfiguration::Alpha::Opaque;
    settings.poolSlots = static_cast<size_t>(std::clamp(configuration_.queueDepth, 1, 16));
    // Ask for more than the recording's rate: the pacing takes the newest picture at each
    // tick, and a compositor held to the exact rate would miss ticks.
    settings.maxFramerate = static_cast<int32_t>(std::clamp<int64_t>(2 * 1'000'000'000 / intervalNs_, 1, 240));
    auto capture = portal::PipeWireCapture::start(
        settings,
        [this](std::shared_ptr<const ImageBuffer> image, int64_t arrivalNs) { latest_.put(std::move(image), arrivalNs); },
        [this](PlatformError error) {
          // On PipeWire's thread: the pacing loop ends with this error.
          {
            std::lock_guard lock(endMutex_);
            endError_ = std::move(error);
          }
          const uint64_t one = 1;
          [[maybe_unused]] const auto written = ::write(endFd_.get(), &one, sizeof one);
        });
    if (auto* error = std::get_if<PlatformError>(&capture)) return *error;
    capture_ = std::move(std::get<std::unique_ptr<portal::PipeWireCapture>>(capture));
    sink_.usePool(capture_->pool());
    return std::nullopt;
  }

  // At most one sample per tick of the configured rate, as the X11 stream gives them: the
  // newest picture when one came, else the last one again when the refresh is due. A tick
  // with neither sends nothing (the Recorder passes Idle frames over unread).
  std::optional<PlatformError> run(int stopFd) override {
    const UniqueFd timer = stream::makeFrameTimer();
    if (!timer.valid()) return streamError(std::string("cannot create the frame timer: ") + errnoText(errno));
    if (!stream::armFrameTimer(timer.get(), hostTimeNanoseconds() + intervalNs_, intervalNs_))
      return streamError(std::string("cannot start the frame timer: ") + errnoText(errno));
    pollfd fds[3] = {{stopFd, POLLIN, 0}, {endFd_.get(), POLLIN, 0}, {timer.get(), POLLIN, 0}};
    const int64_t startNs = hostTimeNanoseconds();
    std::shared_ptr<const ImageBuffer> lastImage;
    int64_t lastCompleteNs = 0, lastStampNs = 0;
    for (;;) {
      if (!stream::waitForAny(fds, 3))
        return streamError(std::string("the capture thread cannot wait: ") + errnoText(errno));
      if (fds[0].revents != 0) return std::nullopt;
      if (fds[1].revents != 0) {
        std::lock_guard lock(endMutex_);
        return endError_.value_or(streamError("the screen share ended"));
      }
      uint64_t expirations = 0;
      if (!(fds[2].revents & POLLIN) || ::read(timer.get(), &expirations, sizeof expirations) <= 0) continue;
      const int64_t now = hostTimeNanoseconds();
      int64_t arrivalNs = 0;
      if (auto fresh = latest_.take(&arrivalNs)) {
        // Stamped when it arrived, never before the sample sent last.
        const int64_t stamp = std::max(arrivalNs, lastStampNs + 1);
        lastImage = fresh;
        lastCompleteNs = now;
        deliver(std::move(fresh), stamp, FrameStatus::Complete);
        lastStampNs = stamp;
      } else if (!lastImage && now - startNs >= kFirstPictureWaitNs) {
        // Nothing from the compositor yet: black until it sends its first picture.
        if (auto black = blackPicture()) {
          lastImage = black;
          lastCompleteNs = now;
          deliver(std::move(black), now, FrameStatus::Complete);
          lastStampNs = now;
        }
      } else if (lastImage && now - lastCompleteNs >= stream::kRefreshIntervalNs) {
        lastCompleteNs = now;
        deliver(lastImage, now, FrameStatus::Complete);
        lastStampNs = now;
      }
    }
  }

 private:
  // A black frame in a slot of the pool; none while every slot is in use.
  std::shared_ptr<const ImageBuffer> blackPicture() {
    const auto pool = capture_->pool();
    const auto slot = pool->acquire();
    if (!slot) return nullptr;
    auto storage = pool->lease(*slot);
    const auto width = static_cast<int32_t>(std::clamp<int64_t>(configuration_.width, 1, 16384));
    const auto height = static_cast<int32_t>(std::clamp<int64_t>(configuration_.height, 1, 16384));
    uint8_t* frame = pool->segment(*slot).data();
    auto* pixels = reinterpret_cast<uint32_t*>(frame);
    std::fill(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height), 0xFF000000u);
    return std::make_shared<const ImageBuffer>(width, height, width * 4, frame, std::move(storage));
  }

  void deliver(std::shared_ptr<const ImageBuffer> image, int64_t stampNs, FrameStatus status) {
    SampleTiming timing{frameDuration_, MediaTime::fromNanoseconds(stampNs), MediaTime::invalid()};
    sink_.push(SampleBuffer::makeVideo(std::move(image), timing, status));
  }

  stream::FrameSink& sink_;
  Consent consent_;
  const StreamConfiguration configuration_;
  int64_t intervalNs_ = 0;
  MediaTime frameDuration_;
  UniqueFd endFd_;
  std::mutex endMutex_;
  std::optional<PlatformError> endError_;  // guarded by endMutex_
  LatestFrame latest_;
  std::unique_ptr<portal::PipeWireCapture> capture_;
};

}  // namespace

std::optional<CaptureDisplay> matchGrantedDisplay(const std::vector<CaptureDisplay>& displays,
                                                  std::optional<int32_t> x, std::optional<int32_t> y,
                                                  std::optional<int32_t> width, std::optional<int32_t> height) {
  if (displays.empty()) return std::nullopt;
  auto sized = [&](const CaptureDisplay& d) {
    return width && height && d.width == *width && d.height == *height;
  };
  if (x && y) {
    for (const auto& d : displays)
      if (d.frame.x == *x && d.frame.y == *y && (sized(d) || !width)) return d;
  }
  for (const auto& d : displays)
    if (sized(d)) return d;
  return displays.front();
}

std::variant<std::vector<CaptureDisplay>, PlatformError> waylandDisplays() {
  auto listed = listWaylandOutputs();
  if (auto* error = std::get_if<PlatformError>(&listed)) return *error;
  std::vector<CaptureDisplay> displays;
  for (const auto& output : std::get<std::vector<WaylandOutput>>(listed)) {
    CaptureDisplay d;
    d.displayId = waylandDisplayId(output.name);
    d.width = output.width;
    d.height = output.height;
    d.frame = Rect{static_cast<double>(output.x), static_cast<double>(output.y), static_cast<double>(output.width),
                   static_cast<double>(output.height)};
    displays.push_back(d);
  }
  return displays;
}

PortalCaptureService::PortalCaptureService(RestoreTokenStore tokens) : tokens_(std::move(tokens)) {}

void PortalCaptureService::fetchContent(bool, bool, ContentCompletion completion) {
  std::thread([completion = std::move(completion)] {
    auto session = ScreenCastSession::connect();
    if (auto* error = std::get_if<PlatformError>(&session)) return completion(std::nullopt, *error);
    auto displays = waylandDisplays();
    if (auto* error = std::get_if<PlatformError>(&displays)) return completion(std::nullopt, *error);
    ShareableContent content;
    content.displays = std::move(std::get<std::vector<CaptureDisplay>>(displays));
    completion(std::move(content), std::nullopt);
  }).detach();
}

bool PortalCaptureService::hasScreenCaptureAccess() {
  if (!tokens_.load() && !tokens_.forKind(GrantKind::Window).load()) return false;
  return std::holds_alternative<std::unique_ptr<ScreenCastSession>>(ScreenCastSession::connect());
}

bool PortalCaptureService::requestScreenCaptureAccess() {
  portal::ScreenCastRequest request;
  auto started = startWithStoredToken(tokens_, request);
  if (auto* error = std::get_if<PlatformError>(&started)) {
    // The user said no: a token kept from before no longer stands for a grant.
    if (error->code == portal::kDenied) tokens_.clear();
    return false;
  }
  auto& granted = std::get<Started>(started);
  granted.session->close();
  // Granted for this session only (no token), or granted but not kept: not granted.
  return granted.grant.restoreToken && tokens_.load() == granted.grant.restoreToken;
}

SourceChoice PortalCaptureService::chooseSource(const SourceRequest& request, const ShareableContent& content) {
  const CaptureDisplay fallback = content.displays.empty() ? CaptureDisplay{} : content.displays.front();
  const auto cursorMode = request.showsCursor ? portal::CursorMode::Embedded : portal::CursorMode::Hidden;
  if (request.kind == SourceRequest::Kind::Window) return chooseWindow(request, fallback, cursorMode);
  auto obtained = obtainConsent(tokens_, portal::kMonitorSource, cursorMode, fallback);
  if (auto* error = std::get_if<PlatformError>(&obtained))
    return SourceChoice::failed(SourceChoice::Failure::Refused, *error);
  auto& consent = std::get<Consent>(obtained);
  const CaptureDisplay& display = consent.shown.display;
  ChosenSource source;
  source.filter = ContentFilter::displayExcluding(display, {}, {});
  source.filter.backendSource = std::make_shared<PortalSource>(consent);
  source.displayId = display.displayId;
  const double width = consent.shown.streamWidth > 0 ? consent.shown.streamWidth : static_cast<double>(display.width);
  const double height = consent.shown.streamHeight > 0 ? consent.shown.streamHeight : static_cast<double>(display.height);
  source.widthPoints = width;
  source.heightPoints = height;
  if (request.crop) {
    // The region as asked, as on X11: the file has its size, and what lies beyond the
    // monitor is black. One wholly off the monitor fails at the stream's start.
    const Rect crop = request.crop->standardized();
    source.crop = crop;
    source.widthPoints = crop.width;
    source.heightPoints = crop.height;
  }
  return SourceChoice::chosen(std::move(source));
}

SourceChoice PortalCaptureService::chooseWindow(const SourceRequest& request, const CaptureDisplay& fallback,
                                                portal::CursorMode cursorMode) {
  // A portal that shares no windows: there is no window to record.
  {
    auto connected = ScreenCastSession::connect();
    if (auto* error = std::get_if<PlatformError>(&connected))
      return SourceChoice::failed(SourceChoice::Failure::Refused, *error);
    const auto& caps = std::get<std::unique_ptr<ScreenCastSession>>(connected)->capabilities();
    if (!(caps.sourceTypes & portal::kWindowSource)) return SourceChoice::failed(SourceChoice::Failure::NoWindow);
  }
  auto obtained = obtainConsent(tokens_.forKind(GrantKind::Window), portal::kWindowSource, cursorMode, fallback);
  if (auto* error = std::get_if<PlatformError>(&obtained))
    return SourceChoice::failed(SourceChoice::Failure::Refused, *error);
  auto& consent = std::get<Consent>(obtained);
  // The window's size is known from its first picture only.
  const auto geometry = firstPictureGeometry(*consent.session, consent.stream.nodeId, kFirstPictureTimeout);
  if (!geometry) return SourceChoice::failed(SourceChoice::Failure::NoWindow);
  const stream::PixelRect whole{0, 0, geometry->width, geometry->height};
  const stream::PixelRect window =
      geometry->videoCrop && !geometry->videoCrop->empty() ? stream::intersect(*geometry->videoCrop, whole) : whole;
  if (window.empty()) return SourceChoice::failed(SourceChoice::Failure::NoWindow);
  // Pixels per point of the buffer: against the stream's logical size, else the display's.
  const CaptureDisplay& display = consent.shown.display;
  const double logicalWidth = consent.shown.streamWidth > 0 ? static_cast<double>(consent.shown.streamWidth)
                                                            : static_cast<double>(display.width);
  const double pixelsPerPoint = logicalWidth > 0 ? geometry->width / logicalWidth : 1.0;
  CaptureWindow shared;
  shared.windowId = request.windowId;
  shared.frame = Rect{0, 0, window.width / pixelsPerPoint, window.height / pixelsPerPoint};
  shared.isOnScreen = true;
  ChosenSource source;
  source.filter = ContentFilter::desktopIndependentWindow(shared);
  source.filter.backendSource = std::make_shared<PortalSource>(consent);
  source.displayId = display.displayId;
  source.widthPoints = shared.frame.width;
  source.heightPoints = shared.frame.height;
  source.windowFrame = shared.frame;
  return SourceChoice::chosen(std::move(source));
}

std::shared_ptr<CaptureStream> PortalCaptureService::createStream(const ContentFilter& filter,
                                                                  const StreamConfiguration& configuration,
                                                                  StreamDelegate& delegate) {
  const auto* chosen = dynamic_cast<const PortalSource*>(filter.backendSource.get());
  if (!chosen)
    throw PlatformException(streamError("a Wayland capture needs the portal's grant: choose the source first"));
  return stream::makeThreadedCaptureStream(
      configuration, delegate, [consent = chosen->consent(), configuration](stream::FrameSink& sink) {
        return std::make_unique<PortalFrameProducer>(sink, consent, configuration);
      });
}

}  // namespace vellmore
