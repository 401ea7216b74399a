/*
 * Arithmetic and ordering for rational media times. Sums and differences first bring both sides to
 * one timescale, while comparison cross-multiplies and so never rounds. An invalid operand gives
 * an invalid result instead of an exception. Epochs take no part, and results carry epoch 0.
 */
#include "platform/media_time.h"

#include <cmath>
#include <limits>
#include <numeric>

namespace vellmore {

namespace {

__extension__ typedef __int128 Int128;

// Rescales `t` to `timescale`, rounding toward zero; exact when timescale is a multiple of
// t.timescale. Uses 128-bit arithmetic so host-clock values never overflow.
int64_t rescale(const MediaTime& t, int32_t timescale) {
  if (t.timescale == timescale) return t.value;
  const Int128 scaled = static_cast<Int128>(t.value) * timescale / t.timescale;
  return static_cast<int64_t>(scaled);
}

int32_t commonTimescale(const MediaTime& a, const MediaTime& b) {
  if (a.timescale == b.timescale) return a.timescale;
  const int64_t lcm = std::lcm(static_cast<int64_t>(a.timescale), static_cast<int64_t>(b.timescale));
  // Timescales 48000 and 44100 meet exactly at 7056000. For 48000 and 1000000000 the multiple is
  // 3000000000, too large for 32 bits, so the larger one is used and rescale may truncate: 1/48000
  // s becomes 20833 ns.
  if (lcm <= std::numeric_limits<int32_t>::max()) return static_cast<int32_t>(lcm);
  return std::max(a.timescale, b.timescale);
}

}  // namespace

MediaTime MediaTime::fromSeconds(double seconds, int32_t preferredTimescale) {
  if (!std::isfinite(seconds) || preferredTimescale <= 0) return invalid();
  // For example, 0.0333 s at timescale 600 is 19.98 units and becomes 20.
  return make(static_cast<int64_t>(std::llround(seconds * preferredTimescale)), preferredTimescale);
}

double MediaTime::seconds() const {
  if (!isValid()) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(value) / timescale;
}

int64_t MediaTime::nanoseconds() const {
  if (!isValid()) return 0;
  // In 64 bits the product would overflow for host times beyond about 9.2 seconds.
  return static_cast<int64_t>(static_cast<Int128>(value) * kHostTimescale / timescale);
}

int MediaTime::compare(const MediaTime& a, const MediaTime& b) {
  const bool av = a.isValid(), bv = b.isValid();
  if (!av || !bv) return av == bv ? 0 : (av ? 1 : -1);
  // 1/2 against 2/4 compares 4 with 4, so they are equal.
  const Int128 l = static_cast<Int128>(a.value) * b.timescale;
  const Int128 r = static_cast<Int128>(b.value) * a.timescale;
  return l < r ? -1 : (l > r ? 1 : 0);
}

MediaTime operator+(const MediaTime& a, const MediaTime& b) {
  if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
  const int32_t ts = commonTimescale(a, b);
  return MediaTime::make(rescale(a, ts) + rescale(b, ts), ts);
}

MediaTime operator-(const MediaTime& a, const MediaTime& b) {
  if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
  const int32_t ts = commonTimescale(a, b);
  return MediaTime::make(rescale(a, ts) - rescale(b, ts), ts);
}

}  // namespace vellmore
