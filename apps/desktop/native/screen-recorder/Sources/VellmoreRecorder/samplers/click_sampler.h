#pragma once
// Reports presses of the left and right mouse buttons as "click" events. It does not hook
// input: every 16 ms it reads the session's seconds-since-last-press counter of each
// button and infers a press whenever that counter has dropped since the previous poll.
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "frontend/host_channel.h"
#include "platform/clock.h"
#include "platform/input_state.h"
#include "platform/timer_service.h"

namespace vellmore {

class ClickSampler : public std::enable_shared_from_this<ClickSampler> {
 public:
  struct WatchedButton {
    MouseEventType type;
    const char* name;  // the "button" value of the event
  };

  // `clock` must be the wall clock of event times. All references must outlive the
  // sampler. Disabled and without a timer until start().
  static std::shared_ptr<ClickSampler> create(InputState& input, Clock& clock, HostChannel& host,
                                              TimerService& timers);
  ~ClickSampler();
  ClickSampler(const ClickSampler&) = delete;
  ClickSampler& operator=(const ClickSampler&) = delete;

  // Seeds the readings (a press before start is never reported), enables reporting and
  // starts the 16 ms polling timer. Runs at most once; does nothing after stop(). Any
  // thread.
  void start();
  // Cancels and clears the timer if present. After it returns no tick runs and no click is
  // emitted; a later start() does nothing. Idempotent; any thread except the timer's.
  void stop();
  // Pause/resume of reporting (under `lock`). Works whether or not the sampler runs.
  void setEnabled(bool value);
  bool isEnabled();
  // Whether a polling timer is present (started and not yet stopped).
  bool hasTimer();

  // One poll. Runs on the timer thread; tests call it directly.
  void tick();

  // Polling period, seconds.
  const double interval = 0.016;
  static constexpr std::array<WatchedButton, 2> watched{{
      {MouseEventType::LeftMouseDown, "left"},
      {MouseEventType::RightMouseDown, "right"},
  }};

 private:
  ClickSampler(InputState& input, Clock& clock, HostChannel& host, TimerService& timers);

  InputState& input_;
  Clock& clock_;
  HostChannel& host_;
  TimerService& timers_;

  // Serialises start() against stop(); guards timer, started and stopped. Never held
  // together with `lock`.
  std::mutex timerLock;
  std::shared_ptr<Timer> timer;
  bool started = false;
  bool stopped = false;

  // Previous reading per watched type, seconds. Written by start() before the timer
  // exists, then only by tick(), which never runs concurrently with itself.
  std::map<MouseEventType, double> lastAge;

  std::mutex lock;  // guards enabled
  bool enabled = false;
};

}  // namespace vellmore
