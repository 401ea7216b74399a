#pragma once
// Fakes for the samplers' platform services, and a bounded wait for timer-driven results.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/input_state.h"
#include "platform/window_server.h"

namespace vellmore::testing {

// Ages set by the test. Fixed, they do not grow by themselves; growing, they age with
// the steady clock from when they were set, as a real counter does between presses.
class FakeInputState : public InputState {
 public:
  enum class Ages { Fixed, Growing };
  explicit FakeInputState(double initialAge = 1e6, Ages ages = Ages::Fixed) : growing_(ages == Ages::Growing) {
    setAge(MouseEventType::LeftMouseDown, initialAge);
    setAge(MouseEventType::RightMouseDown, initialAge);
  }
  void setAge(MouseEventType type, double seconds) {
    std::lock_guard guard(mutex_);
    ages_[type] = seconds;
    setAt_[type] = std::chrono::steady_clock::now();
  }
  // Every age grows by `seconds`, as time passing without presses.
  void advance(double seconds) {
    std::lock_guard guard(mutex_);
    for (auto& [type, age] : ages_) age += seconds;
  }
  int queries() {
    std::lock_guard guard(mutex_);
    return queries_;
  }
  double secondsSinceLastPress(MouseEventType type) override {
    std::lock_guard guard(mutex_);
    ++queries_;
    if (!growing_) return ages_[type];
    return ages_[type] + std::chrono::duration<double>(std::chrono::steady_clock::now() - setAt_[type]).count();
  }

  // A press of `type` `age` seconds ago, told to the listener as a notifying backend does.
  void press(MouseEventType type, double age) {
    setAge(type, age);
    std::lock_guard guard(listenerMutex_);
    if (listener_) listener_();
  }
  bool hasListener() {
    std::lock_guard guard(listenerMutex_);
    return static_cast<bool>(listener_);
  }
  void setPressListener(PressListener listener) override {
    std::lock_guard guard(listenerMutex_);
    listener_ = std::move(listener);
  }

 private:
  const bool growing_;
  std::mutex mutex_;
  std::map<MouseEventType, double> ages_;
  std::map<MouseEventType, std::chrono::steady_clock::time_point> setAt_;
  int queries_ = 0;
  std::mutex listenerMutex_;  // held across a call of the listener, as the real backend does
  PressListener listener_;
};

class FakeClock : public Clock {
 public:
  void setWallSeconds(double seconds) {
    std::lock_guard guard(mutex_);
    wall_ = seconds;
  }
  MediaTime hostTime() override { return MediaTime::fromNanoseconds(0); }
  double wallSeconds() override {
    std::lock_guard guard(mutex_);
    return wall_;
  }

 private:
  std::mutex mutex_;
  double wall_ = 1'700'000'000.0;
};

class FakeWindowServer : public WindowServer {
 public:
  using List = std::optional<std::vector<WindowListEntry>>;
  void setList(List list) {
    std::lock_guard guard(mutex_);
    list_ = std::move(list);
  }
  void setBounds(uint32_t windowId, Rect bounds) { setList(std::vector<WindowListEntry>{{windowId, bounds}}); }
  std::vector<std::pair<uint32_t, uint32_t>> queries() {
    std::lock_guard guard(mutex_);
    return queries_;
  }
  List windowList(uint32_t options, uint32_t relativeToWindow) override {
    std::lock_guard guard(mutex_);
    queries_.emplace_back(options, relativeToWindow);
    return list_;
  }
  std::optional<DisplayMode> displayMode(uint32_t) override { return std::nullopt; }

 private:
  std::mutex mutex_;
  List list_ = std::vector<WindowListEntry>{};
  std::vector<std::pair<uint32_t, uint32_t>> queries_;
};

// Polls `condition` until it holds or `timeout` passes; whether it held.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vellmore::testing
