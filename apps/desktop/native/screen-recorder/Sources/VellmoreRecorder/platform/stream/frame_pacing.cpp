/*
 * Works out a stream's frame interval and wraps the timerfd and poll calls that a capture loop
 * waits with.
 */
#include "platform/stream/frame_pacing.h"

#include <sys/timerfd.h>

#include <cerrno>

namespace vellmore::stream {
namespace {

constexpr int64_t kDefaultIntervalNs = 1'000'000'000 / 60;

timespec toTimespec(int64_t ns) {
  // 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

int64_t frameIntervalNanoseconds(const MediaTime& minimumFrameInterval) {
  const int64_t ns = minimumFrameInterval.isValid() ? minimumFrameInterval.nanoseconds() : 0;
  // A valid interval of zero or less also gets the default, so the result is positive.
  return ns > 0 ? ns : kDefaultIntervalNs;
}

MediaTime frameDuration(const MediaTime& minimumFrameInterval) {
  return minimumFrameInterval.isValid() ? minimumFrameInterval
                                        : MediaTime::fromNanoseconds(frameIntervalNanoseconds(minimumFrameInterval));
}

UniqueFd makeFrameTimer() { return UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)); }

bool waitForAny(pollfd* fds, nfds_t count) {
  // With a timeout of -1 poll does not return 0, so leaving the loop means a descriptor has an
  // event.
  while (::poll(fds, count, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool armFrameTimer(int timerFd, int64_t firstNs, int64_t periodNs) {
  itimerspec schedule{};
  // A zero it_value disarms a timerfd, so firstNs must not be 0.
  schedule.it_value = toTimespec(firstNs);
  schedule.it_interval = toTimespec(periodNs);
  return timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &schedule, nullptr) == 0;
}

}  // namespace vellmore::stream
