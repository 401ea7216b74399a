#pragma once
// Shared-memory frame memory for MIT-SHM grabs.
//
// A ShmSegment is process-side memory (shmget/shmat; shmdt on destruction). The X
// server's attachment to it (an xcb_shm_seg_t) is a separate ShmAttachment owned by the
// grab thread, so frames handed to the engine may outlive the X connection.
//
// A FramePool holds a fixed number of equally sized segments. acquire() hands out a free
// one or nothing (the caller drops the frame: the pool never grows and never waits);
// the slot returns when the last reference to its frame storage goes, on any thread.
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellmore::x11capture {

class ShmSegment {
 public:
  // Throws std::runtime_error when the system has no room for the segment.
  explicit ShmSegment(size_t sizeBytes);
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  int shmId() const { return shmId_; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Marks the segment for removal once every process has detached (call after the X
  // server attached it), so a crash leaves nothing behind.
  void markRemoved();

 private:
  int shmId_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool removed_ = false;
};

// The X server's attachment of one segment; detached on destruction while the
// connection is alive.
class ShmAttachment {
 public:
  ShmAttachment() = default;
  // Attaches `segment` read-write; gives a readable error text on failure.
  static std::optional<ShmAttachment> attach(xcb_connection_t* c, ShmSegment& segment, std::string* errorText);
  ~ShmAttachment() { reset(); }
  ShmAttachment(ShmAttachment&& o) noexcept : c_(o.c_), seg_(o.seg_) { o.seg_ = 0; }
  ShmAttachment& operator=(ShmAttachment&& o) noexcept;
  ShmAttachment(const ShmAttachment&) = delete;
  ShmAttachment& operator=(const ShmAttachment&) = delete;
  xcb_shm_seg_t id() const { return seg_; }
  void reset();

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
};

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  // `slotCount` segments of `slotBytes` each.
  static std::shared_ptr<FramePool> create(size_t slotCount, size_t slotBytes);

  size_t slotCount() const { return segments_.size(); }
  ShmSegment& segment(size_t index) { return *segments_[index]; }

  // A free slot's index, or none when every slot is in use.
  std::optional<size_t> acquire();
  // Storage that keeps slot `index` out of the pool until its last copy goes.
  std::shared_ptr<const void> lease(size_t index);
  // Returns a slot that was acquired but never leased.
  void release(size_t index);
  size_t freeCount() const;

 private:
  FramePool() = default;
  std::vector<std::unique_ptr<ShmSegment>> segments_;
  mutable std::mutex mutex_;
  std::vector<size_t> free_;  // guarded by mutex_
};

}  // namespace vellmore::x11capture
