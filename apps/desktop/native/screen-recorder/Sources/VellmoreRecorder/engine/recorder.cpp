#include "engine/recorder.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/diagnostic_log.h"

namespace vellmore {

namespace {

PlatformError recorderError(RecorderErrorCode code, std::string description) {
  return PlatformError{kRecorderErrorDomain, static_cast<int64_t>(code), std::move(description)};
}

// Removes an old regular file or symbolic link (the link itself, never its target) at
// `path`. A directory is left alone and refused; anything else (nothing there, a fifo, a
// failed removal) is left for the writer's creation to decide.
void removeOldOutput(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) return;
  if (fs::is_directory(status))
    throw PlatformException(recorderError(RecorderErrorCode::OutputPathIsDirectory, path + " is a directory"));
  if (fs::is_regular_file(status) || fs::is_symlink(status)) fs::remove(path, error);
}

// Average H.264 bit rate in bits per second: a tenth of the raw pixel rate, clamped to
// 2 to 40 Mb/s. Throws when the size or rate cannot be represented.
int64_t averageBitRate(double width, double height, int64_t fps) {
  const double pixels = std::trunc(width * height);
  const bool usable = std::isfinite(width) && std::isfinite(height) && width >= 1.0 && height >= 1.0 && fps >= 1 &&
                      pixels * static_cast<double>(fps) < 9.0e18;
  if (!usable) throw PlatformException(recorderError(RecorderErrorCode::UnusableCaptureSize, "the capture size is not usable"));
  const int64_t rawRate = static_cast<int64_t>(pixels) * fps;
  if (rawRate < 20'000'000) return 2'000'000;
  return std::min<int64_t>(rawRate / 10, 40'000'000);
}

bool isCompleteFrame(const SampleBuffer& sample) {
  if (!sample.imageBuffer()) return false;
  const auto& attachments = sample.sampleAttachments();
  if (!attachments || attachments->empty()) return false;
  const auto& status = attachments->front().status;
  return status && *status == static_cast<int64_t>(FrameStatus::Complete);
}

int64_t durationMsBetween(const std::optional<MediaTime>& first, const std::optional<MediaTime>& last) {
  if (!first || !last) return 0;
  const double seconds = (*last - *first).seconds();
  if (!std::isfinite(seconds)) return 0;
  return static_cast<int64_t>(seconds * 1000.0);
}

}  // namespace

// A one-shot signal from a platform completion. Shared with the callback, so a completion
// that runs after its waiter gave up touches nothing that is gone.
struct Recorder::Completion {
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;
  std::optional<PlatformError> error;

  // Any thread, once.
  void signal(std::optional<PlatformError> result) {
    {
      std::lock_guard guard(mutex);
      done = true;
      error = std::move(result);
    }
    signalled.notify_all();
  }
  void wait() {
    std::unique_lock guard(mutex);
    signalled.wait(guard, [this] { return done; });
  }
  // Whether the signal came before `bound` ran out.
  bool waitFor(std::chrono::milliseconds bound) {
    std::unique_lock guard(mutex);
    return signalled.wait_for(guard, bound, [this] { return done; });
  }
};

// Ends an append window opened under `lock`, also when the code inside throws. A template
// over the closing call, so the per-sample paths hold no std::function.
template <typename Close>
class AppendWindow {
 public:
  explicit AppendWindow(Close close) : close_(std::move(close)) {}
  ~AppendWindow() { close_(); }
  AppendWindow(const AppendWindow&) = delete;
  AppendWindow& operator=(const AppendWindow&) = delete;

 private:
  Close close_;
};

// ---- Construction (main thread) ----

