#pragma once
// The X server's side of shared frame memory for MIT-SHM grabs. A ShmSegment (the
// process's memory, platform/stream) is attached by a separate ShmAttachment owned by the
// grab thread, so frames handed to the engine may outlive the X connection.
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <optional>
#include <string>

#include "platform/stream/shm_segment.h"
#include "platform/x11/x11_connection.h"

namespace vellmore::x11capture {

using stream::ShmSegment;

// The X server's attachment of one segment; detached on destruction while the
// connection is alive.
class ShmAttachment {
 public:
  ShmAttachment() = default;
  // Attaches `segment` read-write; gives a readable error text on failure.
  static std::optional<ShmAttachment> attach(x11::X11Connection& connection, ShmSegment& segment,
                                             std::string* errorText);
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

}  // namespace vellmore::x11capture
