#include "platform/stream/shm_segment.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/errno_text.h"

namespace vellmore::stream {

ShmSegment::ShmSegment(size_t sizeBytes) : size_(sizeBytes) {
  shmId_ = shmget(IPC_PRIVATE, sizeBytes, IPC_CREAT | 0600);
  if (shmId_ < 0) throw std::runtime_error(std::string("cannot create shared memory: ") + errnoText(errno));
  void* p = shmat(shmId_, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {  // NOLINT(performance-no-int-to-ptr): shmat's failure value
    const int e = errno;
    shmctl(shmId_, IPC_RMID, nullptr);
    throw std::runtime_error(std::string("cannot map shared memory: ") + errnoText(e));
  }
  data_ = static_cast<uint8_t*>(p);
  // Removed at once, so a killed process leaves no segment behind; Linux still lets a
  // display server attach it by id while this process has it mapped.
  markRemoved();
}

ShmSegment::~ShmSegment() {
  if (data_ != nullptr) shmdt(data_);
  markRemoved();
}

bool ShmSegment::discardPages() {
  // A System V segment is shared memory: MADV_REMOVE frees its backing pages, where
  // MADV_DONTNEED would only unmap them from this process.
  return data_ != nullptr && madvise(data_, size_, MADV_REMOVE) == 0;
}

void ShmSegment::markRemoved() {
  if (!removed_ && shmId_ >= 0) shmctl(shmId_, IPC_RMID, nullptr);
  removed_ = true;
}

}  // namespace vellmore::stream
