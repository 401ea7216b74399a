#pragma once
// The stream's callback thread: runs start and stop completions and the stopped-with-
// error report, in order, off the grab and delivery threads (so a callback may stop the
// stream, which joins those threads). Posting never blocks; the queue holds only the few
// callbacks of one stream's life.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/thread_ending.h"

namespace vellmore::stream {

class CallbackThread {
 public:
  CallbackThread() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { run(*state); });
  }
  ~CallbackThread() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    state_->wake.notify_one();
    // The last owner may let go of the stream inside a callback: the thread keeps its own
    // reference to the shared state and ends after that callback.
    joinOrDetachIfCurrent(thread_);
  }
  CallbackThread(const CallbackThread&) = delete;
  CallbackThread& operator=(const CallbackThread&) = delete;

  // Any thread. Tasks still queued at destruction run before the thread ends.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(state_->mutex);
      state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
  }
  bool isCurrentThread() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;  // guarded by mutex
    bool stopping = false;                    // guarded by mutex
  };
  static void run(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
      state.wake.wait(lock, [&state] { return state.stopping || !state.tasks.empty(); });
      if (state.tasks.empty()) return;  // stopping, nothing left
      auto task = std::move(state.tasks.front());
      state.tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vellmore::stream
