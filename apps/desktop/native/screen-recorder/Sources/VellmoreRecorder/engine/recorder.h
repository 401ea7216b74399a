#pragma once
// The capture-to-file engine of one recording run: takes the capture stream's samples,
// puts complete frames and system audio on the file's time line (cutting pauses out),
// runs hold and `go`, and finishes the file and ends the process.
//
// Threads: construction and start() on the main thread; onSample on the
// stream's delivery threads (several at once); setPaused, go, cancelHold and finish on the
// control loop's thread; expireHold on the timer thread; finish also from the main thread
// (signals) and from the service thread that reports onStreamStopped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "frontend/host_channel.h"
#include "frontend/options.h"
#include "platform/media_writer.h"
#include "platform/capture_service.h"
#include "platform/clock.h"
#include "platform/media_time.h"
#include "platform/platform_error.h"
#include "platform/sample_buffer.h"

namespace vellmore {

// Pixel size of the written frames.
struct VideoDimensions {
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const VideoDimensions&, const VideoDimensions&) = default;
};

// The services a Recorder uses; all must outlive it.
struct RecorderEnvironment {
  MediaWriterFactory& writerFactory;
  Clock& clock;
  HostChannel& host;
  // The captured source counts as cropped (CaptureTarget::cropped): `cropped` in the started
  // event needs it, together with a crop in the options.
  bool cropIsSupported = false;
  // How long finish waits for the stream to confirm its stop, and for the file to close.
  std::chrono::milliseconds streamStopBound{5000};
  std::chrono::milliseconds writerFinishBound{30000};
};

// Error codes of the "recorder" domain.
inline constexpr const char* kRecorderErrorDomain = "recorder";
enum class RecorderErrorCode : int64_t {
  VideoEncoderUnavailable = 1,  // "the video encoder could not be created"
  OutputPathIsDirectory = 2,
  UnusableCaptureSize = 3,
  WriterNotCreated = 4,
  StreamNotCreated = 5,
};

class Recorder : public StreamOutput, public StreamDelegate, public std::enable_shared_from_this<Recorder> {
 public:
  using StartedHandler = std::function<void(VideoDimensions)>;

