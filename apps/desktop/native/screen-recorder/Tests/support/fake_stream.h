#pragma once
// A scriptable capture stream and a capture service whose createStream returns it. The
// test scripts addOutput errors, the start outcome and whether a stop completes; it
// pushes samples into the added outputs and can make the stream stop by itself. Also
// sample builders on the host clock. All methods are thread-safe.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/capture_service.h"
#include "platform/sample_buffer.h"

namespace vellmore::testing {

class FakeCaptureStream final : public CaptureStream {
 public:
  enum class StopBehaviour { CompleteAtOnce, NeverComplete };
  enum class CompletionThread { Caller, Other };

  ~FakeCaptureStream() override;

  std::optional<PlatformError> addOutput(StreamOutput& output, StreamOutputType type) override;
  void startCapture(CaptureCompletion completion) override;
  void stopCapture(CaptureCompletion completion) override;

  // Script.
  void failAddOutput(StreamOutputType type, PlatformError error);
  // The start completes with `error` (none: success), on the caller's or another thread.
  void setStartOutcome(std::optional<PlatformError> error, CompletionThread thread = CompletionThread::Caller);
  void setStopBehaviour(StopBehaviour behaviour);

  // Delivers `sample` to the output added for `type`, on the calling thread; false when
  // no output of that type was added.
  bool push(const SampleBufferRef& sample, StreamOutputType type);
  // Tells the delegate the stream stopped by itself, on the calling thread.
  void stopWithError(const PlatformError& error);

  // Observations.
  bool hasOutput(StreamOutputType type) const;
  int64_t startCount() const;
  int64_t stopCount() const;

 private:
  friend class FakeCaptureService;
  void bindDelegate(StreamDelegate& delegate);

  mutable std::mutex mutex_;
  StreamDelegate* delegate_ = nullptr;
  std::map<StreamOutputType, StreamOutput*> outputs_;
  std::map<StreamOutputType, PlatformError> addErrors_;
  std::optional<PlatformError> startError_;
  CompletionThread startThread_ = CompletionThread::Caller;
  StopBehaviour stopBehaviour_ = StopBehaviour::CompleteAtOnce;
  std::vector<std::thread> helpers_;
  int64_t startCount_ = 0;
  int64_t stopCount_ = 0;
};

class FakeCaptureService final : public CaptureService {
 public:
  FakeCaptureService();

  void fetchContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, ContentCompletion completion) override;
  bool hasScreenCaptureAccess() override;
  bool requestScreenCaptureAccess() override;
  // Gives the scripted stream (one per service), bound to `delegate`.
  std::shared_ptr<CaptureStream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                              StreamDelegate& delegate) override;

  // Script: the content query's answer (completion runs on the caller's thread).
  void setContent(std::optional<ShareableContent> content, std::optional<PlatformError> error = std::nullopt);
  void setAccess(bool preflight, bool request);

  // The stream createStream gives (made at construction, scriptable before start).
  const std::shared_ptr<FakeCaptureStream>& stream() const { return stream_; }
  // What the last createStream was given.
  std::optional<ContentFilter> lastFilter() const;
  std::optional<StreamConfiguration> lastConfiguration() const;
  int64_t createStreamCount() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<FakeCaptureStream> stream_;
  std::optional<ShareableContent> content_;
  std::optional<PlatformError> contentError_;
  bool preflight_ = true;
  bool request_ = true;
  std::optional<ContentFilter> lastFilter_;
  std::optional<StreamConfiguration> lastConfiguration_;
  int64_t createStreamCount_ = 0;
};

// Host-clock time of `seconds` (nanosecond timescale).
MediaTime hostSeconds(double seconds);

// A video sample at `seconds` with `status` in its attachments, a `width` x `height`
// image and a duration of `durationSeconds`; decode time invalid.
SampleBufferRef videoFrame(double seconds, FrameStatus status = FrameStatus::Complete, int32_t width = 64,
                           int32_t height = 36, double durationSeconds = 1.0 / 30.0);
// A video sample with the given attachments (absent: none at all).
SampleBufferRef videoFrameWithAttachments(double seconds, std::optional<std::vector<FrameInfo>> attachments);
// A complete-status video sample that has no image buffer.
SampleBufferRef videoFrameWithoutImage(double seconds);
// An audio sample at `seconds`: `frames` of 48 kHz stereo silence, decode time = pts.
SampleBufferRef audioChunk(double seconds, int64_t frames = 480);

}  // namespace vellmore::testing
