#pragma once
// A writer input: a bounded queue in front of one track encoder and the thread that
// drains it. Appends never wait for the encoder; a full queue refuses the newest sample
// (the caller drops it). An accepted sample is first prepared on the appending thread
// (the video track converts the picture there, so the capture's slot is returned before
// the frame waits in the queue). Once the writer failed or finished, every sample is
// refused.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/media_writer.h"
#include "platform/ffmpeg/track_encoder.h"
#include "platform/ffmpeg/writer_core.h"

namespace vellmore::ffmpeg {

class WriterInput final : public MediaWriterInput {
 public:
  WriterInput(MediaType type, std::shared_ptr<WriterCore> core, std::unique_ptr<TrackEncoder> encoder);
  ~WriterInput() override;
  WriterInput(const WriterInput&) = delete;
  WriterInput& operator=(const WriterInput&) = delete;

  MediaType mediaType() const override { return type_; }
  void setRealTime(bool) override {}  // always real time
  bool isReadyForSample() override;
  bool appendSample(const SampleBufferRef& sample) override;
  void endInput() override;

  // For the writer.
  const WriterCore* core() const { return core_.get(); }
  TrackEncoder& encoder() { return *encoder_; }
  // Starts the encoding thread (startWriting).
  void start();
  // Closes the queue, lets the thread encode what is queued and joins it (finishing thread).
  void drainAndJoin();

 private:
  // A sample larger than the whole bound still goes into an empty queue.
  bool hasRoomLocked(int64_t cost) const {
    return queuedCount_ < slots_.size() && (queuedCost_ == 0 || queuedCost_ + cost <= encoder_->queueCapacity());
  }
  void run();  // the encoding thread

  const MediaType type_;
  std::shared_ptr<WriterCore> core_;
  std::unique_ptr<TrackEncoder> encoder_;
  // Serialises appends: the encoder's prepare() runs one at a time, and room seen free
  // before preparing stays free (only the encoding thread changes it otherwise, by
  // freeing some).
  std::mutex appendMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // A ring of queued samples, allocated once; guarded by mutex_. A sample stays counted
  // (queuedCost_) until the thread has encoded it.
  std::vector<QueuedSample> slots_;
  size_t firstSlot_ = 0, queuedCount_ = 0;
  int64_t queuedCost_ = 0;
  bool closed_ = false;                // guarded by mutex_: no more samples
  bool running_ = false;               // guarded by mutex_: the thread was started
  std::thread thread_;                 // started and joined by the writer's threads only
};

}  // namespace vellmore::ffmpeg
