// The frame pool: a fixed number of slots, a refused acquire when all are out (counted),
// slots coming back when the last copy of a frame's storage goes on another thread, and
// spare slots giving their memory back (pages the system no longer holds for the segment).
#include "platform/stream/frame_pool.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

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
  const auto preferred = pool->acquirePreferring(*first);
  ASSERT_TRUE(preferred);
  EXPECT_EQ(preferred->index, first);
  EXPECT_TRUE(preferred->pixelsKept);
  EXPECT_EQ(pool->segment(*first).data()[0], 42);
  // Taken already: any free slot, as acquire() gives.
  const auto other = pool->acquirePreferring(*first);
  ASSERT_TRUE(other);
  EXPECT_NE(other->index, first);
  EXPECT_FALSE(other->pixelsKept);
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

// Pages of the segment the system holds (mincore: shared memory pages in memory).
size_t residentPages(ShmSegment& segment) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> map((segment.size() + page - 1) / page);
  if (mincore(segment.data(), segment.size(), map.data()) != 0) return SIZE_MAX;
  return static_cast<size_t>(std::count_if(map.begin(), map.end(), [](unsigned char bits) { return bits & 1; }));
}

void fill(ShmSegment& segment, uint8_t value) { std::fill_n(segment.data(), segment.size(), value); }

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<int64_t> now = std::make_shared<int64_t>(1'000'000'000);
  FramePool::Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(int64_t ns) const { *now += ns; }
};

TEST(FramePool, SlotsABurstNeededGiveTheirMemoryBackOnceLeftFreeLongEnough) {
  ManualClock time;
  auto pool = FramePool::create(3, 64 * 1024, time.clock());
  // A burst: two slots written at once.
  const auto first = pool->acquire(), second = pool->acquire();
  ASSERT_TRUE(first && second);
  fill(pool->segment(*first), 1);
  fill(pool->segment(*second), 2);
  pool->release(*second);
  pool->release(*first);
  EXPECT_EQ(pool->residentCount(), 2u);
  // Then one at a time, for not quite the spare time: the slot freed last goes out each
  // time, the other stays free and keeps its memory.
  for (int i = 0; i < 10; ++i) {
    time.advance(FramePool::kSpareAfterNs / 10 - 1);
    const auto slot = pool->acquire();
    ASSERT_EQ(slot, first);
    fill(pool->segment(*slot), 3);
    pool->release(*slot);
    pool->discardSpare();
  }
  EXPECT_EQ(pool->residentCount(), 2u);
  EXPECT_GT(residentPages(pool->segment(*second)), 0u);
  // Free for the whole spare time: its pages go, the cycling slot keeps its own and its pixels.
  time.advance(10);
  pool->discardSpare();
  EXPECT_EQ(pool->residentCount(), 1u);
  EXPECT_EQ(pool->counts().discarded, 1u);
  EXPECT_EQ(residentPages(pool->segment(*second)), 0u);
  EXPECT_EQ(pool->segment(*first).data()[100], 3);

  // Needed again: it comes out after the slot that kept its memory, zeroed, and works.
  const auto again = pool->acquire(), other = pool->acquire();
  EXPECT_EQ(again, first);
  ASSERT_TRUE(other);
  EXPECT_NE(other, first);
  EXPECT_EQ(pool->segment(*other).data()[0], 0);
  fill(pool->segment(*other), 4);
  EXPECT_EQ(pool->segment(*other).data()[64 * 1024 - 1], 4);
  EXPECT_EQ(pool->residentCount(), 2u);
  EXPECT_EQ(pool->counts().exhausted, 0u);
}

TEST(FramePool, ASlotThatGaveItsPixelsAwayIsNotHandedOutAsIfItKeptThem) {
  ManualClock time;
  auto pool = FramePool::create(2, 64 * 1024, time.clock());
  const auto shown = pool->acquire();
  ASSERT_TRUE(shown);
  fill(pool->segment(*shown), 7);
  pool->release(*shown);
  time.advance(FramePool::kSpareAfterNs);
  pool->discardSpare();
  EXPECT_EQ(residentPages(pool->segment(*shown)), 0u);
  const auto taken = pool->acquirePreferring(*shown);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->pixelsKept);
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
