#pragma once
// Reports presses of the left and right mouse buttons as "click" events. It reads the
// session's seconds-since-last-press counter of each button and infers a press whenever
// that counter has dropped since the previous reading. The readings are taken every 16 ms
// or, where the input state tells of each press, when it does (at most once per 16 ms).
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "frontend/host_channel.h"
#include "platform/clock.h"
#include "platform/input_state.h"
#include "platform/timer_service.h"

namespace vellmore {

// What makes the sampler read the buttons.
enum class ClickTrigger {
  Polling,             // a 16 ms repeating timer on the TimerService
  PressNotifications,  // InputState::setPressListener; the sampler's own thread reads
};

class ClickSampler : public std::enable_shared_from_this<ClickSampler> {
 public:
  struct WatchedButton {
    MouseEventType type;
    const char* name;  // the "button" value of the event
  };

  // `clock` must be the wall clock of event times. All references must outlive the
  // sampler. Disabled and not sampling until start().
  static std::shared_ptr<ClickSampler> create(InputState& input, Clock& clock, HostChannel& host,
                                              TimerService& timers, ClickTrigger trigger = ClickTrigger::Polling);
  ~ClickSampler();
  ClickSampler(const ClickSampler&) = delete;
  ClickSampler& operator=(const ClickSampler&) = delete;

  // Seeds the readings (a press before start is never reported), enables reporting and
  // starts sampling: the 16 ms polling timer, or the press listener and the thread that
  // reads on its word. Runs at most once; does nothing after stop(). Any thread.
  void start();
  // Ends sampling if it runs. After it returns no tick runs and no click is emitted; a
  // later start() does nothing. Idempotent; any thread except the one that ticks.
  void stop();
  // Pause/resume of reporting (under `lock`). Works whether or not the sampler runs.
  void setEnabled(bool value);
  bool isEnabled();
  // Whether sampling runs (started and not yet stopped).
  bool isSampling();

  // One reading of both buttons. Runs on the timer thread or the sampler's press thread,
  // never concurrently with itself; tests call it directly.
  void tick();

  // Polling period, and the shortest time between two readings on notifications; seconds.
  const double interval = 0.016;
  static constexpr std::array<WatchedButton, 2> watched{{
      {MouseEventType::LeftMouseDown, "left"},
      {MouseEventType::RightMouseDown, "right"},
  }};

 private:
  // The press listener's word to the press thread. Shared with the listener, which the
  // input state may still hold briefly, so it never points into the sampler.
  struct PressSignal {
    std::mutex mutex;
    std::condition_variable changed;
    bool pressed = false;   // a press was recorded since the last reading
    bool stopping = false;  // the press thread returns
  };

  ClickSampler(InputState& input, Clock& clock, HostChannel& host, TimerService& timers, ClickTrigger trigger);
  // The press thread: a reading after each notification, at most one per interval, until
  // the signal says stop. `seededAt`: when start() took the first readings.
  void readOnPresses(PressSignal& signal, std::chrono::steady_clock::time_point seededAt);
  // One reading of both buttons; `agePrevious`: the previous readings are first aged by the
  // time since they were taken (on notifications, where nothing reads in between). Same
  // threads as tick().
  void readButtons(bool agePrevious);
  // Ends the timer or the press thread; called with timerLock held.
  void endSampling();

  InputState& input_;
  Clock& clock_;
  HostChannel& host_;
  TimerService& timers_;
  const ClickTrigger trigger_;

  // Serialises start() against stop(); guards timer, pressSignal, pressThread, started and
  // stopped. Never held together with `lock`.
  std::mutex timerLock;
  std::shared_ptr<Timer> timer;
  std::shared_ptr<PressSignal> pressSignal;
  std::thread pressThread;
  bool started = false;
  bool stopped = false;

  // Previous reading per watched type, seconds. Written by start() before sampling runs,
  // then only by tick(), which never runs concurrently with itself.
  std::map<MouseEventType, double> lastAge;
  // When each previous reading had been taken (the end of its read); same threads.
  std::map<MouseEventType, std::chrono::steady_clock::time_point> lastReadEnd;

  std::mutex lock;  // guards enabled
  bool enabled = false;
};

}  // namespace vellmore
