/*
 * Draws a cursor by walking the frame pixels it covers and looking up one cursor pixel for each.
 * Going from frame to cursor leaves no holes when the cursor is enlarged.
 */
#include "platform/stream/cursor_blend.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vellmore::stream {

void blendCursor(const FrameView& frame, const CursorPixels& cursor, double left, double top, double scaleX,
                 double scaleY) {
  if (frame.bgra == nullptr || cursor.argb == nullptr || cursor.width <= 0 || cursor.height <= 0 || scaleX <= 0 ||
      scaleY <= 0)
    return;
  const double right = left + cursor.width * scaleX;
  const double bottom = top + cursor.height * scaleY;
  // floor and ceil take in partly covered pixels; the cx and cy checks below drop those whose
  // centre lies outside. With left 10.6, scale 1 and width 2, x runs from 10 to 12, but 10 maps to
  // cx -1 and is skipped.
  const int32_t x0 = std::max(0, static_cast<int32_t>(std::floor(left)));
  const int32_t y0 = std::max(0, static_cast<int32_t>(std::floor(top)));
  const int32_t x1 = std::min(frame.width, static_cast<int32_t>(std::ceil(right)));
  const int32_t y1 = std::min(frame.height, static_cast<int32_t>(std::ceil(bottom)));
  for (int32_t y = y0; y < y1; ++y) {
    // Sample at the centre of the frame pixel.
    const auto cy = static_cast<int32_t>(std::floor((y + 0.5 - top) / scaleY));
    if (cy < 0 || cy >= cursor.height) continue;
    uint8_t* row = frame.bgra + static_cast<std::ptrdiff_t>(y) * frame.strideBytes;
    const uint32_t* src = cursor.argb + static_cast<std::ptrdiff_t>(cy) * cursor.width;
    for (int32_t x = x0; x < x1; ++x) {
      const auto cx = static_cast<int32_t>(std::floor((x + 0.5 - left) / scaleX));
      if (cx < 0 || cx >= cursor.width) continue;
      const uint32_t p = src[cx];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = row + static_cast<std::ptrdiff_t>(x) * 4;
      const uint32_t inverse = 255 - a;
      for (int c = 0; c < 3; ++c) {
        const uint32_t s = (p >> (8 * c)) & 0xFFu;
        // The cursor colour is already multiplied by its alpha, so just the frame is weighted; 127
        // rounds to nearest. Alpha 128, s 128 over 200 gives 128 + 100 = 228.
        const uint32_t blended = s + (d[c] * inverse + 127) / 255;
        d[c] = static_cast<uint8_t>(std::min<uint32_t>(blended, 255));
      }
      d[3] = 0xFF;
    }
  }
}

}  // namespace vellmore::stream
