#pragma once
// A delivery thread with a small bounded queue between a producer (the grab thread or the
// audio capture's thread) and a consumer callback (a StreamOutput).
//
// Drop policy: when the queue is full, the NEW sample is dropped and the queued ones are
// kept. A producer never waits, so a slow consumer costs frames, not grab timing; the
// frames already queued stay in order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/sample_buffer.h"

namespace vellmore::x11capture {

class DeliveryQueue {
 public:
  using Consumer = std::function<void(const SampleBufferRef&)>;

  // Starts the delivery thread; `consumer` runs on it, one sample at a time.
  DeliveryQueue(size_t capacity, Consumer consumer) : capacity_(capacity), consumer_(std::move(consumer)) {
    thread_ = std::thread([this] { run(); });
  }
  ~DeliveryQueue() { stop(); }
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Any thread. False when the sample was dropped (queue full or stopped).
  bool push(SampleBufferRef sample) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || queue_.size() >= capacity_) {
        ++dropped_;
        return false;
      }
      queue_.push_back(std::move(sample));
    }
    wake_.notify_one();
    return true;
  }

  // Ends the thread; queued samples are discarded and no consumer call starts afterwards.
  // Waits for a running call. Idempotent; must not be called from the consumer itself.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (thread_.joinable()) thread_.detach();  // only when stopped from the consumer
  }

  size_t droppedCount() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      SampleBufferRef sample = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      consumer_(sample);
      sample.reset();  // gives a pool slot back before waiting again
      lock.lock();
    }
  }

  const size_t capacity_;
  const Consumer consumer_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<SampleBufferRef> queue_;  // guarded by mutex_
  bool stopping_ = false;              // guarded by mutex_
  size_t dropped_ = 0;                 // guarded by mutex_
  std::thread thread_;
};

}  // namespace vellmore::x11capture
