#pragma once
// Reports moves and resizes of the captured window as "window-frame" events: polls the
// window server ten times a second and reports a frame only when it differs from the last
// reported one by at least one point in x, y, width or height.
#include <cstdint>
#include <memory>

#include "frontend/host_channel.h"
#include "platform/geometry.h"
#include "platform/timer_service.h"
#include "platform/window_server.h"

namespace vellmore {

class WindowFrameWatcher : public std::enable_shared_from_this<WindowFrameWatcher> {
 public:
  // `initial` is the frame the capture target was chosen with; the first event comes only
  // once the window differs from it. References must outlive the watcher.
  static std::shared_ptr<WindowFrameWatcher> create(uint32_t windowId, Rect initial, WindowServer& windows,
                                                    HostChannel& host, TimerService& timers);
  ~WindowFrameWatcher();
  WindowFrameWatcher(const WindowFrameWatcher&) = delete;
  WindowFrameWatcher& operator=(const WindowFrameWatcher&) = delete;

  // Starts the 100 ms polling timer; it runs until the watcher is destroyed. Call once,
  // from the thread that created the watcher.
  void start();

  // One poll. Runs on the timer thread; tests call it directly.
  void tick();

  const uint32_t windowId;
  // Polling period, seconds.
  static constexpr double interval = 0.1;

 private:
  WindowFrameWatcher(uint32_t windowId, Rect initial, WindowServer& windows, HostChannel& host,
                     TimerService& timers);

  // The last reported frame (the initial one until the first report). Only tick() writes
  // it after construction, and ticks never overlap.
  Rect last;
  std::shared_ptr<Timer> timer;

  WindowServer& windows_;
  HostChannel& host_;
  TimerService& timers_;
};

}  // namespace vellmore
