#pragma once
// A fixed number of equally sized frame slots in shared memory. acquire() hands out a free
// slot or nothing (the caller drops the frame: the pool never grows and never waits); the
// slot returns when the last reference to its frame storage goes, on any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/stream/shm_segment.h"

namespace vellmore::stream {

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  struct Counts {
    uint64_t acquired = 0;   // slots handed out
    uint64_t exhausted = 0;  // acquire() calls that found every slot in use (dropped frames)
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  // `slotCount` segments of `slotBytes` each. Throws std::runtime_error without memory.
  static std::shared_ptr<FramePool> create(size_t slotCount, size_t slotBytes);

  size_t slotCount() const { return segments_.size(); }
  ShmSegment& segment(size_t index) { return *segments_[index]; }

  // A free slot's index, or none when every slot is in use. Slots go out most recently
  // released first, so spare slots stay untouched. Any thread.
  std::optional<size_t> acquire();
  // Slot `index` when it is free, with its pixels as its last frame left them; else as
  // acquire(). For a producer that let its last picture go to grab the next one into the
  // same memory: when that grab writes nothing, the slot still shows the last picture.
  // Any thread.
  std::optional<size_t> acquirePreferring(size_t index);
  // Storage that keeps slot `index` out of the pool until its last copy goes; the copies
  // may be released on any thread. The storage keeps the pool alive.
  std::shared_ptr<const void> lease(size_t index);
  // Returns a slot that was acquired but never leased.
  void release(size_t index);
  size_t freeCount() const;
  Counts counts() const;

 private:
  FramePool() = default;
  std::vector<std::unique_ptr<ShmSegment>> segments_;
  mutable std::mutex mutex_;
  std::vector<size_t> free_;  // guarded by mutex_
  Counts counts_;             // guarded by mutex_
};

}  // namespace vellmore::stream
