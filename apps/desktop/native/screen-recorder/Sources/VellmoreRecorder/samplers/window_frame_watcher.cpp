/*
 * Polls one window's bounds on a repeating timer and emits an event when they have moved far
 * enough from the last reported frame. The timer reaches the watcher through a weak reference, so
 * pending ticks don't keep it alive, and destruction cancels the timer. The last reported frame is
 * the only state carried from one tick to the next.
 */
#include "samplers/window_frame_watcher.h"

#include <chrono>
#include <cmath>

namespace vellmore {

std::shared_ptr<WindowFrameWatcher> WindowFrameWatcher::create(uint32_t windowId, Rect initial,
                                                               WindowServer& windows, HostChannel& host,
                                                               TimerService& timers) {
  return std::shared_ptr<WindowFrameWatcher>(new WindowFrameWatcher(windowId, initial, windows, host, timers));
}

WindowFrameWatcher::WindowFrameWatcher(uint32_t id, Rect initial, WindowServer& windows, HostChannel& host,
                                       TimerService& timers)
    : windowId(id), last(initial), windows_(windows), host_(host), timers_(timers) {}

WindowFrameWatcher::~WindowFrameWatcher() {
  // May run on the timer thread when a tick held the last reference; cancel handles that.
  if (timer) timer->cancel();
}

void WindowFrameWatcher::start() {
  const auto period = std::chrono::duration_cast<TimerService::Clock::duration>(
      std::chrono::duration<double>(interval));
  // A strong reference here would form a cycle, watcher to timer to handler, and the destructor
  // that cancels the timer would never run.
  std::weak_ptr<WindowFrameWatcher> weakSelf = weak_from_this();
  auto started = timers_.scheduleRepeating(TimerService::Clock::now() + period, period, [weakSelf] {
    if (auto self = weakSelf.lock()) self->tick();
  });
  if (timer) timer->cancel();
  timer = std::move(started);
}

void WindowFrameWatcher::tick() {
  const auto list = windows_.windowList(kWindowListOptionIncludingWindow, windowId);
  // Gone or unavailable: nothing this tick, and polling goes on.
  if (!list || list->empty()) return;
  const auto& bounds = list->front().bounds;
  if (!bounds) return;

  const Rect& next = *bounds;
  const bool changed = std::fabs(next.x - last.x) >= 1.0 || std::fabs(next.y - last.y) >= 1.0 ||
                       std::fabs(next.absWidth() - last.absWidth()) >= 1.0 ||
                       std::fabs(next.absHeight() - last.absHeight()) >= 1.0;
  if (!changed) return;

  // Updated only on a report, so slow drift adds up: steps of 0.4 points in x are reported on the
  // third tick, at 1.2.
  last = next;
  Event event;
  event["type"] = "window-frame";
  event["frame"] = Event{{"x", next.x}, {"y", next.y}, {"width", next.absWidth()}, {"height", next.absHeight()}};
  host_.emit(event);
}

}  // namespace vellmore
