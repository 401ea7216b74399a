#include "platform/stream/delivery_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/thread_ending.h"

namespace vellmore::stream {

struct DeliveryQueue::State {
  State(size_t capacityIn, Consumer consumerIn) : capacity(capacityIn), consumer(std::move(consumerIn)) {}
  const size_t capacity;
  const Consumer consumer;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<SampleBufferRef> queue;  // guarded by mutex
  bool stopping = false;              // guarded by mutex
  Counts counts;                      // guarded by mutex
};

DeliveryQueue::DeliveryQueue(size_t capacity, Consumer consumer)
    : state_(std::make_shared<State>(capacity, std::move(consumer))) {
  thread_ = std::thread([state = state_] { run(state); });
}

DeliveryQueue::~DeliveryQueue() { stop(); }

bool DeliveryQueue::push(SampleBufferRef sample) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping || state_->queue.size() >= state_->capacity) {
      ++state_->counts.dropped;
      return false;
    }
    state_->queue.push_back(std::move(sample));
  }
  state_->wake.notify_one();
  return true;
}

void DeliveryQueue::stop() {
  std::deque<SampleBufferRef> discarded;  // released outside the lock (they may return pool slots)
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    discarded.swap(state_->queue);
  }
  state_->wake.notify_one();
  // From the consumer itself: the thread holds its own reference to the state and ends
  // after this call.
  joinOrDetachIfCurrent(thread_);
}

DeliveryQueue::Counts DeliveryQueue::counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

size_t DeliveryQueue::capacity() const { return state_->capacity; }

void DeliveryQueue::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->stopping) return;
    SampleBufferRef sample = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->counts.delivered;
    lock.unlock();
    state->consumer(sample);
    sample.reset();  // gives a pool slot back before waiting again
    lock.lock();
  }
}

}  // namespace vellmore::stream
