#include "platform/portal/portal_capture_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/audio_capture.h"
#include "platform/clock.h"
#include "platform/portal/pipewire_capture.h"
#include "platform/portal/portal_screencast.h"
#include "platform/wayland/wayland_outputs.h"
// Header-only stream plumbing (no X11 headers): the delivery queue and callback thread.
#include "platform/x11/x11_capture_callbacks.h"
#include "platform/x11/x11_capture_delivery.h"

namespace vellmore {
namespace {

using portal::ScreenCastSession;

constexpr const char* kErrorDomain = "PortalCaptureStream";
// A Complete frame at least this often, also when the compositor sends nothing (it sends
// only when something changed), so a still screen keeps the recording's length.
constexpr int64_t kRefreshIntervalNs = 100'000'000;
constexpr size_t kDeliveryCapacity = 2;
// Audio chunks are small; see the X11 stream for the sizing.
constexpr size_t kAudioDeliveryCapacity = 200;

PlatformError streamError(std::string text, int64_t code = 1) { return PlatformError{kErrorDomain, code, std::move(text)}; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int64_t intervalNanoseconds(const MediaTime& interval) {
  const int64_t ns = interval.isValid() ? interval.nanoseconds() : 0;
  return ns > 0 ? ns : 1'000'000'000 / 60;
}

portal::CursorMode cursorModeFor(const StreamConfiguration& configuration) {
  return configuration.showsCursor ? portal::CursorMode::Embedded : portal::CursorMode::Hidden;
}

// The portal's consent on a new session: the granted stream, the token kept.
struct Consent {
  std::shared_ptr<ScreenCastSession> session;
  portal::GrantedStream stream;
  GrantedDisplay shown;
};
// What chooseSource started, handed to createStream inside the filter.
class PortalSource final : public BackendSource {
 public:
  explicit PortalSource(Consent consent) : consent_(std::move(consent)) {}
  const Consent& consent() const { return consent_; }

 private:
  const Consent consent_;
};

std::variant<Consent, PlatformError> obtainConsent(const RestoreTokenStore& tokens, portal::CursorMode cursorMode,
                                                   const CaptureDisplay& fallback) {
  auto connected = ScreenCastSession::connect();
  if (auto* error = std::get_if<PlatformError>(&connected)) return *error;
  std::shared_ptr<ScreenCastSession> session = std::move(std::get<std::unique_ptr<ScreenCastSession>>(connected));
  portal::ScreenCastRequest request;
  request.sourceTypes = portal::kMonitorSource;
  request.cursorMode = cursorMode;
  request.restoreToken = tokens.load();
  auto started = session->start(request);
  if (auto* error = std::get_if<PlatformError>(&started)) return *error;
  const auto& grant = std::get<portal::ScreenCastGrant>(started);
  // The newest token replaces the stored one; failing to keep it costs a dialog next time,
  // not this recording.
  if (grant.restoreToken) (void)tokens.save(*grant.restoreToken);
  Consent consent{session, grant.streams.front(), {}};
  consent.shown.streamWidth = consent.stream.width.value_or(0);
  consent.shown.streamHeight = consent.stream.height.value_or(0);
  consent.shown.display = fallback;
  if (auto displays = waylandDisplays(); std::holds_alternative<std::vector<CaptureDisplay>>(displays)) {
    if (auto match = matchGrantedDisplay(std::get<std::vector<CaptureDisplay>>(displays), consent.stream.x,
                                         consent.stream.y, consent.stream.width, consent.stream.height))
      consent.shown.display = *match;
  }
  return consent;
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

class PortalCaptureStream final : public CaptureStream, public std::enable_shared_from_this<PortalCaptureStream> {
 public:
  PortalCaptureStream(ContentFilter filter, StreamConfiguration configuration, StreamDelegate& delegate,
                      RestoreTokenStore tokens, std::function<void(const GrantedDisplay&)> granted)
      : filter_(std::move(filter)),
        configuration_(std::move(configuration)),
        delegate_(delegate),
        tokens_(std::move(tokens)),
        granted_(std::move(granted)) {
    intervalNs_ = intervalNanoseconds(configuration_.minimumFrameInterval);
    frameDuration_ = configuration_.minimumFrameInterval.isValid() ? configuration_.minimumFrameInterval
                                                                   : MediaTime::fromNanoseconds(intervalNs_);
  }
  ~PortalCaptureStream() override { stopThreads(); }

  std::optional<PlatformError> addStreamOutput(StreamOutput& output, StreamOutputType type) override {
    std::lock_guard lock(mutex_);
    if (state_ != State::Idle) return streamError("outputs must be added before capture starts");
    switch (type) {
      case StreamOutputType::Screen:
        screenOutput_ = &output;
        return std::nullopt;
      case StreamOutputType::Audio:
        audioOutput_ = &output;
        return std::nullopt;
    }
    return streamError("unknown output type");
  }

  void startCapture(CaptureCompletion completion) override {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::Idle) {
        callbacks_.post([completion = std::move(completion)] { completion(streamError("the stream was already started")); });
        return;
      }
      state_ = State::Starting;
    }
    // The portal may show its dialog: the start runs on a thread of its own, for as long
    // as the user takes. The thread keeps the stream alive until it is done.
    std::thread([self = shared_from_this(), completion = std::move(completion)]() mutable {
      self->startMain(std::move(completion));
    }).detach();
  }

  void stopCapture(CaptureCompletion completion) override {
    stopThreads();
    if (callbacks_.isCurrentThread())
      completion(std::nullopt);
    else
      callbacks_.post([completion = std::move(completion)] { completion(std::nullopt); });
  }

 private:
  enum class State { Idle, Starting, Running, Stopped };

  // On the start thread.
  void startMain(CaptureCompletion completion) {
    auto failed = [&](PlatformError error) {
      {
        std::lock_guard lock(mutex_);
        if (state_ == State::Starting) state_ = State::Stopped;
      }
      callbacks_.post([completion = std::move(completion), error = std::move(error)] { completion(error); });
    };
    Consent consent;
    if (auto* chosen = dynamic_cast<const PortalSource*>(filter_.backendSource.get())) {
      consent = chosen->consent();
    } else {
      auto obtained = obtainConsent(tokens_, cursorModeFor(configuration_), filter_.display);
      if (auto* error = std::get_if<PlatformError>(&obtained)) return failed(*error);
      consent = std::move(std::get<Consent>(obtained));
    }
    const std::shared_ptr<ScreenCastSession> session = consent.session;
    const portal::GrantedStream& stream = consent.stream;
    const GrantedDisplay& shown = consent.shown;
    auto remote = session->openPipeWireRemote();
    if (auto* error = std::get_if<PlatformError>(&remote)) {
      session->close();
      return failed(*error);
    }
    FileDescriptor remoteFd(std::get<int>(remote));

    portal::PipeWireCaptureSettings settings;
    settings.fd = remoteFd.get();
    settings.nodeId = stream.nodeId;
    settings.frameWidth = static_cast<int32_t>(std::clamp<int64_t>(configuration_.width, 0, 16384));
    settings.frameHeight = static_cast<int32_t>(std::clamp<int64_t>(configuration_.height, 0, 16384));
    settings.sourceRect = configuration_.sourceRect;
    settings.logicalWidth = shown.streamWidth > 0 ? shown.streamWidth : static_cast<double>(shown.display.width);
    // Frames held downstream, one waiting for the pacing thread, one being filled.
    settings.poolSlots = static_cast<size_t>(std::clamp(configuration_.queueDepth, 1, 16)) + 2;
    // Ask for more than the recording's rate: the pacing thread takes the newest picture
    // at each tick, and a compositor that keeps to the exact rate would miss ticks.
    settings.maxFramerate = static_cast<int32_t>(std::clamp<int64_t>(2 * 1'000'000'000 / intervalNs_, 1, 240));

    std::lock_guard stopLock(stopMutex_);
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::Starting) {  // stopped while the portal was asking
        session->close();
        return;
      }
    }
    auto capture = portal::PipeWireCapture::start(
        settings, [this](std::shared_ptr<const ImageBuffer> image, int64_t arrivalNs) { latest_.put(std::move(image), arrivalNs); },
        [this](PlatformError error) {
          // On PipeWire's thread: hand the ending to the callback thread, which may stop
          // (and so destroy) the capture.
          callbacks_.post([this, error = std::move(error)] { endedByItself(error); });
        });
    if (auto* error = std::get_if<PlatformError>(&capture)) {
      session->close();
      return failed(*error);
    }
    stopFd_ = std::make_unique<FileDescriptor>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    screenQueue_ = std::make_unique<x11capture::DeliveryQueue>(kDeliveryCapacity, [this](const SampleBufferRef& sample) {
      if (screenOutput_) screenOutput_->didOutputSampleBuffer(*this, sample, StreamOutputType::Screen);
    });
    {
      std::lock_guard lock(mutex_);
      session_ = session;
      capture_ = std::move(std::get<std::unique_ptr<portal::PipeWireCapture>>(capture));
      state_ = State::Running;
    }
    startAudio();
    pacingThread_ = std::thread([this] { pace(); });
    if (granted_) granted_(shown);
    callbacks_.post([completion = std::move(completion)] { completion(std::nullopt); });
  }

  // On the pacing thread: one sample per tick of the configured rate, as the X11 stream
  // gives them: the newest picture when one came, else the last one again when the
  // refresh is due, else an Idle frame.
  void pace() {
    FileDescriptor timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (timer.get() < 0) return;
    const int64_t first = hostTimeNanoseconds() + intervalNs_;
    itimerspec schedule{};
    schedule.it_value = {static_cast<time_t>(first / 1'000'000'000), static_cast<long>(first % 1'000'000'000)};
    schedule.it_interval = {static_cast<time_t>(intervalNs_ / 1'000'000'000), static_cast<long>(intervalNs_ % 1'000'000'000)};
    if (timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &schedule, nullptr) != 0) return;
    pollfd fds[2] = {{stopFd_->get(), POLLIN, 0}, {timer.get(), POLLIN, 0}};
    std::shared_ptr<const ImageBuffer> lastImage;
    int64_t lastCompleteNs = 0, lastStampNs = 0;
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      uint64_t expirations = 0;
      if (!(fds[1].revents & POLLIN) || ::read(timer.get(), &expirations, sizeof expirations) <= 0) continue;
      const int64_t now = hostTimeNanoseconds();
      int64_t arrivalNs = 0;
      auto fresh = latest_.take(&arrivalNs);
      if (fresh) {
        // Stamped when it arrived, never before the sample sent last.
        const int64_t stamp = std::max(arrivalNs, lastStampNs + 1);
        lastImage = fresh;
        lastCompleteNs = now;
        deliver(std::move(fresh), stamp, FrameStatus::Complete);
        lastStampNs = stamp;
      } else if (lastImage && now - lastCompleteNs >= kRefreshIntervalNs) {
        lastCompleteNs = now;
        deliver(lastImage, now, FrameStatus::Complete);
        lastStampNs = now;
      } else {
        deliver(nullptr, now, FrameStatus::Idle);
        lastStampNs = std::max(lastStampNs, now);
      }
    }
  }

