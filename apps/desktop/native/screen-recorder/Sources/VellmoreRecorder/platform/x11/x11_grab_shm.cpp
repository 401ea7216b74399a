/*
 * Ties a shared memory segment to the X server while a ShmAttachment lives: attach() sends a
 * checked request, and reset() undoes it on destruction or before a move assignment takes over
 * another attachment.
 */
#include "platform/x11/x11_grab_shm.h"


namespace vellmore::x11capture {

std::optional<ShmAttachment> ShmAttachment::attach(x11::X11Connection& connection, ShmSegment& segment,
                                                   std::string* errorText) {
  xcb_connection_t* c = connection.get();
  ShmAttachment a;
  a.c_ = c;
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  if (auto error = connection.check(xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(segment.shmId()), 0))) {
    if (errorText) *errorText = "the X server cannot attach shared memory (X error " + std::to_string(error->errorCode) + ")";
    return std::nullopt;
  }
  // Set only once the server has accepted: on the error path above seg_ is still 0, so destroying
  // a sends no detach.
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

}  // namespace vellmore::x11capture
