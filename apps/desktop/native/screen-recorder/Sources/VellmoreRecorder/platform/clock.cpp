/*
 * Reads the monotonic clock as whole nanoseconds and the real-time clock as fractional seconds,
 * and serves both through one stateless object shared by the process.
 */
#include "platform/clock.h"

#include <ctime>

namespace vellmore {

int64_t hostTimeNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The cast comes first so that the product is 64-bit; 2 s and 5 ns give 2,000,000,005.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

class SystemClock final : public Clock {
 public:
  MediaTime hostTime() override { return MediaTime::fromNanoseconds(hostTimeNanoseconds()); }
  double wallSeconds() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace vellmore
