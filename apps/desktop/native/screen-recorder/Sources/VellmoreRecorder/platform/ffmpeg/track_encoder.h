#pragma once
// One track of the file: its encoder and stream. The writer opens it on startWriting's
// thread, feeds it on the input's own thread and finishes it on the finishing thread
// after the input's thread ended, so no method runs concurrently with another.
#include <cstdint>
#include <optional>

#include "platform/sample_buffer.h"

namespace vellmore::ffmpeg {

class WriterCore;

// File times (nanoseconds from the session start) settled while finishing.
struct TrackEnd {
  std::optional<int64_t> sessionEndNs;  // endSessionAtSourceTime, relative to the start
  std::optional<int64_t> pictureEndNs;  // the end of the last picture, set by the video track
};

class TrackEncoder {
 public:
  virtual ~TrackEncoder() = default;
  // Creates the encoder and adds its stream to the muxer. Throws LibavError.
  virtual void open(WriterCore& core) = 0;
  // What a queued sample costs against the input's queue bound (`queueCapacity`).
  virtual int64_t queueCost(const SampleBuffer& sample) const = 0;
  virtual int64_t queueCapacity() const = 0;
  // The most samples the queue holds, whatever their cost.
  virtual size_t queueSlots() const = 0;
  // Converts and encodes one sample; `sample` is released as soon as its data was
  // copied. `sessionStartNs` is host-clock time zero of the file. Throws LibavError.
  virtual void encode(SampleBufferRef sample, int64_t sessionStartNs) = 0;
  // Flushes the encoder and ends the track at the time `end` gives (the video track
  // fills in `end.pictureEndNs`). Throws LibavError.
  virtual void finish(TrackEnd& end) = 0;
};

}  // namespace vellmore::ffmpeg
