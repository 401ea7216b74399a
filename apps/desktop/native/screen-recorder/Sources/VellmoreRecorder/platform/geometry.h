#pragma once
// Rectangles in the global display space, in points (origin top-left of the root window on
// X11; y grows downward). Width and height may be negative in raw values.
#include <algorithm>
#include <cmath>
#include <optional>

namespace vellmore {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;

  // Extents as non-negative magnitudes (those of the standardised rectangle).
  double absWidth() const { return std::fabs(width); }
  double absHeight() const { return std::fabs(height); }
  Rect standardized() const {
    return {width < 0 ? x + width : x, height < 0 ? y + height : y, absWidth(), absHeight()};
  }
  // Intersection of two rectangles; nullopt when they do not overlap at all (touching
  // edges give a zero-area intersection, not nullopt).
  static std::optional<Rect> intersection(const Rect& a, const Rect& b) {
    const Rect p = a.standardized(), q = b.standardized();
    const double x0 = std::max(p.x, q.x), y0 = std::max(p.y, q.y);
    const double x1 = std::min(p.x + p.width, q.x + q.width), y1 = std::min(p.y + p.height, q.y + q.height);
    if (x1 < x0 || y1 < y0) return std::nullopt;
    return Rect{x0, y0, x1 - x0, y1 - y0};
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace vellmore
