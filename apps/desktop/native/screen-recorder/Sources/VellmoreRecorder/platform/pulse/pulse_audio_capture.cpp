// PulseAudio capture of the default sink's monitor. libpulse runs its own event thread (a
// threaded mainloop); every callback below runs there with the mainloop lock held, and
// the sample handler is called from those callbacks.
//
// Following what the user hears: the stream records the default sink's monitor by name,
// with PA_STREAM_DONT_MOVE, so the server never moves it (a server moves a stream whose
// device goes to the default source: the microphone). A subscription to server and sink
// events re-reads the default sink and moves to its monitor by opening a new stream; a
// stream that ends (its sink went) or a lost server connection is retried on a timer of
// the mainloop. Meanwhile the idle timer keeps the timeline going with silence.
#include "platform/pulse/pulse_audio_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/diagnostic_log.h"
#include "platform/pulse/capture_timeline.h"

namespace vellmore {
namespace {

constexpr int32_t kSampleRate = 48000;
constexpr int32_t kChannels = 2;
constexpr size_t kBytesPerFrame = sizeof(float) * kChannels;
constexpr int64_t kNsPerMs = 1'000'000;
// Silence is delivered in buffers of at most this many frames (100 ms).
constexpr int64_t kMaxSilenceFrames = kSampleRate / 10;
constexpr const char* kErrorDomain = "pulseaudio";

struct ThreadedMainloopDeleter {
  void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};
struct ContextDeleter {
  void operator()(pa_context* context) const {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct StreamDeleter {
  void operator()(pa_stream* stream) const {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
struct TimeEventDeleter {
  const pa_mainloop_api* api = nullptr;
  void operator()(pa_time_event* event) const { api->time_free(event); }
};
using ThreadedMainloopPtr = std::unique_ptr<pa_threaded_mainloop, ThreadedMainloopDeleter>;
using ContextPtr = std::unique_ptr<pa_context, ContextDeleter>;
using StreamPtr = std::unique_ptr<pa_stream, StreamDeleter>;
using TimeEventPtr = std::unique_ptr<pa_time_event, TimeEventDeleter>;

// Holds the mainloop lock for a scope (any thread but the mainloop's own).
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(loop_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

pa_usec_t toUsec(std::chrono::milliseconds ms) { return static_cast<pa_usec_t>(ms.count()) * PA_USEC_PER_MSEC; }

// A mainloop deadline `usec` from now. The mainloop turns a wall-clock time into its
// monotonic one when the timer is set, so a later clock change does not move it.
timeval deadlineIn(pa_usec_t usec) {
  timeval tv{};
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, usec);
  return tv;
}

void dropOperation(pa_operation* operation) {
  if (operation) pa_operation_unref(operation);
}

class PulseAudioCapture final : public SystemAudioCapture {
 public:
  explicit PulseAudioCapture(PulseCaptureSettings settings)
      : settings_(std::move(settings)),
        timeline_(makeTimeline(0)) {}

  ~PulseAudioCapture() override { stop(); }

  // Caller's thread. Blocks until the server is reached and the default sink's monitor
  // records (or there is no sink to follow), or fails (bounded by connectTimeout).
  std::optional<PlatformError> start(SampleHandler handler) override {
    std::lock_guard control(controlMutex_);
    if (phase_ != Phase::Idle) return PlatformError{kErrorDomain, PA_ERR_BADSTATE, "audio capture was already started"};
    phase_ = Phase::Started;
    handler_ = std::move(handler);
    auto error = open();
    if (error) shutDown();
    return error;
  }

  // Caller's thread. After it returns the handler is never called again.
  void stop() override {
    std::lock_guard control(controlMutex_);
    if (phase_ != Phase::Started) {
      phase_ = Phase::Stopped;
      return;
    }
    phase_ = Phase::Stopped;
    shutDown();
  }

 private:
  enum class Phase { Idle, Started, Stopped };
  // How far the start has come, for the thread waiting in open().
  enum class Opening { Waiting, Done, ServerFailed, StreamFailed };

  std::optional<PlatformError> open() {
    mainloop_.reset(pa_threaded_mainloop_new());
    if (!mainloop_) return PlatformError{kErrorDomain, PA_ERR_INTERNAL, "the sound client could not be set up"};
    api_ = pa_threaded_mainloop_get_api(mainloop_.get());
    if (pa_threaded_mainloop_start(mainloop_.get()) < 0)
      return PlatformError{kErrorDomain, PA_ERR_INTERNAL, "the sound client could not be started"};

    MainloopLock lock(mainloop_.get());
    timeline_ = makeTimeline(hostTimeNanoseconds());
    lastDataNs_ = hostTimeNanoseconds();
    const timeval connectBy = deadlineIn(toUsec(settings_.connectTimeout));
    connectDeadline_ = TimeEventPtr(api_->time_new(api_, &connectBy, &PulseAudioCapture::onConnectTimeout, this),
                                    TimeEventDeleter{api_});
    retryTimer_ = TimeEventPtr(api_->time_new(api_, nullptr, &PulseAudioCapture::onRetry, this),
                               TimeEventDeleter{api_});
    connectContext();
    while (opening_ == Opening::Waiting && !timedOut_) pa_threaded_mainloop_wait(mainloop_.get());
    connectDeadline_.reset();
    switch (opening_) {
      case Opening::ServerFailed:
        return serverError(openingError_);
      case Opening::StreamFailed:
        return streamError(openingError_);
      case Opening::Waiting:
        if (settings_.waitForServer) break;  // a server that does not answer yet: silence meanwhile
        return context_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY ? streamError(PA_ERR_TIMEOUT)
                                                                                   : serverError(PA_ERR_TIMEOUT);
      case Opening::Done:
        break;
    }
    opening_ = Opening::Done;
    delivering_ = true;
    const timeval firstCheck = deadlineIn(idleCheckUsec());
    idleTimer_ = TimeEventPtr(api_->time_new(api_, &firstCheck, &PulseAudioCapture::onIdleCheck, this),
                              TimeEventDeleter{api_});
    return std::nullopt;
  }

  // Ends the event thread and releases everything; no callback runs afterwards.
  void shutDown() {
    if (!mainloop_) return;
    {
      MainloopLock lock(mainloop_.get());
      if (delivering_) releaseHeld(hostTimeNanoseconds());
      delivering_ = false;
      idleTimer_.reset();
      retryTimer_.reset();
      connectDeadline_.reset();
      stream_.reset();
      context_.reset();
    }
    pa_threaded_mainloop_stop(mainloop_.get());
    mainloop_.reset();
    handler_ = nullptr;
  }

  PlatformError serverError(int code) const {
    return PlatformError{kErrorDomain, code,
                         std::string("the sound server could not be reached (") + pa_strerror(code) + ")"};
  }
  PlatformError streamError(int code) const {
    return PlatformError{kErrorDomain, code,
                         std::string("the system audio could not be recorded (") + pa_strerror(code) + ")"};
  }

  CaptureTimeline makeTimeline(int64_t startNs) const {
    return CaptureTimeline(kSampleRate, startNs, settings_.driftThreshold.count() * kNsPerMs,
                           settings_.lateConfirm.count() * kNsPerMs);
  }

  pa_usec_t idleCheckUsec() const { return toUsec(settings_.idleGap) / 2; }

  // --- mainloop thread (or open() before the first wait), lock held ---

  void settleOpening(Opening outcome, int error = PA_OK) {
    if (opening_ != Opening::Waiting) return;
    opening_ = outcome;
    openingError_ = error;
    pa_threaded_mainloop_signal(mainloop_.get(), 0);
  }

  void scheduleRetry() {
    const timeval at = deadlineIn(toUsec(settings_.retryInterval));
    api_->time_restart(retryTimer_.get(), &at);
  }

  // A new connection to the server (the one the settings name, else the client default).
  void connectContext() {
    stream_.reset();
    streamSource_.clear();
    context_.reset(pa_context_new(api_, "vellmore-recorder"));
    if (!context_) {
      serverUnavailable(PA_ERR_INTERNAL);
      return;
    }
    pa_context_set_state_callback(context_.get(), &PulseAudioCapture::onContextState, this);
    pa_context_set_subscribe_callback(context_.get(), &PulseAudioCapture::onServerEvent, this);
    if (pa_context_connect(context_.get(), settings_.server ? settings_.server->c_str() : nullptr,
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      serverUnavailable(pa_context_errno(context_.get()));
    }
  }

  // The server is gone or did not answer: silence until a retry reaches it. At start this
  // fails the start, unless the settings say to wait for a server.
  void serverUnavailable(int error) {
    if (serverAnswered_ || (opening_ == Opening::Waiting && settings_.waitForServer))
      logLine("audio", serverAnswered_ ? "sound server lost (" : "no sound server (", pa_strerror(error),
              "): silence until it answers");
    serverAnswered_ = false;
    settleOpening(settings_.waitForServer ? Opening::Done : Opening::ServerFailed, error);
    breakStretch();
    scheduleRetry();
  }

  bool contextReady() const { return context_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY; }

  static void onContextState(pa_context* context, void* self) {
    auto* capture = static_cast<PulseAudioCapture*>(self);
    if (context != capture->context_.get()) return;
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
      logLine("audio", "sound server reached: ", pa_context_get_server(context));
      capture->serverAnswered_ = true;
      dropOperation(pa_context_subscribe(
          context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
          nullptr, nullptr));
      capture->followDefaultSink();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      // The server went (or never answered). The connection is replaced on the retry
      // timer, not inside its own callback.
      capture->serverUnavailable(pa_context_errno(context));
    }
  }

  static void onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self) {
    auto* capture = static_cast<PulseAudioCapture*>(self);
    api->time_restart(event, nullptr);
    if (capture->contextReady())
      capture->followDefaultSink();
    else if (!capture->context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(capture->context_.get())))
      capture->connectContext();
  }

  static void onServerEvent(pa_context* context, pa_subscription_event_type_t, uint32_t, void* self) {
    auto* capture = static_cast<PulseAudioCapture*>(self);
    if (context == capture->context_.get()) capture->followDefaultSink();
  }

  // Asks which sink is the default; the answers arrive in order, so the last one wins.
  void followDefaultSink() {
    if (!contextReady()) return;
    dropOperation(pa_context_get_server_info(context_.get(), &PulseAudioCapture::onServerInfo, this));
  }

  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self) {
    auto* capture = static_cast<PulseAudioCapture*>(self);
    if (context != capture->context_.get() || !info) return;  // no answer: the connection is failing
    if (!info->default_sink_name || !*info->default_sink_name) {
      capture->recordMonitor({});
      return;
    }
    dropOperation(
        pa_context_get_sink_info_by_name(context, info->default_sink_name, &PulseAudioCapture::onSinkInfo, self));
  }

  static void onSinkInfo(pa_context* context, const pa_sink_info* info, int last, void* self) {
    auto* capture = static_cast<PulseAudioCapture*>(self);
    if (context != capture->context_.get()) return;
    if (info) {
      capture->recordMonitor(info->monitor_source_name ? info->monitor_source_name : "");
    } else if (last < 0) {
      // The default names a sink that is not there (gone meanwhile, or a placeholder):
      // nothing to follow until the next event.
      capture->recordMonitor({});
    }
  }

  // Records `monitor` (a sink's monitor source; empty: none, silence). Keeps a working
  // stream that records it already.
  void recordMonitor(const std::string& monitor) {
    if (stream_ && !streamSource_.empty() && monitor == streamSource_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) return;
    if (stream_) {
      stream_.reset();
      breakStretch();
    }
    streamSource_ = monitor;
    carry_.clear();
    if (monitor.empty()) {
      logLine("audio", "no output to record: silence");
      settleOpening(Opening::Done);
      return;
    }
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
    stream_.reset(pa_stream_new(context_.get(), "system audio", &sampleFormat, nullptr));
    if (!stream_) {
      settleOpening(Opening::StreamFailed, pa_context_errno(context_.get()));
      scheduleRetry();
      return;
    }
    pa_stream_set_state_callback(stream_.get(), &PulseAudioCapture::onStreamState, this);
    pa_stream_set_read_callback(stream_.get(), &PulseAudioCapture::onReadable, this);
    pa_stream_set_moved_callback(stream_.get(), &PulseAudioCapture::onStreamMoved, this);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(toUsec(settings_.fragment), &sampleFormat));
    // Adjusted latency: fragments of the requested size, not the server's default ~2 s.
    // Don't move: when the sink goes the stream ends, rather than being moved to whatever
    // the server picks, which for a recording is the default source.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    logLine("audio", "recording ", monitor);
    if (pa_stream_connect_record(stream_.get(), monitor.c_str(), &attributes, flags) < 0) {
      settleOpening(Opening::StreamFailed, pa_context_errno(context_.get()));
      stream_.reset();
      scheduleRetry();
    }
  }

