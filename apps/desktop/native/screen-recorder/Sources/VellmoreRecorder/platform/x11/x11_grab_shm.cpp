#include "platform/x11/x11_grab_shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/x11/x11_capture_xcb.h"

namespace vellmore::x11capture {

ShmSegment::ShmSegment(size_t sizeBytes) : size_(sizeBytes) {
  shmId_ = shmget(IPC_PRIVATE, sizeBytes, IPC_CREAT | 0600);
  if (shmId_ < 0) throw std::runtime_error(std::string("cannot create shared memory: ") + std::strerror(errno));
  void* p = shmat(shmId_, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    const int e = errno;
    shmctl(shmId_, IPC_RMID, nullptr);
    throw std::runtime_error(std::string("cannot map shared memory: ") + std::strerror(e));
  }
  data_ = static_cast<uint8_t*>(p);
}

ShmSegment::~ShmSegment() {
  if (data_ != nullptr) shmdt(data_);
  markRemoved();
}

void ShmSegment::markRemoved() {
  if (!removed_ && shmId_ >= 0) shmctl(shmId_, IPC_RMID, nullptr);
  removed_ = true;
}

std::optional<ShmAttachment> ShmAttachment::attach(xcb_connection_t* c, ShmSegment& segment, std::string* errorText) {
  ShmAttachment a;
  a.c_ = c;
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  if (auto error = checkRequest(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(segment.shmId()), 0))) {
    if (errorText) *errorText = "the X server cannot attach shared memory (X error " + std::to_string(error->error_code) + ")";
    return std::nullopt;
  }
  a.seg_ = seg;
  segment.markRemoved();
  return a;
}

ShmAttachment& ShmAttachment::operator=(ShmAttachment&& o) noexcept {
  if (this != &o) {
    reset();
    c_ = o.c_;
    seg_ = o.seg_;
    o.seg_ = 0;
  }
  return *this;
}

void ShmAttachment::reset() {
  if (seg_ != 0 && c_ != nullptr && !xcb_connection_has_error(c_)) xcb_shm_detach(c_, seg_);
  seg_ = 0;
}

std::shared_ptr<FramePool> FramePool::create(size_t slotCount, size_t slotBytes) {
  std::shared_ptr<FramePool> pool(new FramePool());
  for (size_t i = 0; i < slotCount; ++i) {
    pool->segments_.push_back(std::make_unique<ShmSegment>(slotBytes));
    pool->free_.push_back(slotCount - 1 - i);
  }
  return pool;
}

std::optional<size_t> FramePool::acquire() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return std::nullopt;
  const size_t index = free_.back();
  free_.pop_back();
  return index;
}

void FramePool::release(size_t index) {
  std::lock_guard lock(mutex_);
  free_.push_back(index);
}

size_t FramePool::freeCount() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

std::shared_ptr<const void> FramePool::lease(size_t index) {
  // The deleter holds the pool, so the memory outlives the stream if a frame does.
  return std::shared_ptr<const void>(segments_[index]->data(),
                                     [pool = shared_from_this(), index](const void*) { pool->release(index); });
}

}  // namespace vellmore::x11capture
