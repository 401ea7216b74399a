#pragma once
// Small RAII wrappers around XCB for the capture stream: the connection, replies and
// errors (malloc'd by xcb, released with free()), and server-side ids (windows, pixmaps,
// pictures, damage objects) released with their own free request while the connection
// is still open. All of it is used on the stream's grab thread only.
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/x11/x11_connection.h"

namespace vellmore::x11capture {

// The backend's handle types: replies and errors as xcb hands them out, and the connection.
using x11::XcbError;
using x11::XcbReply;
using XcbConnection = x11::ConnectionHandle;

// Calls `request(connection, cookie, &error)` and gives the reply, with the error (if
// any) stored in `error`.
template <typename Reply, typename Cookie, typename Fn>
XcbReply<Reply> takeReply(xcb_connection_t* c, Cookie cookie, Fn replyFn, XcbError* error = nullptr) {
  xcb_generic_error_t* raw = nullptr;
  XcbReply<Reply> reply(replyFn(c, cookie, &raw));
  XcbError owned(raw);
  if (error) *error = std::move(owned);
  return reply;
}

// The error of a checked void request, or none.
inline XcbError checkRequest(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  return XcbError(xcb_request_check(c, cookie));
}

// A server-side resource id with the request that frees it. Move-only; the connection
// must outlive it.
class XcbResource {
 public:
  using FreeFn = xcb_void_cookie_t (*)(xcb_connection_t*, uint32_t);
  XcbResource() = default;
  XcbResource(xcb_connection_t* c, uint32_t id, FreeFn freeFn) : c_(c), id_(id), free_(freeFn) {}
  ~XcbResource() { reset(); }
  XcbResource(XcbResource&& o) noexcept : c_(o.c_), id_(o.id_), free_(o.free_) { o.id_ = 0; }
  XcbResource& operator=(XcbResource&& o) noexcept {
    if (this != &o) {
      reset();
      c_ = o.c_;
      id_ = o.id_;
      free_ = o.free_;
      o.id_ = 0;
    }
    return *this;
  }
  XcbResource(const XcbResource&) = delete;
  XcbResource& operator=(const XcbResource&) = delete;

  uint32_t id() const { return id_; }
  explicit operator bool() const { return id_ != 0; }
  void reset() {
    // Freeing an id of a destroyed window's pixmap can fail; that error arrives as an
    // event and is ignored there.
    if (id_ != 0 && c_ != nullptr && free_ != nullptr && !xcb_connection_has_error(c_)) free_(c_, id_);
    id_ = 0;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  uint32_t id_ = 0;
  FreeFn free_ = nullptr;
};

inline xcb_void_cookie_t freePixmap(xcb_connection_t* c, uint32_t id) { return xcb_free_pixmap(c, id); }
inline xcb_void_cookie_t freePicture(xcb_connection_t* c, uint32_t id) { return xcb_render_free_picture(c, id); }
inline xcb_void_cookie_t destroyDamage(xcb_connection_t* c, uint32_t id) { return xcb_damage_destroy(c, id); }
inline xcb_void_cookie_t freeGc(xcb_connection_t* c, uint32_t id) { return xcb_free_gc(c, id); }

// Major opcode and first event of an extension, when the server has it.
struct ExtensionInfo {
  uint8_t majorOpcode = 0;
  uint8_t firstEvent = 0;
};
inline std::optional<ExtensionInfo> queryExtension(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);  // owned by xcb
  if (r == nullptr || !r->present) return std::nullopt;
  return ExtensionInfo{r->major_opcode, r->first_event};
}

}  // namespace vellmore::x11capture