  static void onStreamState(pa_stream* stream, void* self) {
    auto* capture = static_cast<PulseAudioCapture*>(self);
    if (stream != capture->stream_.get()) return;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
      capture->settleOpening(Opening::Done);
    } else if (!PA_STREAM_IS_GOOD(state) && capture->contextReady()) {
      // Its sink went, or the server refused it: look again after a while (a sink event
      // usually comes first and moves on at once). A lost server is the context's affair.
      logLine("audio", "the recording of ", capture->streamSource_, " ended (",
              pa_strerror(pa_context_errno(capture->context_.get())), ")");
      capture->breakStretch();
      capture->scheduleRetry();
    }
  }

  // Moved by the server despite DONT_MOVE (or to a device of the same name): only a sink's
  // monitor is recorded, so look the default up again.
  static void onStreamMoved(pa_stream* stream, void* self) {
    auto* capture = static_cast<PulseAudioCapture*>(self);
    if (stream != capture->stream_.get()) return;
    const char* device = pa_stream_get_device_name(stream);
    if (!device || capture->streamSource_ != device) {
      // Not released inside its own callback: it reads no more, and the answer to the
      // look-up replaces it.
      logLine("audio", "moved by the server to ", device ? device : "(none)", ": not recorded");
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      capture->streamSource_.clear();
      capture->breakStretch();
      capture->followDefaultSink();
    }
  }

