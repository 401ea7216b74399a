#pragma once
// The system audio of a capture stream: a SystemAudioCapture whose chunks reach the
// stream's audio output through a delivery queue of their own (kAudioDeliveryChunks;
// the newest chunk is dropped when the output is that far behind).
#include <memory>
#include <mutex>

#include "platform/audio_capture.h"
#include "platform/capture_service.h"
#include "platform/stream/delivery_queue.h"

namespace vellmore::stream {

class SystemAudioAttachment {
 public:
  SystemAudioAttachment() = default;
  ~SystemAudioAttachment() { stop(); }
  SystemAudioAttachment(const SystemAudioAttachment&) = delete;
  SystemAudioAttachment& operator=(const SystemAudioAttachment&) = delete;

  // Starts the machine's audio into `output`, called with `stream`, once the picture
  // works. A capture that cannot start leaves the recording without sound: the video is
  // what matters, and there is no error to report for it. Any thread; once.
  void start(CaptureStream& stream, StreamOutput& output);
  // Stops the audio capture, then its delivery; no output call runs or starts afterwards.
  // Not from the delivery thread. Idempotent.
  void stop();
  // Any thread; zeros when never started.
  DeliveryQueue::Counts counts() const;

 private:
  mutable std::mutex mutex_;  // guards the two below; never taken by the delivery thread
  std::unique_ptr<DeliveryQueue> queue_;
  std::unique_ptr<SystemAudioCapture> capture_;
};

}  // namespace vellmore::stream
