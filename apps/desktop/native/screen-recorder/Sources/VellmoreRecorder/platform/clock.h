#pragma once
// The two clocks of a recording: the host time clock (CLOCK_MONOTONIC), on which capture
// samples are stamped, and the wall clock (seconds since 1970) used for event times.
#include <cstdint>

#include "platform/media_time.h"

namespace vellmore {

class Clock {
 public:
  virtual ~Clock() = default;
  // Now on the host time clock, the clock of capture sample presentation times.
  virtual MediaTime hostTime() = 0;
  // Wall clock, seconds since 1970-01-01 UTC.
  virtual double wallSeconds() = 0;
  // Wall-clock milliseconds: trunc(wallSeconds() * 1000). Thread-safe.
  int64_t wallMs() { return static_cast<int64_t>(wallSeconds() * 1000.0); }
};

// The process's real clocks (CLOCK_MONOTONIC and CLOCK_REALTIME). Thread-safe.
Clock& systemClock();

// Host time in nanoseconds, for backends that stamp samples (CLOCK_MONOTONIC).
int64_t hostTimeNanoseconds();

}  // namespace vellmore
