/*
 * Passes samples on and, from a timer, sends the last complete screen frame again when the picture
 * has been still. onSample stores the stream, frame and time that tick needs, so no repeat happens
 * before a complete frame has arrived. Both move the same last-forwarded time, so real frames
 * postpone repeats.
 */
#include "session/frame_repeater.h"

namespace vellmore {
namespace {

bool isComplete(const SampleBuffer& sample) {
  const auto& attachments = sample.sampleAttachments();
  if (!sample.imageBuffer() || !attachments || attachments->empty()) return false;
  const auto& status = attachments->front().status;
  return status && *status == static_cast<int64_t>(FrameStatus::Complete);
}

}  // namespace

FrameRepeater::FrameRepeater(StreamOutput& downstream, Clock& clock, std::chrono::milliseconds interval)
    : downstream_(downstream),
      clock_(clock),
      interval_(MediaTime::fromNanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count())) {}

FrameRepeater::~FrameRepeater() {
  if (timer_) timer_->cancel();
}

void FrameRepeater::start(TimerService& timers) {
  const auto period = std::chrono::nanoseconds(interval_.nanoseconds());
  timer_ = timers.scheduleRepeating(TimerService::Clock::now() + period, period, [this] { tick(clock_.hostTime()); });
}

void FrameRepeater::onSample(CaptureStream& stream, const SampleBufferRef& sample,
                                          StreamOutputType type) {
  // Other output types and null samples bypass the mutex and the repeat state, so arriving sound
  // does not postpone a repeat.
  if (type != StreamOutputType::Screen || !sample) {
    downstream_.onSample(stream, sample, type);
    return;
  }
  std::lock_guard lock(forwardMutex_);
  stream_ = &stream;
  if (isComplete(*sample)) {
    last_ = sample;
    lastForwarded_ = sample->presentationTime();
  }
  downstream_.onSample(stream, sample, type);
}

void FrameRepeater::tick(MediaTime now) {
  std::lock_guard lock(forwardMutex_);
  // With a 100 ms interval and a frame at 1000 ms, a tick at 1060 returns and one at 1160 repeats;
  // the next repeat is due from 1260.
  if (!last_ || !stream_ || !lastForwarded_.isValid() || MediaTime::compare(now - lastForwarded_, interval_) < 0) return;
  SampleBufferRef repeat = last_->copyWithNewTiming({SampleTiming{last_->duration(), now, MediaTime::invalid()}});
  if (!repeat) return;
  lastForwarded_ = now;
  downstream_.onSample(*stream_, repeat, StreamOutputType::Screen);
}

}  // namespace vellmore
