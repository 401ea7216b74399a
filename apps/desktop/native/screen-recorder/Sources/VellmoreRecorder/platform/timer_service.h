#pragma once
// Timers on one background thread (the utility queue of the design): one-shot and
// repeating, on absolute deadlines, cancellable. A timer never runs its handler
// concurrently with itself; different timers run one after another on the same thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vellmore {

class TimerService;

class Timer {
 public:
  // After cancel() returns, the handler never starts again; when called from another
  // thread while the handler runs, it waits for that run to end. Idempotent.
  void cancel();
  bool isCancelled() const;

 private:
  friend class TimerService;
  struct State;
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;
  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Fires once at `deadline`.
  std::shared_ptr<Timer> scheduleOnce(Clock::time_point deadline, std::function<void()> handler);
  // Fires at `first`, then every `period` on the absolute schedule first + k*period. A
  // late run does not shift the schedule; missed periods are skipped, not bunched.
  std::shared_ptr<Timer> scheduleRepeating(Clock::time_point first, Clock::duration period,
                                           std::function<void()> handler);

  // The process's timer thread.
  static TimerService& shared();

 private:
  void run();
  std::shared_ptr<Timer> add(Clock::time_point first, Clock::duration period, std::function<void()> handler);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Timer::State>> timers_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vellmore
