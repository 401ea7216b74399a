#include "samplers/click_sampler.h"

#include <chrono>
#include <cstdint>

namespace vellmore {

std::shared_ptr<ClickSampler> ClickSampler::create(InputState& input, Clock& clock, HostChannel& host,
                                                   TimerService& timers) {
  return std::shared_ptr<ClickSampler>(new ClickSampler(input, clock, host, timers));
}

ClickSampler::ClickSampler(InputState& input, Clock& clock, HostChannel& host, TimerService& timers)
    : input_(input), clock_(clock), host_(host), timers_(timers) {}

ClickSampler::~ClickSampler() {
  // The handler only holds a weak reference, but the timer would keep firing for nothing.
  // May run on the timer thread (last reference dropped by a tick); cancel handles that.
  if (timer) timer->cancel();
}

void ClickSampler::start() {
  std::lock_guard guard(timerLock);
  if (started || stopped) return;
  started = true;

  for (const auto& button : watched) lastAge[button.type] = input_.secondsSinceLastEvent(button.type);
  setEnabled(true);

  const auto period = std::chrono::duration_cast<TimerService::Clock::duration>(
      std::chrono::duration<double>(interval));
  std::weak_ptr<ClickSampler> weakSelf = weak_from_this();
  timer = timers_.scheduleRepeating(TimerService::Clock::now() + period, period, [weakSelf] {
    if (auto self = weakSelf.lock()) self->tick();
  });
}

void ClickSampler::stop() {
  std::lock_guard guard(timerLock);
  stopped = true;
  if (timer) {
    // Waits for a tick in progress, so no click follows this call.
    timer->cancel();
    timer.reset();
  }
}

void ClickSampler::setEnabled(bool value) {
  std::lock_guard guard(lock);
  enabled = value;
}

bool ClickSampler::isEnabled() {
  std::lock_guard guard(lock);
  return enabled;
}

bool ClickSampler::hasTimer() {
  std::lock_guard guard(timerLock);
  return timer != nullptr;
}

void ClickSampler::tick() {
  bool reporting;
  {
    std::lock_guard guard(lock);
    reporting = enabled;
  }
  for (const auto& button : watched) {
    const double age = input_.secondsSinceLastEvent(button.type);
    const auto entry = lastAge.find(button.type);
    const double prev = entry != lastAge.end() ? entry->second : age;
    lastAge[button.type] = age;
    if (!(prev > age) || !reporting) continue;

    // Press time: both products truncated toward zero separately, then subtracted.
    const auto nowMs = static_cast<int64_t>(clock_.wallSeconds() * 1000.0);
    const auto ageMs = static_cast<int64_t>(age * 1000.0);
    Event event;
    event["type"] = "click";
    event["t"] = nowMs - ageMs;
    event["button"] = button.name;
    host_.emit(event);
  }
}

}  // namespace vellmore
