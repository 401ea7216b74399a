#include "samplers/click_sampler.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace vellmore {
std::shared_ptr<ClickSampler> ClickSampler::create(InputState& input, Clock& clock, HostChannel& host,
                                                   TimerService& timers, ClickTrigger trigger) {
  return std::shared_ptr<ClickSampler>(new ClickSampler(input, clock, host, timers, trigger));
}

ClickSampler::ClickSampler(InputState& input, Clock& clock, HostChannel& host, TimerService& timers,
                           ClickTrigger trigger)
    : input_(input), clock_(clock), host_(host), timers_(timers), trigger_(trigger) {}

ClickSampler::~ClickSampler() {
  // The timer's handler only holds a weak reference, but it would keep firing for nothing.
  // May run on the timer thread (last reference dropped by a tick); cancel handles that.
  // Never on the press thread, which holds no reference.
  std::lock_guard guard(timerLock);
  endSampling();
}

void ClickSampler::start() {
  std::lock_guard guard(timerLock);
  if (started || stopped) return;
  started = true;

  if (trigger_ == ClickTrigger::PressNotifications) {
    // Listening before the seed: a press after the seed is always told of.
    pressSignal = std::make_shared<PressSignal>();
    input_.setPressListener([signal = pressSignal] {
      {
        std::lock_guard signalGuard(signal->mutex);
        signal->pressed = true;
      }
      signal->changed.notify_one();
    });
  }
  for (const auto& button : watched) {
    lastAge[button.type] = input_.secondsSinceLastPress(button.type);
    lastReadEnd[button.type] = std::chrono::steady_clock::now();
  }
  const auto seededAt = std::chrono::steady_clock::now();
  setEnabled(true);

  if (trigger_ == ClickTrigger::PressNotifications) {
    try {
      pressThread = std::thread([this, signal = pressSignal, seededAt] { readOnPresses(*signal, seededAt); });
      return;
    } catch (const std::system_error&) {
      // No thread to spare (a process limit): poll instead, as backends without
      // notifications do.
      input_.setPressListener({});
      pressSignal.reset();
    }
  }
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
  endSampling();
}

void ClickSampler::endSampling() {
  if (timer) {
    // Waits for a tick in progress, so no click follows this call.
    timer->cancel();
    timer.reset();
  }
  if (pressSignal) {
    input_.setPressListener({});
    {
      std::lock_guard signalGuard(pressSignal->mutex);
      pressSignal->stopping = true;
    }
    pressSignal->changed.notify_one();
    // Waits for a reading in progress (tick() never takes timerLock).
    pressThread.join();
    pressSignal.reset();
  }
}

void ClickSampler::readOnPresses(PressSignal& signal, std::chrono::steady_clock::time_point seededAt) {
  using SteadyClock = std::chrono::steady_clock;
  const auto spacing = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(interval));
  SteadyClock::time_point lastReading = seededAt;
  for (;;) {
    {
      std::unique_lock signalGuard(signal.mutex);
      signal.changed.wait(signalGuard, [&] { return signal.pressed || signal.stopping; });
      // As with polling, presses of one button within one interval are read once.
      signal.changed.wait_until(signalGuard, lastReading + spacing, [&] { return signal.stopping; });
      if (signal.stopping) return;
      signal.pressed = false;
    }
    lastReading = SteadyClock::now();
    readButtons(true);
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

bool ClickSampler::isSampling() {
  std::lock_guard guard(timerLock);
  return timer != nullptr || pressSignal != nullptr;
}

void ClickSampler::tick() { readButtons(false); }

void ClickSampler::readButtons(bool agePrevious) {
  bool reporting;
  {
    std::lock_guard guard(lock);
    reporting = enabled;
  }
  for (const auto& button : watched) {
    const auto readStart = std::chrono::steady_clock::now();
    const double age = input_.secondsSinceLastPress(button.type);
    const auto readEnd = std::chrono::steady_clock::now();
    const auto entry = lastAge.find(button.type);
    double prev = entry != lastAge.end() ? entry->second : age;
    // Between notified presses nothing reads, so the previous reading is aged by the least
    // time that can have passed between the two (from the end of that read to the start of
    // this one; the counter runs on the same monotonic clock). Compared unaged, a press read
    // later after it happened than the one before it (a busy machine) would look older and
    // be lost; aged by no more than that, a counter that only grew never looks like a press.
    if (const auto last = lastReadEnd.find(button.type); agePrevious && entry != lastAge.end() && last != lastReadEnd.end())
      prev += std::chrono::duration<double>(readStart - last->second).count();
    lastAge[button.type] = age;
    lastReadEnd[button.type] = readEnd;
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
