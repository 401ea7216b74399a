#pragma once
// When a frame buffer's memory is spare: the capture pool's slots and the writer's pictures
// follow one rule, so that a burst's extra buffers give their pages back alike.
#include <cstdint>

namespace vellmore {

// How long a buffer stays free before it is spare (nanoseconds). Long because both ends are
// dear: on these machines a 2160p buffer takes milliseconds to give back and tens of them to
// fault in again, so a buffer the path needs every few seconds keeps its memory.
inline constexpr int64_t kSpareAfterNs = 3'000'000'000;

// A buffer that holds its pages (`resident`) and was freed at `freedAtNs` is spare at
// `nowNs` (host clock, nanoseconds).
constexpr bool isSpare(bool resident, int64_t freedAtNs, int64_t nowNs) {
  return resident && nowNs - freedAtNs >= kSpareAfterNs;
}

}  // namespace vellmore