Recorder::Recorder(const Options& givenOptions, double width, double height, RecorderEnvironment givenEnvironment)
    : options(givenOptions), environment(givenEnvironment), captureWidth(width), captureHeight(height) {
  holding = options.hold;

  removeOldOutput(options.output);

  writer = environment.writerFactory.createWriter(options.output, FileType::MPEG4);
  if (!writer)
    throw PlatformException(recorderError(RecorderErrorCode::WriterNotCreated, "the file writer could not be created"));
  writer->setFragmentInterval(MediaTime::fromSeconds(2.0, 600));

  VideoOutputSettings video;
  video.averageBitRate = averageBitRate(width, height, options.fps);
  video.width = static_cast<int64_t>(width);
  video.height = static_cast<int64_t>(height);
  video.maxKeyFrameInterval = options.fps * 2;
  video.profileLevel = H264ProfileLevel::HighAutoLevel;

  auto videoCandidate = writer->makeInput(MediaType::Video, video);
  if (videoCandidate) videoCandidate->setRealTime(true);
  if (!videoCandidate || !writer->canAddInput(videoCandidate))
    throw PlatformException(
        recorderError(RecorderErrorCode::VideoEncoderUnavailable, "the video encoder could not be created"));
  writer->addInput(videoCandidate);
  videoInput = std::move(videoCandidate);

  if (options.systemAudio) {
    auto audioCandidate = writer->makeInput(MediaType::Audio, AudioOutputSettings{});
    if (audioCandidate) {
      audioCandidate->setRealTime(true);
      if (writer->canAddInput(audioCandidate)) {
        writer->addInput(audioCandidate);
        audioInput = std::move(audioCandidate);
      }
    }
  }
}

Recorder::~Recorder() = default;

// ---- Start (main thread) ----

void Recorder::start(const ContentFilter& filter, const StreamConfiguration& configuration, CaptureService& service,
                     StreamOutput* screenOutput) {
  std::shared_ptr<CaptureStream> created = service.createStream(filter, configuration, *this);
  if (!created)
    throw PlatformException(
        recorderError(RecorderErrorCode::StreamNotCreated, "the capture stream could not be created"));
  if (auto error = created->addOutput(screenOutput ? *screenOutput : *this, StreamOutputType::Screen))
    throw PlatformException(*error);
  if (audioInput) {
    if (auto error = created->addOutput(*this, StreamOutputType::Audio)) throw PlatformException(*error);
  }
  stream = created;

  auto capturing = std::make_shared<Completion>();
  stream->startCapture([capturing](std::optional<PlatformError> error) { capturing->signal(std::move(error)); });
  capturing->wait();
  if (capturing->error) throw PlatformException(*capturing->error);
}

// ---- Samples (delivery threads) ----

void Recorder::onSample(CaptureStream&, const SampleBufferRef& sample, StreamOutputType type) {
  if (!sample || !sample->isValid()) return;
  {
    std::lock_guard guard(lock);
    if (paused || finished) return;
  }
  switch (type) {
    case StreamOutputType::Screen:
      handleVideo(sample);
      return;
    case StreamOutputType::Audio:
      handleAudio(sample);
      return;
  }
}

void Recorder::handleVideo(const SampleBufferRef& sample) {
  if (!isCompleteFrame(*sample)) return;

  MediaTime offset;
  std::optional<MediaTime> goPtsCopy;
  {
    SampleBufferRef replaced;  // released after the lock: it may hand a slot back to the capture pool
    std::lock_guard guard(lock);
    if (holding) {
      replaced = std::exchange(heldFrame, sample);
      return;
    }
    offset = pausedTotal;
    goPtsCopy = goPts;
  }

  if (goPtsCopy && MediaTime::compare(sample->presentationTime(), *goPtsCopy) < 0) {
    startOnEarlyFrame(sample, *goPtsCopy);
    return;
  }

  const SampleBufferRef written = shift(sample, offset);
  if (!written) return;
  const MediaTime frameTime = written->presentationTime();

  std::optional<VideoDimensions> startedWith;
  int64_t startedAt = 0;
  {
    std::lock_guard guard(lock);
    // A finish that began after the first check must see no more appends.
    if (finished) return;
    ++appendsInFlight;
    if (!started) {
      started = true;
      startedAtMs = environment.clock.wallMs();
      firstPts = frameTime;
      writer->startWriting();
      writer->startTimelineAt(frameTime);
      startedWith = dimensionsOf(written);
      startedAt = startedAtMs;
    }
    // The latest frame time: callbacks running at once may finish out of order.
    if (!lastPts || MediaTime::compare(frameTime, *lastPts) > 0) lastPts = frameTime;
  }
  // The window also covers the started line, so a racing finish closes after it.
  AppendWindow window([this] { endAppend(); });
  if (startedWith) emitStarted(*startedWith, startedAt);
  if (!videoInput->isReadyForSample() || !videoInput->appendSample(written))
    logLine("drop", "frame at ", frameTime.nanoseconds() / 1000, " us: the video input is full or not writing");
}

