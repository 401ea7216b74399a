// The delivery queue between a producer and a consumer: capacity, the drop policy (the new
// sample goes), order, and stopping from another thread or from the consumer itself.
#include "platform/stream/delivery_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace vellmore::stream {
namespace {

SampleBufferRef sampleNumber(int64_t n) {
  return SampleBuffer::makeVideo(nullptr, SampleTiming{MediaTime::invalid(), MediaTime::make(n, 1), MediaTime::invalid()},
                                 FrameStatus::Idle);
}

// A consumer that records the samples' numbers and can be held inside its first call.
struct HeldConsumer {
  std::binary_semaphore entered{0};
  std::binary_semaphore release{0};
  std::atomic<bool> holdFirst{true};
  std::mutex mutex;
  std::vector<int64_t> seen;

  DeliveryQueue::Consumer consumer() {
    return [this](const SampleBufferRef& sample) {
      {
        std::lock_guard lock(mutex);
        seen.push_back(sample->presentationTime().value);
      }
      if (holdFirst.exchange(false)) {
        entered.release();
        release.acquire();
      }
    };
  }
  std::vector<int64_t> numbers() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

TEST(DeliveryQueue, AFullQueueDropsTheNewSampleAndKeepsTheQueuedOnesInOrder) {
  HeldConsumer held;
  DeliveryQueue queue(2, held.consumer());
  EXPECT_EQ(queue.capacity(), 2u);
  ASSERT_TRUE(queue.push(sampleNumber(1)));
  held.entered.acquire();  // 1 is in the consumer; the queue is empty again
  EXPECT_TRUE(queue.push(sampleNumber(2)));
  EXPECT_TRUE(queue.push(sampleNumber(3)));
  EXPECT_FALSE(queue.push(sampleNumber(4)));  // full: the newest goes
  EXPECT_EQ(queue.counts(), (DeliveryQueue::Counts{1, 1}));
  held.release.release();
  queue.stop();  // waits for the running call; 2 and 3 may or may not have been delivered
  const std::vector<int64_t> seen = held.numbers();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen.front(), 1);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int64_t>(i + 1));
  EXPECT_FALSE(queue.push(sampleNumber(5)));  // stopped
  EXPECT_EQ(queue.counts().dropped, 2u);
}

TEST(DeliveryQueue, StopFromAnotherThreadWaitsForTheRunningCallAndDiscardsTheRest) {
  HeldConsumer held;
  DeliveryQueue queue(2, held.consumer());
  std::atomic<bool> callEnded{false};
  ASSERT_TRUE(queue.push(sampleNumber(1)));
  held.entered.acquire();
  ASSERT_TRUE(queue.push(sampleNumber(2)));
  std::promise<bool> endedWhenStopReturned;
  std::thread stopper([&] {
    queue.stop();
    endedWhenStopReturned.set_value(callEnded.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let stop() reach its wait
  callEnded = true;
  held.release.release();
  EXPECT_TRUE(endedWhenStopReturned.get_future().get());
  stopper.join();
  EXPECT_EQ(held.numbers(), std::vector<int64_t>{1});  // 2 was discarded, never delivered
  EXPECT_EQ(queue.counts().delivered, 1u);
}

TEST(DeliveryQueue, TheConsumerMayStopAndDestroyItsOwnQueue) {
  // Stopping from inside the consumer returns at once; no later call starts.
  {
    // Shared with the consumer: its thread may still be returning after the test moved on.
    auto done = std::make_shared<std::binary_semaphore>(0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto self = std::make_shared<std::atomic<DeliveryQueue*>>(nullptr);
    DeliveryQueue queue(4, [done, calls, self](const SampleBufferRef&) {
      ++*calls;
      self->load()->stop();
      done->release();
    });
    self->store(&queue);
    ASSERT_TRUE(queue.push(sampleNumber(1)));
    done->acquire();
    EXPECT_FALSE(queue.push(sampleNumber(2)));
    EXPECT_EQ(calls->load(), 1);
  }
  // Destroying the queue from its consumer (the last owner letting go inside a callback):
  // the thread finishes that call without touching the destroyed object.
  for (int round = 0; round < 20; ++round) {
    auto pushed = std::make_shared<std::binary_semaphore>(0);
    auto done = std::make_shared<std::binary_semaphore>(0);
    auto queue = std::make_shared<std::unique_ptr<DeliveryQueue>>();
    std::weak_ptr<std::unique_ptr<DeliveryQueue>> owner = queue;
    *queue = std::make_unique<DeliveryQueue>(2, [owner, pushed, done](const SampleBufferRef&) {
      pushed->acquire();  // the producer is out of push(): nobody else uses the queue now
      if (auto held = owner.lock()) held->reset();
      done->release();
    });
    ASSERT_TRUE((*queue)->push(sampleNumber(round)));
    pushed->release();
    done->acquire();
    EXPECT_EQ(*queue, nullptr);
  }
}

}  // namespace
}  // namespace vellmore::stream