  void deliver(std::shared_ptr<const ImageBuffer> image, int64_t stampNs, FrameStatus status) {
    SampleTiming timing{frameDuration_, MediaTime::fromNanoseconds(stampNs), MediaTime::invalid()};
    screenQueue_->push(SampleBuffer::makeVideo(std::move(image), timing, status));
  }

  // On the start thread, once the screen works.
  void startAudio() {
    if (!configuration_.capturesAudio || audioOutput_ == nullptr) return;
    audioQueue_ = std::make_unique<x11capture::DeliveryQueue>(kAudioDeliveryCapacity, [this](const SampleBufferRef& sample) {
      audioOutput_->didOutputSampleBuffer(*this, sample, StreamOutputType::Audio);
    });
    audio_ = makeSystemAudioCapture();
    // No sound server: the recording goes on without sound, as on X11.
    if (audio_ && audio_->start([queue = audioQueue_.get()](const SampleBufferRef& s) { queue->push(s); }))
      audio_.reset();
  }

  // On the callback thread.
  void endedByItself(const PlatformError& error) {
    {
      std::lock_guard lock(mutex_);
      if (stopRequested_ || reportedStop_ || state_ != State::Running) return;
      reportedStop_ = true;
    }
    stopThreads();
    delegate_.didStopWithError(*this, error);
  }

