#pragma once
// Drawing the pointer into a captured frame: a cursor image (32-bit ARGB, premultiplied
// alpha, as X11's XFixes and PipeWire's cursor metadata give it) blended over BGRA pixels,
// scaled with the frame.
#include <cstdint>

#include "platform/stream/frame_pixels.h"

namespace vellmore::stream {

// A cursor image: `argb` holds width*height premultiplied pixels, top
// row first (on a little-endian host each is B, G, R, A in memory, like the frame).
struct CursorPixels {
  const uint32_t* argb = nullptr;
  int32_t width = 0;
  int32_t height = 0;
};

// Blends `cursor` over `frame` with its top-left corner at (left, top) in frame pixels,
// each cursor pixel covering scaleX x scaleY frame pixels (nearest sample). Parts outside
// the frame are clipped. The frame is treated as opaque.
void blendCursor(const FrameView& frame, const CursorPixels& cursor, double left, double top, double scaleX,
                 double scaleY);

}  // namespace vellmore::stream
