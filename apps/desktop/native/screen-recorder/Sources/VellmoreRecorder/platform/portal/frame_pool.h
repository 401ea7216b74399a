#pragma once
// A fixed set of equally sized frame buffers in process memory. acquire() hands out a free
// slot or nothing (the caller drops its frame: the pool never grows and never waits); a
// slot returns when the last reference to its storage goes, on any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vellmore::portal {

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  static std::shared_ptr<FramePool> create(size_t slotCount, size_t slotBytes) {
    auto pool = std::shared_ptr<FramePool>(new FramePool());
    for (size_t i = 0; i < slotCount; ++i) {
      pool->slots_.push_back(std::make_unique<uint8_t[]>(slotBytes));
      pool->free_.push_back(i);
    }
    return pool;
  }

  struct Lease {
    uint8_t* data = nullptr;
    std::shared_ptr<const void> storage;  // keeps the slot out of the pool
  };
  // A free slot, leased until the last copy of its storage goes; none when all are in use.
  std::optional<Lease> acquire() {
    size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      if (free_.empty()) return std::nullopt;
      index = free_.back();
      free_.pop_back();
    }
    auto self = shared_from_this();
    uint8_t* data = slots_[index].get();
    return Lease{data, std::shared_ptr<const void>(data, [self, index](const void*) {
                   std::lock_guard lock(self->mutex_);
                   self->free_.push_back(index);
                 })};
  }
  size_t freeCount() const {
    std::lock_guard lock(mutex_);
    return free_.size();
  }

 private:
  FramePool() = default;
  std::vector<std::unique_ptr<uint8_t[]>> slots_;
  mutable std::mutex mutex_;
  std::vector<size_t> free_;  // guarded by mutex_
};

}  // namespace vellmore::portal