  // Any thread but the pacing, delivery and PipeWire threads. After it returns no output
  // call runs or starts. Idempotent. A start still waiting for the portal ends by itself
  // when the portal answers.
  void stopThreads() {
    std::lock_guard stopLock(stopMutex_);
    std::unique_ptr<portal::PipeWireCapture> capture;
    std::shared_ptr<ScreenCastSession> session;
    {
      std::lock_guard lock(mutex_);
      stopRequested_ = true;
      const bool running = state_ == State::Running;
      state_ = State::Stopped;
      if (!running) return;
      capture = std::move(capture_);
      session = std::move(session_);
    }
    const uint64_t one = 1;
    if (::write(stopFd_->get(), &one, sizeof one) < 0) {
      // An eventfd write only fails on overflow, which one write cannot reach.
    }
    if (pacingThread_.joinable()) pacingThread_.join();
    capture.reset();  // PipeWire's thread ends: no more pictures
    if (audio_) audio_->stop();
    if (audioQueue_) audioQueue_->stop();
    screenQueue_->stop();
    if (session) session->close();
  }

  const ContentFilter filter_;
  const StreamConfiguration configuration_;
  StreamDelegate& delegate_;
  const RestoreTokenStore tokens_;
  const std::function<void(const GrantedDisplay&)> granted_;
  int64_t intervalNs_ = 0;
  MediaTime frameDuration_;
  StreamOutput* screenOutput_ = nullptr;  // set before start, read by the delivery threads
  StreamOutput* audioOutput_ = nullptr;

