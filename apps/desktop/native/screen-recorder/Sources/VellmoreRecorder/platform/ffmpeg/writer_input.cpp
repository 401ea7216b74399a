/*
 * Hands samples from the threads that deliver them to one encoding thread per input. appendSample
 * prepares a sample on the caller's thread and puts it in a ring; run takes samples out in order
 * and encodes them against the session start held in the shared core. No sample is accepted before
 * start, and closing the queue lets run finish what is left before it returns. An exception on
 * either side fails the shared core.
 */
#include "platform/ffmpeg/writer_input.h"

#include <pthread.h>

#include <algorithm>

#include "platform/ffmpeg/libav_error.h"
#include "platform/thread_ending.h"

namespace vellmore::ffmpeg {

WriterInput::WriterInput(MediaType type, std::shared_ptr<WriterCore> core, std::unique_ptr<TrackEncoder> encoder)
    : type_(type), core_(std::move(core)), encoder_(std::move(encoder)), slots_(std::max<size_t>(encoder_->queueSlots(), 1)) {}

WriterInput::~WriterInput() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  joinOrDetachIfCurrent(thread_);
}

bool WriterInput::isReadyForSample() {
  if (!core_->isWriting()) return false;
  std::lock_guard lock(mutex_);
  // Only a hint, since the next sample's cost is unknown here. With a capacity of 100 and 90
  // queued this says ready, yet appendSample refuses a cost of 20.
  return !closed_ && running_ && queuedCount_ < slots_.size() && queuedCost_ < encoder_->queueCapacity();
}

bool WriterInput::appendSample(const SampleBufferRef& sample) {
  if (!sample || !sample->isValid() || !core_->isWriting()) return false;
  // A frame refused here still counts: the session ends no earlier than the frames offered.
  if (type_ == MediaType::Video && sample->presentationTime().isValid())
    core_->noteVideoTime(sample->presentationTime().nanoseconds());
  std::lock_guard appending(appendMutex_);
  const int64_t cost = encoder_->queueCost(*sample);
  {
    // Checked before preparing, so a refused sample costs no conversion. The lock is dropped again
    // so that run can go on during prepare.
    std::lock_guard lock(mutex_);
    if (closed_ || !running_ || !hasRoomLocked(cost)) return false;
  }
  QueuedSample item;
  try {
    item = encoder_->prepare(sample);
  } catch (const PlatformException& failure) {
    core_->fail(failure.error());
    return false;
  } catch (const std::exception& failure) {
    core_->fail(PlatformError{kErrorDomain, AVERROR_UNKNOWN, failure.what()});
    return false;
  }
  item.cost = cost;
  {
    std::lock_guard lock(mutex_);
    // The queue may have closed during prepare, and run may already have returned; a sample added
    // now might never be encoded.
    if (closed_) return false;
    // With 4 slots, the first at 3 and 2 queued, the new sample goes to (3 + 2) % 4 = 1.
    slots_[(firstSlot_ + queuedCount_) % slots_.size()] = std::move(item);
    ++queuedCount_;
    queuedCost_ += cost;
  }
  wake_.notify_one();
  return true;
}

void WriterInput::endInput() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

void WriterInput::start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void WriterInput::drainAndJoin() {
  endInput();
  if (thread_.joinable()) thread_.join();
}

void WriterInput::run() {
  pthread_setname_np(pthread_self(), type_ == MediaType::Video ? "writer-video" : "writer-audio");
  while (true) {
    QueuedSample item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || queuedCount_ > 0; });
      if (queuedCount_ == 0) return;  // closed and drained
      item = std::move(slots_[firstSlot_]);
      firstSlot_ = (firstSlot_ + 1) % slots_.size();
      --queuedCount_;
    }
    // Read before the item is moved into encode.
    const int64_t cost = item.cost;
    const int64_t startNs = core_->sessionStartNs.load();
    if (core_->isWriting() && startNs != WriterCore::kUnset) {
      try {
        encoder_->encode(std::move(item), startNs);
      } catch (const PlatformException& failure) {
        core_->fail(failure.error());
      } catch (const std::exception& failure) {
        core_->fail(PlatformError{kErrorDomain, AVERROR_UNKNOWN, failure.what()});
      }
    }
    // Room is freed only once the sample was encoded, so the queue bounds what is held.
    std::lock_guard lock(mutex_);
    queuedCost_ -= cost;
  }
}

}  // namespace vellmore::ffmpeg
