/*
 * Hands out shared-memory slots by index and takes them back. An index sits in free_ while nobody
 * uses it, and the back of that list goes out first, so recently released slots are reused and the
 * rest age until discardSpare gives back their pages. mutex_ guards the free list, the slot states
 * and the counts. A frame normally returns its slot through the pointer made by lease.
 */
#include "platform/stream/frame_pool.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/diagnostic_log.h"

namespace vellmore::stream {

std::shared_ptr<FramePool> FramePool::create(size_t slotCount, size_t slotBytes, Clock clock) {
  std::shared_ptr<FramePool> pool(new FramePool());
  pool->clock_ = clock ? std::move(clock) : Clock(hostTimeNanoseconds);
  for (size_t i = 0; i < slotCount; ++i) {
    pool->segments_.push_back(std::make_unique<ShmSegment>(slotBytes));
    // Filled in reverse so slot 0 goes out first: three slots give 2, 1, 0, taken from the back.
    pool->free_.push_back(slotCount - 1 - i);
  }
  pool->slots_.resize(slotCount);
  return pool;
}

void FramePool::takeLocked(size_t index) {
  // The caller holds mutex_ and has made sure index is in free_; erasing end() would be undefined.
  free_.erase(std::find(free_.begin(), free_.end(), index));
  slots_[index].resident = true;  // about to be written
  ++counts_.acquired;
}

std::optional<size_t> FramePool::acquire() {
  std::unique_lock lock(mutex_);
  if (free_.empty()) {
    ++counts_.exhausted;
    lock.unlock();
    logLine("drop", "frame: no free capture slot (all ", segments_.size(), " are still held downstream)");
    return std::nullopt;
  }
  const size_t index = free_.back();
  takeLocked(index);
  return index;
}

std::optional<FramePool::Preferred> FramePool::acquirePreferring(size_t index) {
  {
    std::lock_guard lock(mutex_);
    // A slot that is not resident has lost its old pixels, so it does not count as the preferred
    // one even when free.
    if (index < slots_.size() && slots_[index].resident &&
        std::find(free_.begin(), free_.end(), index) != free_.end()) {
      takeLocked(index);
      return Preferred{index, true};
    }
  }
  // acquire locks mutex_ itself, so the block above must end first. It may still return the same
  // index, but with false.
  if (const auto other = acquire()) return Preferred{*other, false};
  return std::nullopt;
}

void FramePool::release(size_t index) {
  const int64_t now = clock_();
  std::lock_guard lock(mutex_);
  slots_[index].freedAtNs = now;
  free_.push_back(index);
}

void FramePool::discardSpare() {
  const int64_t now = clock_();
  std::vector<size_t> spare;
  {
    std::lock_guard lock(mutex_);
    for (const size_t index : free_) {
      if (isSpare(slots_[index].resident, slots_[index].freedAtNs, now)) spare.push_back(index);
    }
    if (spare.empty()) return;
    // Out of the free list while their pages go, so nobody writes pixels the discard
    // would zero.
    std::erase_if(free_, [&](size_t index) { return std::find(spare.begin(), spare.end(), index) != spare.end(); });
  }
  std::vector<bool> discarded;
  // Runs without the lock so that other threads can acquire and release meanwhile; these slots are
  // invisible to them until put back.
  for (const size_t index : spare) discarded.push_back(segments_[index]->discardPages());
  size_t keep = 0;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < spare.size(); ++i) {
      // A slot whose discard failed stays resident with its old freedAtNs, so the next call tries
      // it again.
      if (discarded[i]) {
        slots_[spare[i]].resident = false;
        ++counts_.discarded;
      }
    }
    // Behind the free slots that kept their memory, so those go out first.
    free_.insert(free_.begin(), spare.begin(), spare.end());
    // Moves slots without memory to the front, the last to go out, and otherwise keeps the order.
    // If slot 3 failed to discard, 3, 5, 1 with 5 not resident becomes 5, 3, 1.
    std::stable_partition(free_.begin(), free_.end(), [this](size_t index) { return !slots_[index].resident; });
    keep = static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.resident; }));
  }
  logLine("capture", "frame pool: ", spare.size(), " spare slot(s) gave their memory back, ", keep, " of ",
          segments_.size(), " keep theirs");
}

size_t FramePool::freeCount() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

size_t FramePool::residentCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.resident; }));
}

FramePool::Counts FramePool::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

// Dropping the last copy of the pointer calls release, on whichever thread that happens. A leased
// index must not be released by hand as well: it would be in free_ twice and two frames could
// share one slot.
std::shared_ptr<const void> FramePool::lease(size_t index) {
  // The deleter holds the pool, so the memory outlives the stream if a frame does.
  return std::shared_ptr<const void>(segments_[index]->data(),
                                     [pool = shared_from_this(), index](const void*) { pool->release(index); });
}

}  // namespace vellmore::stream
