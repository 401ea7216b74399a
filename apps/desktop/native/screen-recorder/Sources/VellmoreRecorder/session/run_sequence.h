#pragma once
// Pieces of the recorder's run sequence that main() calls in order: the stop signals and
// the main loop that serves them, the adapter through which the control loop steers the
// recording, and the control loop's thread.
#include <functional>
#include <memory>

#include "engine/recorder.h"
#include "frontend/host_channel.h"
#include "platform/clock.h"
#include "platform/timer_service.h"
#include "platform/unique_fd.h"
#include "samplers/click_sampler.h"
#include "session/control_loop.h"

namespace vellmore {

// SIGINT and SIGTERM turned into work on the main thread. Until install() they keep their
// default action. install() points both at a handler that writes one byte into a pipe (any
// thread may run it; the write is async-signal-safe), and runMainLoop() waits on that pipe.
class StopSignals {
 public:
  StopSignals() = default;
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Creates the pipe and installs the handler for SIGINT and SIGTERM. Main thread, once.
  // Throws std::system_error when the pipe cannot be made.
  void install();
  // The main loop: waits for a stop signal and runs `onStop` on this thread for each one
  // that arrives (`onStop` normally ends the process). Never returns. Main thread.
  [[noreturn]] void runMainLoop(const std::function<void()>& onStop);

 private:
  UniqueFd readFd_;
  UniqueFd writeFd_;
};

// The control loop's view of the recording: forwards to the Recorder, the click sampler and
// the hold timer. All three exist before the loop starts and are never replaced.
class SessionControls : public RecordingControls {
 public:
  SessionControls(std::shared_ptr<Recorder> recorder, std::shared_ptr<ClickSampler> clicks,
                  std::shared_ptr<Timer> holdTimer);
  void cancelHoldTimer() override;
  void stopClicks() override;
  void disableClicks() override;
  void enableClicks() override;
  void go() override;
  void cancelHold() override;
  void finish() override;
  void pause() override;
  void resume() override;
  bool isHolding() override;

 private:
  const std::shared_ptr<Recorder> recorder_;
  const std::shared_ptr<ClickSampler> clicks_;
  const std::shared_ptr<Timer> holdTimer_;  // null without hold
};

// Starts the control loop over standard input on a thread of its own that lives for the
// rest of the process (detached; every way out of the loop ends the process).
void startControlLoop(std::shared_ptr<RecordingControls> controls, HostChannel& host, Clock& clock);

}  // namespace vellmore