void Recorder::handleAudio(const SampleBufferRef& sample) {
  if (!audioInput) return;
  {
    std::lock_guard guard(lock);
    if (!started) return;
  }
  if (!audioInput->isReadyForSample()) {
    logLine("drop", "audio chunk: the audio input is full or not writing");
    return;
  }

  MediaTime offset;
  std::optional<MediaTime> goPtsCopy;
  {
    std::lock_guard guard(lock);
    offset = pausedTotal;
    goPtsCopy = goPts;
  }
  if (goPtsCopy && MediaTime::compare(sample->presentationTime(), *goPtsCopy) < 0) return;

  const SampleBufferRef written = shift(sample, offset);
  if (!written) return;
  {
    std::lock_guard guard(lock);
    if (finished) return;
    ++appendsInFlight;
  }
  AppendWindow window([this] { endAppend(); });
  if (!audioInput->appendSample(written)) logLine("drop", "audio chunk: the audio input refused it");
}

void Recorder::endAppend() {
  bool drained = false;
  {
    std::lock_guard guard(lock);
    drained = --appendsInFlight == 0;
  }
  if (drained) appendsDrained.notify_all();
}

SampleBufferRef Recorder::shift(const SampleBufferRef& sample, MediaTime offset) {
  if (offset.isZero() || !offset.isValid()) return sample;
  const std::optional<int64_t> count = sample->timingEntryCount();
  if (!count || *count <= 0) return sample;
  const std::vector<SampleTiming>& entries = sample->timingEntries();
  if (entries.size() != static_cast<size_t>(*count)) return sample;
  std::vector<SampleTiming> timing(entries.begin(), entries.end());
  for (SampleTiming& entry : timing) {
    if (entry.presentation.isValid()) entry.presentation = entry.presentation - offset;
    if (entry.decode.isValid()) entry.decode = entry.decode - offset;
  }
  return sample->copyWithNewTiming(std::move(timing));
}

SampleBufferRef Recorder::restamp(const SampleBufferRef& sample, MediaTime at) {
  return sample->copyWithNewTiming({SampleTiming{sample->duration(), at, MediaTime::invalid()}});
}

VideoDimensions Recorder::dimensionsOf(const SampleBufferRef& sample) const {
  if (const auto& format = sample->videoFormat()) return {format->width, format->height};
  // No format description: the size the writer was set up with.
  return {static_cast<int32_t>(captureWidth), static_cast<int32_t>(captureHeight)};
}

// Delivery thread, or the control loop's thread from go().
void Recorder::emitStarted(VideoDimensions dimensions, int64_t startedAt) {
  Event event;
  event["type"] = "started";
  event["t"] = startedAt;
  event["width"] = dimensions.width;
  event["height"] = dimensions.height;
  event["cursorFree"] = !options.showsCursor;
  event["displayId"] = options.displayId.value_or(0);
  event["cropped"] = options.crop.has_value() && environment.cropIsSupported;
  environment.host.emit(event);
  if (onStarted) onStarted(dimensions);
}

