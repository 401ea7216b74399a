#pragma once
// The pixel passes every capture backend runs on a frame slot: placing a source picture into
// the frame (scaled and letterboxed) and making undefined alpha opaque. BGRA, 4 bytes a pixel.
#include <cstdint>

#include "platform/stream/frame_geometry.h"

namespace vellmore::stream {

// Where the frame's pixels are.
struct FrameView {
  uint8_t* bgra = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t strideBytes = 0;
};

// A source picture to place: `width` x `height` pixels, `strideBytes` a row.
struct SourcePixels {
  const uint8_t* bgra = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t strideBytes = 0;
};

// Puts `source` into `frame` at `destination` (a frame_geometry placement, inside the frame):
// copied when it fills the frame at its own size, else scaled (bilinear). Whatever of the
// frame `destination` leaves out is made black (opaque), so no earlier picture shows in the
// bars.
void placeScaled(const SourcePixels& source, const FrameView& frame, const PixelRect& destination);

// Sets the fourth byte of every pixel to 0xFF: for sources that leave it undefined (the X
// server below depth 32, BGRx buffers), where the consumer reads it.
void makeOpaque(const FrameView& frame);

}  // namespace vellmore::stream
