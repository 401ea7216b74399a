#pragma once
// What the X11 grab loop reads, one kind per class: the root window (a display or a region
// of it), a composition of the root's windows without some applications' windows, or one
// window's Composite pixmap. The loop owns the connection, the pacing, the frame slots and
// the pointer; a source says what to grab and follows the server's events. Grab thread.
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture_service.h"
#include "platform/platform_error.h"
#include "platform/stream/frame_geometry.h"
#include "platform/x11/x11_connection.h"

namespace vellmore::x11capture {

using stream::PixelRect;

inline constexpr const char* kStreamErrorDomain = "X11CaptureStream";
inline PlatformError streamError(std::string text, int64_t code = 1) {
  return PlatformError{kStreamErrorDomain, code, std::move(text)};
}
inline PlatformError lostConnectionError() { return streamError("the connection to the X server was lost", 2); }

// Composite 0.2 or later (window pixmaps), which the window and composed sources need.
std::optional<PlatformError> requireComposite(x11::X11Connection& connection);

// One grab: `rect` of `drawable`, whose origin lies at (rootX, rootY) on the root.
struct GrabRegion {
  xcb_drawable_t drawable = 0;
  PixelRect rect;
  int32_t rootX = 0, rootY = 0;
};

// What an event meant to the source.
struct EventOutcome {
  bool changed = false;                // the picture may differ now
  std::optional<PlatformError> ended;  // the source is gone: capture ends with this
};

class GrabSource {
 public:
  virtual ~GrabSource() = default;
  // Server-side preparation; an error fails the start.
  virtual std::optional<PlatformError> setUp() = 0;
  // The drawable whose damage means a new picture.
  virtual xcb_drawable_t damagedDrawable() const = 0;
  // One event from the server (never an error, never a Damage event).
  virtual EventOutcome handleEvent(const xcb_generic_event_t& event) = 0;
  // The error of an unchecked request.
  virtual EventOutcome handleError(const xcb_generic_error_t&) { return {}; }
  // Each frame tick, host time in ns: for what the server announces by no event.
  virtual EventOutcome tick(int64_t /*nowNs*/) { return {}; }
  // Whether there is anything to grab now (an unmapped window has nothing).
  virtual bool ready() const { return true; }
  // What the next frame grabs; composes first where that is needed. With
  // `wantsRootOrigin`, rootX/rootY are exact (the pointer is drawn).
  virtual GrabRegion region(bool wantsRootOrigin) = 0;
  // The grab of region() failed with `error` on a live connection: the error that ends
  // capture, or none to skip this frame.
  virtual std::optional<PlatformError> grabFailed(const std::optional<x11::XError>& error) = 0;
  // Where the region lands in a frame of the given size.
  virtual PixelRect destination(int32_t frameWidth, int32_t frameHeight, const GrabRegion& region) const = 0;
  // Whether the grabbed pixels carry an alpha channel of their own (a 32-bit window).
  virtual bool hasOwnAlpha() const { return false; }
};

// The sources; `connection` must outlive them.
// The root window's `region` (root coordinates), placed by `destinationRect` (pixels).
std::unique_ptr<GrabSource> makeDisplaySource(x11::X11Connection& connection, const ContentFilter& filter,
                                              const StreamConfiguration& configuration);
// The same region composed without the filter's excluded applications.
std::unique_ptr<GrabSource> makeComposedDisplaySource(x11::X11Connection& connection, const ContentFilter& filter,
                                                      const StreamConfiguration& configuration);
// The filter's window, letterboxed into the frame.
std::unique_ptr<GrabSource> makeWindowSource(x11::X11Connection& connection, const ContentFilter& filter);

}  // namespace vellmore::x11capture