  static void onConnectTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* capture = static_cast<PulseAudioCapture*>(self);
    capture->timedOut_ = true;
    pa_threaded_mainloop_signal(capture->mainloop_.get(), 0);
  }

  static void onReadable(pa_stream* stream, size_t, void* self) {
    auto* capture = static_cast<PulseAudioCapture*>(self);
    if (stream != capture->stream_.get()) return;
    while (capture->delivering_) {
      // Stamped by arrival: the server sends a fragment as soon as it is complete, so the
      // first unread sample was captured the queued duration before now. The server's
      // latency figures are not used: for a monitor of an idle sink they stay stale for
      // seconds (hundreds of ms off, decaying), while arrival is accurate to a few ms.
      const int64_t now = hostTimeNanoseconds();
      const size_t queued = pa_stream_readable_size(stream);
      if (queued == static_cast<size_t>(-1) || queued == 0) return;
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      const auto queuedFrames = static_cast<int64_t>(std::max(queued, bytes) / kBytesPerFrame);
      const int64_t firstSampleNs = now - queuedFrames * 1'000'000'000 / kSampleRate;
      capture->takeChunk(firstSampleNs, static_cast<const uint8_t*>(data), bytes, now);
      pa_stream_drop(stream);
      capture->lastDataNs_ = now;
    }
  }

