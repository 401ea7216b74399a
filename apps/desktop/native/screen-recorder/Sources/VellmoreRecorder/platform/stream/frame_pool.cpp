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
  return pool;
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
  free_.pop_back();
  ++counts_.acquired;
  return index;
}

std::optional<size_t> FramePool::acquirePreferring(size_t index) {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = std::find(free_.begin(), free_.end(), index); found != free_.end()) {
      free_.erase(found);
      ++counts_.acquired;
      return index;
    }
  }
  return acquire();
}

void FramePool::release(size_t index) {
  std::lock_guard lock(mutex_);
  free_.push_back(index);
}

size_t FramePool::freeCount() const {
  std::lock_guard lock(mutex_);
  return free_.size();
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