  // Removes an old regular file or symbolic link at options.output (never a directory),
  // creates the MP4 writer with its H.264 input and, with systemAudio, its AAC input.
  // `width`/`height` are the capture size in pixels. Throws PlatformException when the
  // writer or its video input cannot be created, or the path is a directory. Main thread.
  Recorder(const Options& options, double width, double height, RecorderEnvironment environment);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Creates the stream on `service`, adds this recorder as its screen output (or
  // `screenOutput`, which hands the frames on to this recorder) and as its audio output when
  // an audio input exists, then starts capture and blocks until the service confirms, with
  // no time limit. Throws PlatformException with the service's error. Main thread, once.
  void start(const ContentFilter& filter, const StreamConfiguration& configuration, CaptureService& service,
             StreamOutput* screenOutput = nullptr);

  // Called after the started event with the written frames' size, on the thread that
  // started the recording. Set before start(); read only afterwards.
  StartedHandler onStarted;

  // Stream delivery threads, possibly several at once.
  void onSample(CaptureStream& stream, const SampleBufferRef& sample, StreamOutputType type) override;
  // Service thread: emits "stream-stopped", then finishes.
  void onStreamStopped(CaptureStream& stream, const PlatformError& error) override;

  // Control loop: true for `pause`, false for `resume`. Ignored while holding.
  void setPaused(bool pause);
  // Control loop: ends a hold so that writing starts at the time of the call.
  void go();
  // Control loop: discards a hold in progress (stopped with held true, exit 0), otherwise
  // finishes as `stop` does. Ends the process unless another ending is already running.
  void cancelHold();
  // Timer thread: ends a hold nobody released ("hold-expired", exit 0); otherwise nothing.
  void expireHold();
  // Any thread: stops the stream, closes the file, emits the closing line and ends the
  // process. Only the first ending does the work; every later call returns at once.
  void finish();
  // Main thread: the run cannot go on, because something it needed once capture ran
  // could not be made (a thread, a pipe). Ends as finish does, keeping and finishing what
  // was written, on the calling thread where no thread is to spare; the closing line is
  // "write-failed" `message` (exit 1), or "start-failed" `message` before the first frame.
  // Returns only when another ending is already under way (that one ends the process).
  void finishAfterFailure(const std::string& message);

  // Whether frames are still held back (the control loop's check at end of input).
  bool isHolding();

 private:
  struct Completion;  // a one-shot signal a platform callback can outlive the waiter with

  void handleVideo(const SampleBufferRef& sample);
  void handleAudio(const SampleBufferRef& sample);
  // Gives `sample` retimed by -offset, the sample itself when no retiming applies or it
  // fails, or nullptr when the copy yields nothing. Never copies media data.
  static SampleBufferRef shift(const SampleBufferRef& sample, MediaTime offset);
  // A copy with one timing entry: the sample's own duration, presentation `at`, no decode
  // time. nullptr when it cannot be made.
  static SampleBufferRef restamp(const SampleBufferRef& sample, MediaTime at);
  void startOnEarlyFrame(const SampleBufferRef& sample, MediaTime goPtsCopy);
  // The shared start of `go` and startOnEarlyFrame: under `lock`, then without it.
  VideoDimensions beginAtGoLocked(const SampleBufferRef& restamped, MediaTime at);
  void appendFirstAndAnnounce(const SampleBufferRef& restamped, VideoDimensions dimensions, int64_t startedAt);
  // Emits "started" with t = `startedAt` (wall-clock ms) and runs onStarted. Called
  // without `lock`, exactly once.
  void emitStarted(VideoDimensions dimensions, int64_t startedAt);
  // Stops the stream and waits for its confirmation, at most streamStopBound.
  void stopStream();
  // finish, or finishAfterFailure with `failure`.
  void finishWith(const std::optional<std::string>& failure);
  VideoDimensions dimensionsOf(const SampleBufferRef& sample) const;
  // Ends an append begun under `lock` (appendsInFlight was raised there).
  void endAppend();
  [[noreturn]] void emitStoppedAndEnd(int64_t durationMs, std::optional<bool> held, int status);
  // "error" "write-failed" with the writer's description, then exit status 1.
  [[noreturn]] void emitWriteFailedAndEnd();
  [[noreturn]] void emitFailureAndEnd(const char* code, const std::string& message);

  const Options options;
  RecorderEnvironment environment;
  const double captureWidth;
  const double captureHeight;
  std::shared_ptr<MediaWriter> writer;
  std::shared_ptr<MediaWriterInput> videoInput;
  std::shared_ptr<MediaWriterInput> audioInput;  // absent without systemAudio or when refused
  std::shared_ptr<CaptureStream> stream;         // set by start() before samples flow

  // Guards every field below. Never held while emitting or calling other components,
  // except to start the writer and its time line.
  std::mutex lock;
  bool started = false;
  bool finished = false;
  bool paused = false;
  int64_t startedAtMs = 0;
  std::optional<MediaTime> firstPts;
  std::optional<MediaTime> lastPts;
  MediaTime pausedTotal = MediaTime::zero();
  std::optional<MediaTime> pauseStartedAt;
  bool holding = false;
  SampleBufferRef heldFrame;
  std::optional<MediaTime> goPts;
  bool restampFirstFrame = false;
  std::optional<int64_t> goEpochMs;
  // Appends (with the started line that may follow one) begun but not yet done; finish
  // waits for zero before it marks the inputs finished, so no sample reaches a finishing
  // writer and "started" never follows the closing line.
  int64_t appendsInFlight = 0;
  std::condition_variable appendsDrained;
};

}  // namespace vellmore
