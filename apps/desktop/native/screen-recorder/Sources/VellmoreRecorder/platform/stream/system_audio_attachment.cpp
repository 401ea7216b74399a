/*
 * Wires a system audio capture to a stream's audio output through a queue, so the capture's
 * callback does no more than push a chunk or log its loss.
 */
#include "platform/stream/system_audio_attachment.h"

#include "platform/diagnostic_log.h"
#include "platform/stream/frame_budget.h"

namespace vellmore::stream {

void SystemAudioAttachment::start(CaptureStream& stream, StreamOutput& output) {
  std::lock_guard lock(mutex_);
  queue_ = std::make_unique<DeliveryQueue>(kAudioDeliveryChunks, [&stream, &output](const SampleBufferRef& sample) {
    output.onSample(stream, sample, StreamOutputType::Audio);
  });
  capture_ = makeSystemAudioCapture();
  // The callback keeps a raw queue pointer, so the queue is made first and stop() ends the capture
  // before the queue.
  if (capture_ && capture_->start([queue = queue_.get()](const SampleBufferRef& chunk) {
        if (!queue->push(chunk))
          logLine("drop", "audio chunk: the audio delivery queue is full (", kAudioDeliveryChunks, " waiting) or stopped");
      }))
    capture_.reset();
}

void SystemAudioAttachment::stop() {
  std::lock_guard lock(mutex_);
  if (capture_) capture_->stop();
  if (queue_) queue_->stop();
}

DeliveryQueue::Counts SystemAudioAttachment::counts() const {
  std::lock_guard lock(mutex_);
  return queue_ ? queue_->counts() : DeliveryQueue::Counts{};
}

}  // namespace vellmore::stream
