/*
 * Runs handlers on one thread that sleeps until the earliest deadline in a shared list. Scheduling
 * adds a state to the list and wakes the thread; the returned Timer shares that state, so dropping
 * the handle does not cancel it. One mutex guards the list and flags, and one condition variable
 * signals new timers, shutdown and finished runs. A Timer must not be used after its service is
 * destroyed: its state points at the service's mutex.
 */
#include "platform/timer_service.h"

#include <algorithm>

namespace vellmore {

struct Timer::State {
  TimerService::Clock::time_point next;
  TimerService::Clock::duration period{0};  // zero: one-shot
  std::function<void()> handler;
  bool cancelled = false;  // guarded by TimerService::mutex_
  bool running = false;    // guarded by TimerService::mutex_
  std::thread::id runner;
  std::mutex* mutex = nullptr;
  std::condition_variable* idle = nullptr;  // signalled when a run ends
};

void Timer::cancel() {
  std::unique_lock lock(*state_->mutex);
  state_->cancelled = true;
  // Waiting here would block the handler on its own end. Between runs the runner is the empty id,
  // which matches no running thread.
  if (state_->runner == std::this_thread::get_id()) return;  // cancelled from its own handler
  state_->idle->wait(lock, [&] { return !state_->running; });
}

// Also true for a one-shot once its run has begun: run() sets the flag before calling the handler.
bool Timer::isCancelled() const {
  std::lock_guard lock(*state_->mutex);
  return state_->cancelled;
}

TimerService::TimerService() : thread_([this] { run(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

TimerService& TimerService::shared() {
  // Never destroyed: timers may still be armed when the process exits.
  static auto* service = new TimerService();
  return *service;
}

std::shared_ptr<Timer> TimerService::scheduleOnce(Clock::time_point deadline, std::function<void()> handler) {
  return add(deadline, Clock::duration::zero(), std::move(handler));
}

std::shared_ptr<Timer> TimerService::scheduleRepeating(Clock::time_point first, Clock::duration period,
                                                       std::function<void()> handler) {
  // A zero period would mean one-shot, so a repeating timer gets at least one clock tick.
  return add(first, std::max(period, Clock::duration(1)), std::move(handler));
}

std::shared_ptr<Timer> TimerService::add(Clock::time_point first, Clock::duration period,
                                         std::function<void()> handler) {
  auto state = std::make_shared<Timer::State>();
  state->next = first;
  state->period = period;
  state->handler = std::move(handler);
  state->mutex = &mutex_;
  state->idle = &wake_;
  {
    std::lock_guard lock(mutex_);
    timers_.push_back(state);
  }
  wake_.notify_all();
  return std::shared_ptr<Timer>(new Timer(state));
}

void TimerService::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::erase_if(timers_, [](const auto& t) { return t->cancelled; });
    auto earliest = std::min_element(timers_.begin(), timers_.end(),
                                     [](const auto& a, const auto& b) { return a->next < b->next; });
    if (earliest == timers_.end()) {
      wake_.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    if ((*earliest)->next > now) {
      wake_.wait_until(lock, (*earliest)->next);
      continue;
    }
    // Copied because the handler runs unlocked and may schedule timers, which can reallocate the
    // list and invalidate the iterator.
    std::shared_ptr<Timer::State> timer = *earliest;
    if (timer->period == Clock::duration::zero()) {
      timer->cancelled = true;  // one-shot: fires once
    } else {
      // Next deadline on the absolute schedule, skipping periods already missed.
      const auto behind = (now - timer->next) / timer->period;
      // With next 100, period 10 and now 125, behind is 2 and next becomes 130; exactly on time,
      // behind is 0 and next becomes 110.
      timer->next += timer->period * (behind + 1);
    }
    timer->running = true;
    timer->runner = std::this_thread::get_id();
    lock.unlock();
    timer->handler();
    lock.lock();
    timer->running = false;
    timer->runner = {};
    wake_.notify_all();
  }
}

}  // namespace vellmore