  // `data` null: a hole in the stream, recorded as silence. `arrivalNs`: when it was read.
  void takeChunk(int64_t firstSampleNs, const uint8_t* data, size_t bytes, int64_t arrivalNs) {
    // A chunk ending inside a frame keeps the partial frame for the next one.
    const size_t carried = carry_.size();
    std::vector<uint8_t> joined;
    if (carried > 0 && data) {
      joined.reserve(carried + bytes);
      joined.insert(joined.end(), carry_.begin(), carry_.end());
      joined.insert(joined.end(), data, data + bytes);
      data = joined.data();
      bytes = joined.size();  // the carried part is less than a frame early: not worth a stamp change
    }
    carry_.clear();
    const auto frames = static_cast<int64_t>(bytes / kBytesPerFrame);
    if (data) carry_.assign(data + static_cast<size_t>(frames) * kBytesPerFrame, data + bytes);
    if (frames == 0) return;

    if (held_ || timeline_.startsAStretch()) {
      hold(firstSampleNs, data, frames, arrivalNs);
      releaseHeldIfDue(arrivalNs);
      return;
    }
    const CaptureTimeline::Placement placement = timeline_.place(firstSampleNs, frames, arrivalNs);
    const int64_t kept = frames - placement.skipFrames;
    if (kept <= 0) return;
    auto audio = makeAudio(kept);
    if (data)
      std::memcpy(audio->interleaved.data(), data + static_cast<size_t>(placement.skipFrames) * kBytesPerFrame,
                  static_cast<size_t>(kept) * kBytesPerFrame);
    deliver(std::move(audio), placement.startNs);
  }

