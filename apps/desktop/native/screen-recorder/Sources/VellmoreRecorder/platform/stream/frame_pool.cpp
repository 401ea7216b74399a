#include "platform/stream/frame_pool.h"

#include <algorithm>

#include "platform/diagnostic_log.h"

namespace vellmore::stream {

std::shared_ptr<FramePool> FramePool::create(size_t slotCount, size_t slotBytes) {
  std::shared_ptr<FramePool> pool(new FramePool());
  for (size_t i = 0; i < slotCount; ++i) {
    pool->segments_.push_back(std::make_unique<ShmSegment>(slotBytes));
    pool->free_.push_back(slotCount - 1 - i);
  }
  pool->slots_.resize(slotCount);
  return pool;
}

void FramePool::takeLocked(size_t index) {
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
    if (index < slots_.size() && slots_[index].resident &&
        std::find(free_.begin(), free_.end(), index) != free_.end()) {
      takeLocked(index);
      return Preferred{index, true};
    }
  }
  if (const auto other = acquire()) return Preferred{*other, false};
  return std::nullopt;
}

void FramePool::release(size_t index) {
  std::lock_guard lock(mutex_);
  ++releases_;
  slots_[index].freedAt = releases_;
  // The spare ones (free through kSpareReleases releases) go to the bottom of the list,
  // behind the slots that kept their memory, so those are handed out first.
  std::vector<size_t> spare;
  for (const size_t other : free_) {
    if (slots_[other].resident && releases_ - slots_[other].freedAt >= kSpareReleases) spare.push_back(other);
  }
  for (const size_t other : spare) discardLocked(other);
  if (!spare.empty()) {
    std::stable_partition(free_.begin(), free_.end(), [this](size_t slot) { return !slots_[slot].resident; });
    logLine("capture", "frame pool: ", spare.size(), " spare slot(s) gave their memory back, ",
            std::count_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.resident; }),
            " of ", slots_.size(), " keep theirs");
  }
  free_.push_back(index);
}

void FramePool::discardFree() {
  std::lock_guard lock(mutex_);
  for (const size_t index : free_) {
    if (slots_[index].resident) discardLocked(index);
  }
}

void FramePool::discardLocked(size_t index) {
  // Done under the lock: a producer must not write pixels the discard would then zero. It
  // takes about a millisecond per 8 MB, and happens only when the path needs fewer slots.
  if (segments_[index]->discardPages()) {
    slots_[index].resident = false;
    ++counts_.discarded;
  }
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

std::shared_ptr<const void> FramePool::lease(size_t index) {
  // The deleter holds the pool, so the memory outlives the stream if a frame does.
  return std::shared_ptr<const void>(segments_[index]->data(),
                                     [pool = shared_from_this(), index](const void*) { pool->release(index); });
}

}  // namespace vellmore::stream