// ---- Pause (control loop) ----

void Recorder::setPaused(bool pause) {
  std::lock_guard guard(lock);
  if (holding || pause == paused) return;
  paused = pause;
  const MediaTime now = environment.clock.hostTime();
  if (pause) {
    pauseStartedAt = now;
  } else if (pauseStartedAt) {
    pausedTotal = pausedTotal + (now - *pauseStartedAt);
    pauseStartedAt.reset();
  }
}

// ---- Hold ----

// Control loop.
void Recorder::go() {
  SampleBufferRef restamped;
  VideoDimensions dimensions;
  int64_t startedAt = 0;
  {
    SampleBufferRef held;  // released after the lock
    std::lock_guard guard(lock);
    if (!holding || finished) return;
    holding = false;
    goPts = environment.clock.hostTime();
    goEpochMs = environment.clock.wallMs();
    held = std::exchange(heldFrame, nullptr);
    if (held) restamped = restamp(held, *goPts);
    if (!restamped) {
      restampFirstFrame = true;
      return;
    }
    startedAtMs = environment.clock.wallMs();
    dimensions = beginAtGoLocked(restamped, *goPts);
    startedAt = startedAtMs;
  }
  appendFirstAndAnnounce(restamped, dimensions, startedAt);
}

// Delivery thread: the first complete frame captured before `go` after a hold that had none.
void Recorder::startOnEarlyFrame(const SampleBufferRef& sample, MediaTime goPtsCopy) {
  SampleBufferRef restamped;
  VideoDimensions dimensions;
  int64_t startedAt = 0;
  {
    std::lock_guard guard(lock);
    if (!restampFirstFrame || started || finished) return;
    restamped = restamp(sample, goPtsCopy);
    if (!restamped) return;
    restampFirstFrame = false;
    startedAtMs = goEpochMs ? *goEpochMs : environment.clock.wallMs();
    dimensions = beginAtGoLocked(restamped, goPtsCopy);
    startedAt = startedAtMs;
  }
  appendFirstAndAnnounce(restamped, dimensions, startedAt);
}

// Under `lock`: the recording starts with the restamped frame at `at` (time zero of the
// file); opens an append window that appendFirstAndAnnounce closes.
VideoDimensions Recorder::beginAtGoLocked(const SampleBufferRef& restamped, MediaTime at) {
  started = true;
  firstPts = at;
  lastPts = at;
  writer->startWriting();
  writer->startTimelineAt(at);
  ++appendsInFlight;
  return dimensionsOf(restamped);
}

// Without `lock`: appends the first frame and writes the started line.
void Recorder::appendFirstAndAnnounce(const SampleBufferRef& restamped, VideoDimensions dimensions, int64_t startedAt) {
  // The window also covers the started line, so a racing finish closes after it.
  AppendWindow window([this] { endAppend(); });
  if (videoInput->isReadyForSample()) videoInput->appendSample(restamped);
  emitStarted(dimensions, startedAt);
}

// Control loop (cancel, end of input while holding).
void Recorder::cancelHold() {
  {
    SampleBufferRef held;  // released after the lock
    std::unique_lock guard(lock);
    if (!holding || finished) {
      guard.unlock();
      finish();
      return;
    }
    holding = false;
    finished = true;
    held = std::exchange(heldFrame, nullptr);
  }
  stopStream();
  emitStoppedAndEnd(0, true, 0);
}

// Timer thread.
void Recorder::expireHold() {
  {
    SampleBufferRef held;  // released after the lock
    std::lock_guard guard(lock);
    if (!holding || finished) return;
    holding = false;
    finished = true;
    held = std::exchange(heldFrame, nullptr);
  }
  Event event;
  event["type"] = "error";
  event["code"] = "hold-expired";
  event["message"] = "nothing started the recording in time";
  environment.host.emit(event);
  stopStream();
  environment.host.endProcess(0);
}

