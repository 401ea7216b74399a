#pragma once
// Keeps a still screen's length for a stream that delivers frames only when the picture
// changes (CaptureCapability::FramesOnlyOnChange): sits between the stream and the
// Recorder and, whenever no complete frame has come for `interval`, hands the last one on
// again, restamped to the host time of the repeat.
//
// Threads: onSample on the stream's delivery thread; tick on the timer thread
// (or a test's). Forwards never overlap, so the Recorder sees presentation times in order.
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/capture_service.h"
#include "platform/clock.h"
#include "platform/media_time.h"
#include "platform/timer_service.h"

namespace vellmore {

// How often a still picture is repeated (as grabbing backends refresh their own): often enough
// that the file's length and its fragments keep up with the clock.
inline constexpr std::chrono::milliseconds kStillFrameRepeatInterval{100};

class FrameRepeater final : public StreamOutput {
 public:
  // `downstream` must outlive the repeater.
  FrameRepeater(StreamOutput& downstream, Clock& clock, std::chrono::milliseconds interval);
  ~FrameRepeater() override;
  FrameRepeater(const FrameRepeater&) = delete;
  FrameRepeater& operator=(const FrameRepeater&) = delete;

  // Starts the repeats on `timers`, one check per interval.
  void start(TimerService& timers);

  // Forwards every sample; remembers a complete screen frame as the one to repeat.
  void onSample(CaptureStream& stream, const SampleBufferRef& sample, StreamOutputType type) override;
  // One check at host time `now`: repeats the last complete frame when the last screen
  // frame forwarded is at least `interval` old.
  void tick(MediaTime now);

 private:
  StreamOutput& downstream_;
  Clock& clock_;
  const MediaTime interval_;
  std::mutex forwardMutex_;  // held across every forward
  SampleBufferRef last_;     // guarded by forwardMutex_
  CaptureStream* stream_ = nullptr;       // guarded by forwardMutex_
  MediaTime lastForwarded_ = MediaTime::invalid();  // guarded by forwardMutex_
  std::shared_ptr<Timer> timer_;
};

}  // namespace vellmore
