#pragma once
// Which part of a PipeWire buffer becomes a frame, and where it lands in the frame.
// Pure arithmetic, shared by the stream and its tests.
#include <cmath>
#include <cstdint>
#include <optional>

#include "platform/geometry.h"
#include "platform/stream/frame_geometry.h"

namespace vellmore::portal {

// The shared stream's pixel rectangle and its arithmetic.
using PixelRegion = stream::PixelRect;
using stream::intersect;

// The buffer's pixels to keep: the stream's own crop (window streams carry one) or the
// whole buffer, narrowed to `sourceRect` (in the source's logical points; the source is
// `logicalWidth` points wide, so one point is bufferWidth / logicalWidth pixels; 0: the
// buffer's width). Empty when the rectangle lies outside.
inline PixelRegion sourceRegion(int32_t bufferWidth, int32_t bufferHeight, std::optional<PixelRegion> videoCrop,
                                const std::optional<Rect>& sourceRect, double logicalWidth) {
  const PixelRegion whole{0, 0, bufferWidth, bufferHeight};
  const PixelRegion base = videoCrop && !videoCrop->empty() ? intersect(*videoCrop, whole) : whole;
  if (!sourceRect) return base;
  const double scale = logicalWidth > 0 ? base.width / logicalWidth : 1.0;
  const Rect s = sourceRect->standardized();
  const auto x = static_cast<int32_t>(std::lround(s.x * scale)), y = static_cast<int32_t>(std::lround(s.y * scale));
  const PixelRegion wanted{base.x + x, base.y + y, static_cast<int32_t>(std::lround(s.width * scale)),
                           static_cast<int32_t>(std::lround(s.height * scale))};
  return intersect(wanted, base);
}

// Where a `width` x `height` picture lands in a frame: scaled to fit, aspect kept,
// centred (bars on the other sides), as window capture places its window.
inline PixelRegion fitInto(int32_t frameWidth, int32_t frameHeight, int32_t width, int32_t height) {
  return stream::fitDestination(frameWidth, frameHeight, width, height);
}

// Which pixels of a buffer go where in a frame.
struct Placement {
  PixelRegion source;       // in the buffer
  PixelRegion destination;  // in the frame; the rest of the frame is black
};

// Without `sourceRect`: the stream's own crop (or the whole buffer) fitted into the frame.
// With it: the frame shows exactly the requested region, so the part of it on the buffer
// lands where it lies in the region, scaled as the region is to the frame, and what lies
// beyond the buffer's edge stays black. Empty when nothing of the region is on the buffer.
inline Placement placeInFrame(int32_t bufferWidth, int32_t bufferHeight, std::optional<PixelRegion> videoCrop,
                              const std::optional<Rect>& sourceRect, double logicalWidth, int32_t frameWidth,
                              int32_t frameHeight) {
  const PixelRegion source = sourceRegion(bufferWidth, bufferHeight, videoCrop, sourceRect, logicalWidth);
  if (source.empty() || frameWidth <= 0 || frameHeight <= 0) return {};
  if (!sourceRect) return {source, fitInto(frameWidth, frameHeight, source.width, source.height)};
  const PixelRegion whole{0, 0, bufferWidth, bufferHeight};
  const PixelRegion base = videoCrop && !videoCrop->empty() ? intersect(*videoCrop, whole) : whole;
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
  const PixelRegion destination = intersect(PixelRegion{left, top, right - left, bottom - top},
                                            PixelRegion{0, 0, frameWidth, frameHeight});
  if (destination.empty()) return {};
  return {source, destination};
}

}  // namespace vellmore::portal
