#pragma once
// A display image without some applications' windows, composed by the X server with
// XRender: the desktop background, then every viewable top-level window's own Composite
// pixmap in stacking order (bottom to top), skipping the windows of excluded
// applications, so what lies beneath them shows.
//
// What it knows of the windows (stacking, geometry, pixmaps, who is left out) is kept
// between frames and rebuilt only after the root's substructure changed, which the grab
// thread reports with windowsChanged()/windowsRestacked(); a frame then costs only the
// composite requests, without a round trip. Grab thread only.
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
#include "platform/x11/x11_connection.h"

namespace vellmore::x11capture {

using stream::PixelRect;

class ExclusionCompositor {
 public:
  // Redirects the root's children (automatic mode: the screen still shows them) and
  // makes the target pixmap of `region` (root coordinates). Windows whose client's
  // WM_CLASS class (x11::clientWindowOf) is in `excludedClasses` are left out, unless
  // their id (or their client's) is in `exceptedWindows`. Gives an error text when the
  // server refuses. `connection` must outlive the compositor.
  static std::unique_ptr<ExclusionCompositor> create(x11::X11Connection& connection, PixelRect region,
                                                     std::vector<std::string> excludedClasses,
                                                     std::vector<uint32_t> exceptedWindows, std::string* errorText);
  ~ExclusionCompositor();
  ExclusionCompositor(const ExclusionCompositor&) = delete;
  ExclusionCompositor& operator=(const ExclusionCompositor&) = delete;

  // Paints the composition into the target and gives the target pixmap (region size,
  // root depth) for a grab. Requests are not waited for, except to rebuild what is known
  // of the windows after a change; a window that goes away midway gives an X error event
  // the caller ignores.
  xcb_drawable_t compose();
  // A window was created, destroyed, mapped, unmapped or reparented: who is left out is
  // decided again, and the window list rebuilt before the next frame.
  void windowsChanged();
  // A window moved, changed size or stacking: the window list is rebuilt before the next
  // frame (decisions stay).
  void windowsRestacked() { stale_ = true; }
  // A property of the root changed; true when it was the published desktop background.
  bool propertyChanged(xcb_atom_t property) {
    if (property == XCB_ATOM_NONE || property != rootPixmapAtom_) return false;
    backgroundStale_ = true;
    return true;
  }
  // The region to compose changed (the screen or its monitor was resized).
  bool setRegion(PixelRect region, std::string* errorText);

 private:
  // One viewable top-level window as last seen, with what painting it takes.
  struct Layer {
    xcb_window_t window = 0;
    PixelRect outer;  // root coordinates, border included
    uint8_t depth = 24;
    XcbResource pixmap;
    XcbResource picture;
  };

  ExclusionCompositor(x11::X11Connection& connection) : connection_(connection) {}
  bool makeTarget(std::string* errorText);
  void rebuild();
  void readBackground();
  // Whether a top-level window is painted: not excluded, or excepted.
  bool isShown(xcb_window_t topLevel);
  std::optional<xcb_render_pictformat_t> formatForVisual(xcb_visualid_t visual) const;

  x11::X11Connection& connection_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_visualid_t rootVisual_ = 0;
  uint8_t rootDepth_ = 24;
  PixelRect region_;
  std::vector<std::string> excludedClasses_;
  std::vector<uint32_t> exceptedWindows_;
  x11::XcbReply<xcb_render_query_pict_formats_reply_t> formats_;
  xcb_render_pictformat_t rootFormat_ = 0;
  xcb_atom_t rootPixmapAtom_ = 0;
  XcbResource target_;         // pixmap
  XcbResource targetPicture_;  // picture on target_
  std::map<xcb_window_t, bool> decisions_;  // top-level window -> shown
  std::vector<Layer> layers_;               // shown and viewable, bottom to top
  bool stale_ = true;                       // layers_ must be rebuilt
  XcbResource backgroundPicture_;           // on the published desktop background, if any
  bool backgroundStale_ = true;
};

}  // namespace vellmore::x11capture
