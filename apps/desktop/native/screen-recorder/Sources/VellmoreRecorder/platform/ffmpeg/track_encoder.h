#pragma once
// One track of the file: its encoder and stream. The writer opens it on startWriting's
// thread, feeds it on the input's own thread and finishes it on the finishing thread
// after the input's thread ended, so none of these runs concurrently with another.
// prepare() is the exception: it runs on the appending thread, alongside encode().
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/sample_buffer.h"

namespace vellmore::ffmpeg {

class WriterCore;

// File times (nanoseconds from the session start) settled while finishing.
struct TrackEnd {
  std::optional<int64_t> sessionEndNs;  // endTimelineAt, relative to the start
  std::optional<int64_t> pictureEndNs;  // the end of the last picture, set by the video track
};

// What an encoder made of a sample's data ahead of encoding; each encoder knows its kind.
class PreparedData {
 public:
  virtual ~PreparedData() = default;
};

// A sample as an input queues it for its encoder.
struct QueuedSample {
  SampleBufferRef sample;  // as appended; null once prepare() took what it needs from it
  MediaTime presentation;  // the sample's presentation time
  int64_t cost = 0;        // against the queue bound (set by the input), counted until encoded
  std::shared_ptr<const PreparedData> prepared;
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
  // Runs on the appending thread (one append at a time) before the sample is queued: an
  // encoder may convert the data here, so the sample (a capture pool slot) need not wait
  // in the queue. Touches no state encode() uses unguarded. The default queues the sample
  // as it is. Throws LibavError.
  virtual QueuedSample prepare(SampleBufferRef sample) {
    const MediaTime time = sample->presentationTime();
    return QueuedSample{std::move(sample), time, 0, nullptr};
  }
  // Encodes one queued sample; its data is released as soon as it was copied.
  // `sessionStartNs` is host-clock time zero of the file. Throws LibavError.
  virtual void encode(QueuedSample item, int64_t sessionStartNs) = 0;
  // Flushes the encoder and ends the track at the time `end` gives (the video track
  // fills in `end.pictureEndNs`). Throws LibavError.
  virtual void finish(TrackEnd& end) = 0;
};

}  // namespace vellmore::ffmpeg