  static std::shared_ptr<AudioData> makeAudio(int64_t frames) {
    auto audio = std::make_shared<AudioData>();
    audio->sampleRate = kSampleRate;
    audio->channels = kChannels;
    audio->interleaved.resize(static_cast<size_t>(frames) * kChannels, 0.0f);
    return audio;
  }

  // Adds a chunk to the held start of a stretch; `data` null is silence.
  void hold(int64_t firstSampleNs, const uint8_t* data, int64_t frames, int64_t arrivalNs) {
    if (!held_) {
      held_ = makeAudio(0);
      heldSinceNs_ = arrivalNs;
      heldStartNs_ = firstSampleNs;
    }
    const int64_t heldFrames = held_->frameCount();
    heldStartNs_ = std::min(heldStartNs_, firstSampleNs - heldFrames * 1'000'000'000 / kSampleRate);
    auto& samples = held_->interleaved;
    samples.resize(static_cast<size_t>(heldFrames + frames) * kChannels, 0.0f);
    if (data)
      std::memcpy(samples.data() + static_cast<size_t>(heldFrames) * kChannels, data,
                  static_cast<size_t>(frames) * kBytesPerFrame);
  }

  void releaseHeldIfDue(int64_t nowNs) {
    if (held_ && nowNs - heldSinceNs_ >= settings_.resumeHold.count() * kNsPerMs) releaseHeld(nowNs);
  }

  void releaseHeld(int64_t nowNs) {
    if (!held_) return;
    std::shared_ptr<AudioData> audio = std::move(held_);
    held_.reset();
    const CaptureTimeline::Placement placement = timeline_.place(heldStartNs_, audio->frameCount(), nowNs);
    if (placement.skipFrames >= audio->frameCount()) return;
    auto& samples = audio->interleaved;
    samples.erase(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(placement.skipFrames * kChannels));
    deliver(std::move(audio), placement.startNs);
  }

  static void onIdleCheck(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self) {
    auto* capture = static_cast<PulseAudioCapture*>(self);
    if (!capture->delivering_) return;
    capture->releaseHeldIfDue(hostTimeNanoseconds());
    capture->fillIdleGap();
    const timeval next = deadlineIn(capture->idleCheckUsec());
    capture->api_->time_restart(event, &next);
  }

  // A monitor of a suspended or idle sink delivers nothing; the file still needs time to
  // pass, so silence follows the clock, kept idleGap behind now so that real data that
  // resumes lands after it.
  void fillIdleGap() {
    if (held_) return;  // data is flowing
    const int64_t now = hostTimeNanoseconds();
    const int64_t gapNs = settings_.idleGap.count() * kNsPerMs;
    if (now - lastDataNs_ <= gapNs) return;
    deliverSilence(timeline_.fillSilenceUntil(now - gapNs));
  }

  // The source changed or went (another sink, a lost server): what was held is placed,
  // and silence reaches now, so that the next data starts a stretch of its own where it
  // is measured instead of being joined to the old one's end.
  void breakStretch() {
    if (!delivering_) return;
    const int64_t now = hostTimeNanoseconds();
    releaseHeld(now);
    carry_.clear();
    deliverSilence(timeline_.fillSilenceUntil(now));
  }

  void deliverSilence(const CaptureTimeline::Span& span) {
    int64_t startNs = span.startNs;
    for (int64_t remaining = span.frames; remaining > 0 && delivering_;) {
      const int64_t frames = std::min(remaining, kMaxSilenceFrames);
      deliver(makeAudio(frames), startNs);
      startNs += frames * 1'000'000'000 / kSampleRate;
      remaining -= frames;
    }
  }

  void deliver(std::shared_ptr<AudioData> audio, int64_t startNs) {
    const int64_t frames = audio->frameCount();
    const SampleTiming timing{MediaTime::make(frames, kSampleRate), MediaTime::fromNanoseconds(startNs),
                              MediaTime::invalid()};
    const SampleBufferRef sample = SampleBuffer::makeAudio(std::move(audio), timing);
    try {
      handler_(sample);
    } catch (...) {
      // Nothing may unwind through libpulse's C frames; the sample is lost.
    }
  }

  const PulseCaptureSettings settings_;
  std::mutex controlMutex_;  // serialises start and stop
  Phase phase_ = Phase::Idle;
  SampleHandler handler_;

  ThreadedMainloopPtr mainloop_;
  pa_mainloop_api* api_ = nullptr;  // the mainloop's; valid while it exists
  // Released under the mainloop lock before it stops (shutDown).
  ContextPtr context_;
  StreamPtr stream_;
  TimeEventPtr connectDeadline_;
  TimeEventPtr retryTimer_;
  TimeEventPtr idleTimer_;

  // Touched under the mainloop lock only.
  Opening opening_ = Opening::Waiting;
  int openingError_ = PA_OK;
  std::string streamSource_;  // the monitor stream_ records
  bool timedOut_ = false;
  bool serverAnswered_ = false;  // the current connection reached the server
  bool delivering_ = false;
  int64_t lastDataNs_ = 0;  // host time of the last chunk, ns
  CaptureTimeline timeline_;
  std::vector<uint8_t> carry_;
  // The held start of a stretch of sound (none when not holding): since when (host ns,
  // arrival) and the estimate of its first sample's time.
  std::shared_ptr<AudioData> held_;
  int64_t heldSinceNs_ = 0;
  int64_t heldStartNs_ = 0;
};

}  // namespace

std::unique_ptr<SystemAudioCapture> makePulseAudioCapture(PulseCaptureSettings settings) {
  return std::make_unique<PulseAudioCapture>(std::move(settings));
}

std::unique_ptr<SystemAudioCapture> makeSystemAudioCapture() {
  PulseCaptureSettings settings;
  settings.waitForServer = true;
  return makePulseAudioCapture(settings);
}

}  // namespace vellmore
