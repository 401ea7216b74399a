#pragma once
// A fixed number of equally sized frame slots in shared memory. acquire() hands out a free
// slot or nothing (the caller drops the frame: the pool never grows and never waits for a
// frame); the slot returns when the last reference to its frame storage goes, on any thread.
//
// Memory: a slot costs memory only once written, and only while the path needs it. Slots
// go out most recently freed first, so a path that needs n at once keeps cycling the same
// n; a slot left free for kSpareAfterNs is spare (a burst needed it, the path no longer
// does; platform/spare_memory.h), and discardSpare() gives its pages back to the system. A
// 2160p slot takes 12-18 ms to give back and 50-130 ms to fault in again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/spare_memory.h"
#include "platform/stream/shm_segment.h"

namespace vellmore::stream {

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  struct Counts {
    uint64_t acquired = 0;   // slots handed out
    uint64_t exhausted = 0;  // acquire() calls that found every slot in use (dropped frames)
    uint64_t discarded = 0;  // times a spare slot's memory went back to the system
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  // How long a slot stays free before it is spare (nanoseconds).
  static constexpr int64_t kSpareAfterNs = vellmore::kSpareAfterNs;
  // The host clock in nanoseconds; tests give their own.
  using Clock = std::function<int64_t()>;

  // `slotCount` segments of `slotBytes` each. Throws std::runtime_error without memory.
  static std::shared_ptr<FramePool> create(size_t slotCount, size_t slotBytes, Clock clock = {});

  size_t slotCount() const { return segments_.size(); }
  ShmSegment& segment(size_t index) { return *segments_[index]; }

  // A free slot's index, or none when every slot is in use. Slots go out most recently
  // released first, so spare slots stay untouched. Any thread.
  std::optional<size_t> acquire();
  struct Preferred {
    size_t index = 0;
    bool pixelsKept = false;  // it is the slot asked for, with its pixels
  };
  // Slot `index` when it is free and still has its pixels as its last frame left them;
  // else as acquire(). For a producer that let its last picture go to grab the next one
  // into the same memory: when that grab writes nothing, the slot still shows the last
  // picture. Any thread.
  std::optional<Preferred> acquirePreferring(size_t index);
  // Storage that keeps slot `index` out of the pool until its last copy goes; the copies
  // may be released on any thread. The storage keeps the pool alive.
  std::shared_ptr<const void> lease(size_t index);
  // Returns a slot that was acquired but never leased. Any thread.
  void release(size_t index);
  // Gives back the memory of every spare slot (free for kSpareAfterNs). For the producer,
  // between frames: it takes a few milliseconds per slot given back, and an acquire() on
  // another thread meanwhile does not get those slots. A producer that keeps its last
  // picture itself calls it on a still picture too, so every free slot goes in time.
  void discardSpare();
  size_t freeCount() const;
  // Slots whose memory is in use: written since they were last given back.
  size_t residentCount() const;
  Counts counts() const;

 private:
  struct Slot {
    bool resident = false;  // written since created or last discarded
    int64_t freedAtNs = 0;  // when it was last freed
  };
  FramePool() = default;
  // Takes slot `index` out of the free list. Under mutex_.
  void takeLocked(size_t index);

  Clock clock_;
  std::vector<std::unique_ptr<ShmSegment>> segments_;
  mutable std::mutex mutex_;
  std::vector<size_t> free_;  // guarded by mutex_; the back goes out first
  std::vector<Slot> slots_;   // guarded by mutex_
  Counts counts_;             // guarded by mutex_
};

}  // namespace vellmore::stream
