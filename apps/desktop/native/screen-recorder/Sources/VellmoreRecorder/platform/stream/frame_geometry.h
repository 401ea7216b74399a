#pragma once
// Where the captured source lands in a delivered frame. Pure arithmetic, pixels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "platform/geometry.h"

namespace vellmore::stream {

struct PixelRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

inline PixelRect roundedRect(const Rect& r) {
  const Rect s = r.standardized();
  const auto x0 = static_cast<int32_t>(std::lround(s.x)), y0 = static_cast<int32_t>(std::lround(s.y));
  const auto x1 = static_cast<int32_t>(std::lround(s.x + s.width)), y1 = static_cast<int32_t>(std::lround(s.y + s.height));
  return {x0, y0, x1 - x0, y1 - y0};
}

inline PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  const int32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int32_t x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// Display capture: the source fills `destination` (clipped to the frame), or the whole
// frame without one.
inline PixelRect displayDestination(int32_t frameWidth, int32_t frameHeight, const std::optional<Rect>& destination) {
  const PixelRect whole{0, 0, frameWidth, frameHeight};
  if (!destination) return whole;
  return intersect(roundedRect(*destination), whole);
}

// Window capture: the window keeps its aspect ratio, as large as fits, centred; the rest
// of the frame is black. A window of the frame's own size fills it exactly.
inline PixelRect fitDestination(int32_t frameWidth, int32_t frameHeight, int32_t sourceWidth, int32_t sourceHeight) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || frameWidth <= 0 || frameHeight <= 0) return {};
  const double scale = std::min(static_cast<double>(frameWidth) / sourceWidth, static_cast<double>(frameHeight) / sourceHeight);
  const auto w = std::clamp(static_cast<int32_t>(std::lround(sourceWidth * scale)), 1, frameWidth);
  const auto h = std::clamp(static_cast<int32_t>(std::lround(sourceHeight * scale)), 1, frameHeight);
  return {(frameWidth - w) / 2, (frameHeight - h) / 2, w, h};
}

}  // namespace vellmore::stream
