#pragma once
// Shared memory for frame slots: System V segments (shmget/shmat; shmdt on destruction),
// which a display server can map too (X11's MIT-SHM attaches them by id). Each segment is
// marked for removal as soon as it is mapped (Linux lets others attach it until the last
// detach), so a process that is killed leaves none behind.
#include <cstddef>
#include <cstdint>

namespace vellmore::stream {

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
  // Marks the segment for removal once every process has detached. Done at creation;
  // idempotent.
  void markRemoved();
  // Gives the segment's memory back to the system (for every process that maps it): the
  // pixels are lost, and the pages come back zeroed when next written. False when the
  // system cannot (the memory then stays as it is).
  bool discardPages();

 private:
  int shmId_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool removed_ = false;
};

}  // namespace vellmore::stream
