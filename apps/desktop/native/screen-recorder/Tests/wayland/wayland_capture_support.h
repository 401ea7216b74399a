/*
 * Collects what a capture stream reports and lets a test block until enough has arrived. A stream
 * calls the output and the delegate, possibly from its own threads; each records under its mutex
 * and signals a condition variable, on which the waiting methods check their counts. A third
 * helper turns a completion callback into a blocking call with a time limit.
 */
#pragma once
// What the Wayland backend tests observe of a capture stream: its samples and its end.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/capture_service.h"
#include "support/stream_configuration.h"

namespace vellmore::testing {

class CollectingOutput final : public StreamOutput {
 public:
  void onSample(CaptureStream&, const SampleBufferRef& sample, StreamOutputType type) override {
    std::lock_guard lock(mutex_);
    if (type == StreamOutputType::Audio) {
      ++audio_;
    } else {
      ++samples_;
      const auto& info = sample->sampleAttachments();
      if (info && !info->empty() && (*info)[0].status == static_cast<int64_t>(FrameStatus::Complete) &&
          sample->imageBuffer()) {
        ++complete_;
        // Compares the buffers themselves, not their pixels: pictures A, A, B give three complete
        // frames and two distinct ones. Holding the last buffer keeps it alive, so a new picture
        // cannot take its address and pass for a repeat.
        if (sample->imageBuffer() != lastImage_) ++distinct_;
        lastImage_ = sample->imageBuffer();
        lastPresentation_ = sample->presentationTime();
      }
    }
    changed_.notify_all();
  }
  int64_t samples() const { std::lock_guard lock(mutex_); return samples_; }
  int64_t completeFrames() const { std::lock_guard lock(mutex_); return complete_; }
  // Complete frames that carried a new picture (not a repeat of the one before).
  int64_t distinctFrames() const { std::lock_guard lock(mutex_); return distinct_; }
  int64_t audioSamples() const { std::lock_guard lock(mutex_); return audio_; }
  std::shared_ptr<const ImageBuffer> lastImage() const { std::lock_guard lock(mutex_); return lastImage_; }
  bool waitForCompleteFrames(int64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // Counts from the first sample ever, not from this call, so callers add their own baseline; a
    // total already reached returns at once.
    return changed_.wait_for(lock, timeout, [&] { return complete_ >= count; });
  }
  // Waits for at least this many samples (any status) and distinct pictures in all.
  bool waitForSamplesAndDistinct(int64_t samples, int64_t distinct, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return samples_ >= samples && distinct_ >= distinct; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int64_t samples_ = 0, complete_ = 0, distinct_ = 0, audio_ = 0;
  std::shared_ptr<const ImageBuffer> lastImage_;
  MediaTime lastPresentation_;
};

// Keeps every error, so that stopCount shows an ending reported twice.
class RecordingDelegate final : public StreamDelegate {
 public:
  void onStreamStopped(CaptureStream&, const PlatformError& error) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
    changed_.notify_all();
  }
  std::optional<PlatformError> waitForStop(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !errors_.empty(); })) return std::nullopt;
    return errors_.front();
  }
  size_t stopCount() const { std::lock_guard lock(mutex_); return errors_.size(); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PlatformError> errors_;
};

// Runs an operation with a completion and waits for it; nullopt on time-out.
inline std::optional<std::optional<PlatformError>> waitFor(
    const std::function<void(CaptureCompletion)>& operation, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  // Shared with the callback by value, so a completion that comes after the time-out still finds
  // its mutex and result alive.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto result = std::make_shared<std::optional<std::optional<PlatformError>>>();
  operation([state, result](std::optional<PlatformError> error) {
    std::lock_guard lock(state->first);
    *result = std::move(error);
    state->second.notify_all();
  });
  // Taken after the operation returns, so a completion made during the call does not deadlock.
  std::unique_lock lock(state->first);
  // A completion without an error still fills the outer optional, which is how success differs
  // from a time-out.
  state->second.wait_for(lock, timeout, [&] { return result->has_value(); });
  return *result;
}

}  // namespace vellmore::testing
