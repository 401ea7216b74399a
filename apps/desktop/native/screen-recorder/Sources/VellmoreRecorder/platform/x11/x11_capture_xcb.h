#pragma once
// Server-side ids of the capture stream (pixmaps, pictures, damage objects) owned by RAII:
// each released with its own free request while the connection is still open; and the
// extensions a grab needs. Replies and errors go through X11Connection. Grab thread only.
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

namespace vellmore::x11capture {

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