bool Recorder::isHolding() {
  std::lock_guard guard(lock);
  return holding;
}

// ---- Finish ----

// Whichever thread ends the run: stops the stream (bounded), then closes the file (bounded).
void Recorder::stopStream() {
  auto stopped = std::make_shared<Completion>();
  if (stream) stream->stopCapture([stopped](const std::optional<PlatformError>&) { stopped->signal(std::nullopt); });
  stopped->waitFor(environment.streamStopBound);
}

// Control loop, main thread (signals) or the service thread (stream stopped).
void Recorder::finish() { finishWith(std::nullopt); }

// Main thread.
void Recorder::finishAfterFailure(const std::string& message) { finishWith(message); }

void Recorder::finishWith(const std::optional<std::string>& failure) {
  bool wasStarted = false;
  {
    std::lock_guard guard(lock);
    if (finished) return;
    finished = true;
    wasStarted = started;
  }
  stopStream();

  std::optional<MediaTime> first, last;
  {
    // Appends (and a started line) begun before `finished` was set do not block; let them
    // land before the inputs are marked finished and the closing line is written.
    std::unique_lock guard(lock);
    appendsDrained.wait_for(guard, environment.writerFinishBound, [this] { return appendsInFlight == 0; });
    first = firstPts;
    last = lastPts;
  }

  if (!wasStarted && failure) emitFailureAndEnd("start-failed", *failure);
  // A writer that already failed while recording (a full disk, say) is a failed run, not a
  // finished one: report its error rather than a "stopped" line with exit status 0.
  if (wasStarted && writer->status() == WriterStatus::Failed) emitWriteFailedAndEnd();
  if (wasStarted && failure && writer->status() != WriterStatus::Writing) emitFailureAndEnd("write-failed", *failure);
  if (!wasStarted || writer->status() != WriterStatus::Writing) emitStoppedAndEnd(0, !wasStarted, wasStarted ? 0 : 1);

  if (last) writer->endTimelineAt(*last);
  videoInput->endInput();
  if (audioInput) audioInput->endInput();
  auto written = std::make_shared<Completion>();
  writer->finishWriting([written] { written->signal(std::nullopt); });
  written->waitFor(environment.writerFinishBound);

  // The file is finished, but the run did not end as asked: the cause is the closing line.
  if (failure) emitFailureAndEnd("write-failed", *failure);
  if (writer->status() == WriterStatus::Failed) emitWriteFailedAndEnd();
  emitStoppedAndEnd(durationMsBetween(first, last), std::nullopt, 0);
}

void Recorder::emitWriteFailedAndEnd() {
  const std::optional<PlatformError> error = writer->error();
  emitFailureAndEnd("write-failed", error && !error->message.empty() ? error->message
                                                                     : std::string("the file could not be written"));
}

void Recorder::emitFailureAndEnd(const char* code, const std::string& message) {
  Event event;
  event["type"] = "error";
  event["code"] = code;
  event["message"] = message;
  environment.host.emit(event);
  environment.host.endProcess(1);
}

void Recorder::emitStoppedAndEnd(int64_t durationMs, std::optional<bool> held, int status) {
  Event event;
  event["type"] = "stopped";
  event["t"] = environment.clock.wallMs();
  event["durationMs"] = durationMs;
  event["path"] = options.output;
  if (held) event["held"] = *held;
  environment.host.emit(event);
  environment.host.endProcess(status);
}

// Service thread.
void Recorder::onStreamStopped(CaptureStream&, const PlatformError& error) {
  {
    // Once an ending has begun its closing line is the last one; a late report would land
    // after it.
    std::lock_guard guard(lock);
    if (finished) return;
  }
  Event event;
  event["type"] = "error";
  event["code"] = "stream-stopped";
  event["message"] = error.message;
  environment.host.emit(event);
  finish();
}

}  // namespace vellmore
