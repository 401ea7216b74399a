/*
 * Writes pixels straight into a frame slot through libyuv, stepping rows by strideBytes because a
 * row may be longer than its pixels.
 */
#include "platform/stream/frame_pixels.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <cstddef>

namespace vellmore::stream {

void placeScaled(const SourcePixels& source, const FrameView& frame, const PixelRect& destination) {
  const PixelRect whole{0, 0, frame.width, frame.height};
  // Runs before the early return below, so an empty destination or source still leaves a black
  // frame instead of the slot's earlier picture, unless the destination is the whole frame.
  if (destination != whole)
    libyuv::ARGBRect(frame.bgra, frame.strideBytes, 0, 0, frame.width, frame.height, 0xFF000000u);
  if (destination.empty() || source.width <= 0 || source.height <= 0) return;
  uint8_t* target = frame.bgra + static_cast<ptrdiff_t>(destination.y) * frame.strideBytes + destination.x * 4;
  if (destination.width == source.width && destination.height == source.height)
    libyuv::ARGBCopy(source.bgra, source.strideBytes, target, frame.strideBytes, source.width, source.height);
  else
    libyuv::ARGBScale(source.bgra, source.strideBytes, source.width, source.height, target, frame.strideBytes,
                      destination.width, destination.height, libyuv::kFilterBilinear);
}

void makeOpaque(const FrameView& frame) {
  for (int32_t y = 0; y < frame.height; ++y) {
    // On a little-endian host the top byte of the 32-bit value is the fourth in memory, the alpha
    // of BGRA.
    auto* row = reinterpret_cast<uint32_t*>(frame.bgra + static_cast<ptrdiff_t>(y) * frame.strideBytes);
    for (int32_t x = 0; x < frame.width; ++x) row[x] |= 0xFF000000u;
  }
}

}  // namespace vellmore::stream