  std::mutex stopMutex_;  // serialises the end of the start with stop; taken before mutex_
  std::mutex mutex_;
  State state_ = State::Idle;   // guarded by mutex_
  bool stopRequested_ = false;  // guarded by mutex_
  bool reportedStop_ = false;   // guarded by mutex_
  std::shared_ptr<ScreenCastSession> session_;             // guarded by mutex_
  std::unique_ptr<portal::PipeWireCapture> capture_;       // guarded by mutex_

  LatestFrame latest_;
  // Made by the start thread before state_ becomes Running; used by the threads until
  // stopThreads joins or stops them.
  std::unique_ptr<FileDescriptor> stopFd_;
  std::unique_ptr<x11capture::DeliveryQueue> screenQueue_;
  std::unique_ptr<x11capture::DeliveryQueue> audioQueue_;
  std::unique_ptr<SystemAudioCapture> audio_;
  std::thread pacingThread_;
  x11capture::CallbackThread callbacks_;  // last: destroyed first, so no callback outlives the rest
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

std::shared_ptr<CaptureStream> makePortalCaptureStream(const ContentFilter& filter,
                                                       const StreamConfiguration& configuration,
                                                       StreamDelegate& delegate, RestoreTokenStore tokens,
                                                       std::function<void(const GrantedDisplay&)> granted) {
  return std::make_shared<PortalCaptureStream>(filter, configuration, delegate, std::move(tokens), std::move(granted));
}

PortalCaptureService::PortalCaptureService(RestoreTokenStore tokens) : tokens_(std::move(tokens)) {}

void PortalCaptureService::getShareableContent(bool, bool, ContentCompletion completion) {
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

bool PortalCaptureService::preflightScreenCaptureAccess() {
  if (!tokens_.load()) return false;
  return std::holds_alternative<std::unique_ptr<ScreenCastSession>>(ScreenCastSession::connect());
}

bool PortalCaptureService::requestScreenCaptureAccess() {
  auto connected = ScreenCastSession::connect();
  if (!std::holds_alternative<std::unique_ptr<ScreenCastSession>>(connected)) return false;
  auto& session = *std::get<std::unique_ptr<ScreenCastSession>>(connected);
  portal::ScreenCastRequest request;
  request.restoreToken = tokens_.load();
  auto started = session.start(request);
  if (auto* error = std::get_if<PlatformError>(&started)) {
    // The user said no: a token kept from before no longer stands for a grant.
    if (error->code == portal::kDenied) tokens_.clear();
    return false;
  }
  const auto& grant = std::get<portal::ScreenCastGrant>(started);
  session.close();
  if (!grant.restoreToken) return false;  // granted for this session only: nothing to keep
  return !tokens_.save(*grant.restoreToken);
}

SourceChoice PortalCaptureService::chooseSource(const SourceRequest& request, const ShareableContent& content) {
  if (request.kind == SourceRequest::Kind::Window) return SourceChoice::failed(SourceChoice::Failure::NoWindow);
  const CaptureDisplay fallback = content.displays.empty() ? CaptureDisplay{} : content.displays.front();
  auto obtained = obtainConsent(
      tokens_, request.showsCursor ? portal::CursorMode::Embedded : portal::CursorMode::Hidden, fallback);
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
    // The region as on X11: the part of it on the granted monitor.
    const auto inside = Rect::intersection(request.crop->standardized(), Rect{0, 0, width, height});
    if (!inside || inside->width < 1 || inside->height < 1)
      return SourceChoice::failed(SourceChoice::Failure::NoDisplay);
    source.crop = *inside;
    source.widthPoints = inside->width;
    source.heightPoints = inside->height;
  }
  return SourceChoice::chosen(std::move(source));
}

std::shared_ptr<CaptureStream> PortalCaptureService::createStream(const ContentFilter& filter,
                                                                  const StreamConfiguration& configuration,
                                                                  StreamDelegate& delegate) {
  return makePortalCaptureStream(filter, configuration, delegate, tokens_);
}

}  // namespace vellmore
