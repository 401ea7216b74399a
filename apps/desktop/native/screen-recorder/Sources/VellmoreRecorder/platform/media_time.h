#pragma once
// Media time: a rational time value as the recording engine uses it. 64-bit value over a
// 32-bit timescale, flags with a valid bit, and an epoch. Host-clock times use
// kHostTimescale (nanoseconds).
#include <compare>
#include <cstdint>

namespace vellmore {

struct MediaTime {
  static constexpr uint32_t kValidFlag = 1u;
  static constexpr int32_t kHostTimescale = 1'000'000'000;

  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;
  int64_t epoch = 0;

  static constexpr MediaTime invalid() { return MediaTime{}; }
  static constexpr MediaTime zero() { return MediaTime{0, 1, kValidFlag, 0}; }
  static constexpr MediaTime make(int64_t value, int32_t timescale) {
    return timescale > 0 ? MediaTime{value, timescale, kValidFlag, 0} : invalid();
  }
  // Rounds to the nearest unit of preferredTimescale; invalid for a non-finite value.
  static MediaTime fromSeconds(double seconds, int32_t preferredTimescale);
  static MediaTime fromNanoseconds(int64_t ns) { return make(ns, kHostTimescale); }

  constexpr bool isValid() const { return (flags & kValidFlag) != 0 && timescale > 0; }
  // Seconds as a double; NaN for an invalid time.
  double seconds() const;
  // Nanoseconds, rounded toward zero; 0 for an invalid time.
  int64_t nanoseconds() const;
  // True only for a valid time equal to zero (any timescale).
  bool isZero() const { return isValid() && value == 0; }

  // Negative when a is earlier than b, 0 when equal, positive when later. Invalid times
  // sort before valid ones, and compare equal to each other.
  static int compare(const MediaTime& a, const MediaTime& b);
  // Sum and difference; invalid when either side is invalid. The result uses the larger
  // of the two timescales, exact when one divides the other.
  friend MediaTime operator+(const MediaTime& a, const MediaTime& b);
  friend MediaTime operator-(const MediaTime& a, const MediaTime& b);
  friend bool operator==(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }
};

}  // namespace vellmore
