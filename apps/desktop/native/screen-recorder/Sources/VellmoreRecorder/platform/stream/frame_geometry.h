#pragma once
// Which part of a source becomes a frame and where it lands in the frame, for every capture
// backend. Pure arithmetic, pixels.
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

// A shared-memory buffer's pixels to keep (PipeWire): the stream's own crop (window streams carry one) or the
// whole buffer, narrowed to `sourceRect` (in the source's logical points; the source is
// `logicalWidth` points wide, so one point is bufferWidth / logicalWidth pixels; 0: the
// buffer's width). Empty when the rectangle lies outside.
inline PixelRect sourceRegion(int32_t bufferWidth, int32_t bufferHeight, std::optional<PixelRect> videoCrop,
                                const std::optional<Rect>& sourceRect, double logicalWidth) {
  const PixelRect whole{0, 0, bufferWidth, bufferHeight};
  const PixelRect base = videoCrop && !videoCrop->empty() ? intersect(*videoCrop, whole) : whole;
  if (!sourceRect) return base;
  const double scale = logicalWidth > 0 ? base.width / logicalWidth : 1.0;
  const Rect s = sourceRect->standardized();
  const auto x = static_cast<int32_t>(std::lround(s.x * scale)), y = static_cast<int32_t>(std::lround(s.y * scale));
  const PixelRect wanted{base.x + x, base.y + y, static_cast<int32_t>(std::lround(s.width * scale)),
                           static_cast<int32_t>(std::lround(s.height * scale))};
  return intersect(wanted, base);
}

// Which pixels of a buffer go where in a frame.
struct Placement {
  PixelRect source;       // in the buffer
  PixelRect destination;  // in the frame; the rest of the frame is black
};

// Without `sourceRect`: the stream's own crop (or the whole buffer) fitted into the frame.
// With it: the frame shows exactly the requested region, so the part of it on the buffer
// lands where it lies in the region, scaled as the region is to the frame, and what lies
// beyond the buffer's edge stays black. Empty when nothing of the region is on the buffer.
inline Placement placeInFrame(int32_t bufferWidth, int32_t bufferHeight, std::optional<PixelRect> videoCrop,
                              const std::optional<Rect>& sourceRect, double logicalWidth, int32_t frameWidth,
                              int32_t frameHeight) {
  const PixelRect source = sourceRegion(bufferWidth, bufferHeight, videoCrop, sourceRect, logicalWidth);
  if (source.empty() || frameWidth <= 0 || frameHeight <= 0) return {};
  if (!sourceRect) return {source, fitDestination(frameWidth, frameHeight, source.width, source.height)};
  const PixelRect whole{0, 0, bufferWidth, bufferHeight};
  const PixelRect base = videoCrop && !videoCrop->empty() ? intersect(*videoCrop, whole) : whole;
  const double scale = logicalWidth > 0 ? base.width / logicalWidth : 1.0;
  const Rect s = sourceRect->standardized();
  // The whole region in buffer pixels (it may reach past the buffer), and its frame scale.
  const double wantedX = base.x + s.x * scale, wantedY = base.y + s.y * scale;
  const double wantedWidth = s.width * scale, wantedHeight = s.height * scale;
  if (wantedWidth <= 0 || wantedHeight <= 0) return {};
  const double sx = frameWidth / wantedWidth, sy = frameHeight / wantedHeight;
  const auto left = static_cast<int32_t>(std::lround((source.x - wantedX) * sx));
  const auto top = static_cast<int32_t>(std::lround((source.y - wantedY) * sy));
  const auto right = static_cast<int32_t>(std::lround((source.x + source.width - wantedX) * sx));
  const auto bottom = static_cast<int32_t>(std::lround((source.y + source.height - wantedY) * sy));
  const PixelRect destination = intersect(PixelRect{left, top, right - left, bottom - top},
                                            PixelRect{0, 0, frameWidth, frameHeight});
  if (destination.empty()) return {};
  return {source, destination};
}

}  // namespace vellmore::stream
