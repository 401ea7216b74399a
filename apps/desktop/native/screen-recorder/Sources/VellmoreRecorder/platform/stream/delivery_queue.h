#pragma once
// A delivery thread with a small bounded queue between a producer (a grab thread or the
// audio capture's thread) and a consumer callback (a StreamOutput).
//
// Drop policy: when the queue is full, the NEW sample is dropped and the queued ones are
// kept. A producer never waits, so a slow consumer costs samples, not grab timing; the
// samples already queued stay in order.
//
// The thread works on state it shares with this object, so stop() (and destruction) may
// run on the delivery thread itself, from inside the consumer: the thread then finishes
// the running call and ends without touching this object again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/sample_buffer.h"

namespace vellmore::stream {

class DeliveryQueue {
 public:
  using Consumer = std::function<void(const SampleBufferRef&)>;

  struct Counts {
    uint64_t delivered = 0;  // consumer calls made
    uint64_t dropped = 0;    // pushes refused: queue full, or stopped
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  // Starts the delivery thread; `consumer` runs on it, one sample at a time.
  DeliveryQueue(size_t capacity, Consumer consumer);
  // stop().
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Any thread. False when the sample was dropped (queue full or stopped).
  bool push(SampleBufferRef sample);
  // Any thread, the consumer included. Queued samples are discarded and no consumer call
  // starts afterwards. From another thread it waits for a running call to end; from the
  // consumer it returns at once (the running call is the caller's own). Idempotent.
  void stop();
  // Any thread.
  Counts counts() const;
  size_t capacity() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vellmore::stream
