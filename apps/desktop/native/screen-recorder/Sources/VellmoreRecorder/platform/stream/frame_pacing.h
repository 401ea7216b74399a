#pragma once
// The pace of a capture stream, the same for every backend's producer: the frame interval,
// the still-screen refresh, the absolute frame timer and the capture thread's wait.
#include <poll.h>

#include <cstdint>

#include "platform/media_time.h"
#include "platform/unique_fd.h"

namespace vellmore::stream {

// A Complete frame at least this often, also when nothing changes, so a still screen still
// gives the recording its length (and its fragments keep up with the clock).
inline constexpr int64_t kRefreshIntervalNs = 100'000'000;

// StreamConfiguration::minimumFrameInterval in nanoseconds; 1/60 s when it has none.
int64_t frameIntervalNanoseconds(const MediaTime& minimumFrameInterval);
// The duration each frame is stamped with: the configured interval, else 1/60 s.
MediaTime frameDuration(const MediaTime& minimumFrameInterval);

// A CLOCK_MONOTONIC timerfd (non-blocking, close-on-exec) for armFrameTimer; invalid when
// none can be made (errno).
UniqueFd makeFrameTimer();

// Arms the CLOCK_MONOTONIC timerfd `timerFd` to expire at `firstNs` (host time, absolute)
// and every `periodNs` after it (0: once). A late wake-up reads as several expirations at
// once: missed ticks are skipped, not bunched. False when the timer cannot be set (errno).
bool armFrameTimer(int timerFd, int64_t firstNs, int64_t periodNs);

// Waits until one of `fds` is ready, through signal interruptions. False when poll fails
// (errno).
bool waitForAny(pollfd* fds, nfds_t count);

}  // namespace vellmore::stream
