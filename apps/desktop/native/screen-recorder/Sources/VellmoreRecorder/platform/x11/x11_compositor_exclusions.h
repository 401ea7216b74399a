#pragma once
// A display image without some applications' windows, composed by the X server with
// XRender: the root background, then every viewable top-level window's own Composite
// pixmap in stacking order (bottom to top), skipping the windows of excluded
// applications, so what lies beneath them shows. Grab thread only.
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/stream/frame_geometry.h"
#include "platform/x11/x11_capture_xcb.h"

namespace vellmore::x11capture {

using stream::PixelRect;

class ExclusionCompositor {
 public:
  // Redirects the root's children (automatic mode: the screen still shows them) and
  // makes the target pixmap of `region` (root coordinates). Windows whose WM_CLASS class
  // (or that of the client window inside a frame) is in `excludedClasses` are left out,
  // unless their id (or their client's) is in `exceptedWindows`. Gives an error text
  // when the server refuses.
  static std::unique_ptr<ExclusionCompositor> create(xcb_connection_t* c, const xcb_screen_t& screen,
                                                     PixelRect region, std::vector<std::string> excludedClasses,
                                                     std::vector<uint32_t> exceptedWindows, std::string* errorText);
  ~ExclusionCompositor();
  ExclusionCompositor(const ExclusionCompositor&) = delete;
  ExclusionCompositor& operator=(const ExclusionCompositor&) = delete;

  // Paints the composition into the target and gives the target pixmap (region size,
  // root depth) for a grab. Requests are not waited for; a window that goes away midway
  // gives an X error event the caller ignores.
  xcb_drawable_t compose();
  // Forget what is known about the windows (after a window was created, destroyed,
  // mapped or reparented).
  void windowsChanged() { decisions_.clear(); }

 private:
  ExclusionCompositor() = default;
  // Whether a top-level window is painted: not excluded, or excepted.
  bool isShown(xcb_window_t topLevel);
  std::optional<std::string> wmClass(xcb_window_t window);
  std::optional<xcb_window_t> findClient(xcb_window_t window, int depthLeft);
  std::optional<xcb_render_pictformat_t> formatForVisual(xcb_visualid_t visual) const;

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_visualid_t rootVisual_ = 0;
  PixelRect region_;
  std::vector<std::string> excludedClasses_;
  std::vector<uint32_t> exceptedWindows_;
  XcbReply<xcb_render_query_pict_formats_reply_t> formats_;
  xcb_atom_t wmClassAtom_ = 0;
  xcb_atom_t rootPixmapAtom_ = 0;
  XcbResource target_;         // pixmap
  XcbResource targetPicture_;  // picture on target_
  std::map<xcb_window_t, bool> decisions_;  // top-level window -> shown
};

}  // namespace vellmore::x11capture
