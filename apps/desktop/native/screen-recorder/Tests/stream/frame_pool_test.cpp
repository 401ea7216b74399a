// The frame pool: a fixed number of slots, a refused acquire when all are out (counted),
// and slots coming back when the last copy of a frame's storage goes on another thread.
#include "platform/stream/frame_pool.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/stream/frame_budget.h"

namespace vellmore::stream {
namespace {

TEST(FramePool, HandsOutEachSlotOnceAndCountsTheRefusals) {
  auto pool = FramePool::create(3, 64);
  EXPECT_EQ(pool->slotCount(), 3u);
  std::vector<size_t> slots;
  for (int i = 0; i < 3; ++i) {
    const auto slot = pool->acquire();
    ASSERT_TRUE(slot);
    slots.push_back(*slot);
    EXPECT_GE(pool->segment(*slot).size(), 64u);
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<size_t>{0, 1, 2}));
  EXPECT_FALSE(pool->acquire());
  EXPECT_FALSE(pool->acquire());
  EXPECT_EQ(pool->counts(), (FramePool::Counts{3, 2}));
  pool->release(slots[1]);
  EXPECT_EQ(pool->acquire(), slots[1]);
}

TEST(FramePool, APreferredSlotComesBackWithItsPixelsWhateverWasReleasedSince) {
  auto pool = FramePool::create(3, 64);
  const auto first = pool->acquire(), second = pool->acquire();
  ASSERT_TRUE(first && second);
  pool->segment(*first).data()[0] = 42;
  pool->lease(*first).reset();  // the last picture let go...
  pool->release(*second);       // ...and another slot freed since, on another path
  EXPECT_EQ(pool->acquirePreferring(*first), first);
  EXPECT_EQ(pool->segment(*first).data()[0], 42);
  // Taken already: any free slot, as acquire() gives.
  const auto other = pool->acquirePreferring(*first);
  ASSERT_TRUE(other);
  EXPECT_NE(other, first);
  EXPECT_TRUE(pool->acquirePreferring(*first));
  EXPECT_FALSE(pool->acquirePreferring(*first));
  EXPECT_EQ(pool->counts(), (FramePool::Counts{5, 1}));
}

TEST(FramePool, ASlotComesBackWhenItsLastFrameGoesOnAnotherThread) {
  auto pool = FramePool::create(1, 64);
  const auto slot = pool->acquire();
  ASSERT_TRUE(slot);
  std::shared_ptr<const void> storage = pool->lease(*slot);
  std::shared_ptr<const void> copy = storage;  // a frame handed on: two owners
  std::weak_ptr<FramePool> watch = pool;
  pool.reset();  // the stream went; the frames keep the pool
  ASSERT_FALSE(watch.expired());
  storage.reset();
  EXPECT_EQ(watch.lock()->freeCount(), 0u);
  std::thread consumer([frame = std::move(copy)]() mutable { frame.reset(); });
  consumer.join();
  EXPECT_TRUE(watch.expired());  // the last frame returned its slot and let the pool go

  auto again = FramePool::create(1, 64);
  auto lease = again->lease(*again->acquire());
  std::thread([frame = std::move(lease)]() mutable { frame.reset(); }).join();
  EXPECT_EQ(again->freeCount(), 1u);
  EXPECT_TRUE(again->acquire());
}

TEST(FramePool, ItsSegmentsAreMarkedForRemovalAtOnceSoAKilledProcessLeavesNone) {
  auto pool = FramePool::create(2, 4096);
  for (size_t i = 0; i < pool->slotCount(); ++i) {
    shmid_ds status{};
    ASSERT_EQ(shmctl(pool->segment(i).shmId(), IPC_STAT, &status), 0);
    EXPECT_NE(status.shm_perm.mode & SHM_DEST, 0u) << "slot " << i;
    pool->segment(i).data()[0] = 1;  // still mapped and usable
  }
}

}  // namespace
}  // namespace vellmore::stream
