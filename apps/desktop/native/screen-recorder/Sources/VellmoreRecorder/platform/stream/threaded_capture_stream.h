#pragma once
// A CaptureStream whose frames come from a backend's producer on a capture thread of its
// own. Everything around the producer is shared by the backends: the screen delivery
// queue, the callback thread that runs completions and the stopped-by-itself report, the
// system audio attachment, the start/stop state and the statistics.
//
// Threads: the capture thread makes, runs and destroys the producer; one delivery thread
// per output type calls the outputs; the callback thread runs completions and
// StreamDelegate::onStreamStopped.
#include <functional>
#include <memory>
#include <optional>

#include "platform/capture_service.h"
#include "platform/platform_error.h"
#include "platform/sample_buffer.h"
#include "platform/stream/delivery_queue.h"
#include "platform/stream/frame_pool.h"

namespace vellmore::stream {

// Where a producer puts its frames. Capture thread.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Hands a screen sample on (DeliveryQueue's drop policy); false when dropped.
  virtual bool push(SampleBufferRef sample) = 0;
  // The pool the producer's frames live in, for the stream's statistics.
  virtual void usePool(std::shared_ptr<FramePool> pool) = 0;
};

// A backend's source of frames. Made, run and destroyed on the capture thread.
class FrameProducer {
 public:
  virtual ~FrameProducer() = default;
  // Connects and prepares the source; an error (with a readable description) fails the
  // start.
  virtual std::optional<PlatformError> setUp() = 0;
  // Produces frames into the sink until `stopFd` is readable (then gives none) or the
  // source ends by itself (then gives the error that ended it).
  virtual std::optional<PlatformError> run(int stopFd) = 0;
};

using FrameProducerFactory = std::function<std::unique_ptr<FrameProducer>(FrameSink& sink)>;

// `delegate` must outlive the stream. `makeProducer` runs on the capture thread at start.
std::shared_ptr<CaptureStream> makeThreadedCaptureStream(const StreamConfiguration& configuration,
                                                         StreamDelegate& delegate, FrameProducerFactory makeProducer);

}  // namespace vellmore::stream
