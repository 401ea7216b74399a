// vellmore-recorder: the run sequence of one recording, in order. From step 19 on the process
// is driven by capture callbacks, timers, signals and host commands, and it ends only through
// an explicit exit after its closing line (fail, finish, cancelHold, expireHold).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "engine/recorder.h"
#include "frontend/arguments.h"
#include "frontend/host_channel.h"
#include "frontend/listing.h"
#include "frontend/options.h"
#include "platform/platform.h"
#include "platform/platform_error.h"
#include "platform/timer_service.h"
#include "samplers/click_sampler.h"
#include "samplers/window_frame_watcher.h"
#include "session/capture_target.h"
#include "session/frame_repeater.h"
#include "session/run_sequence.h"

using namespace vellmore;

namespace {

// The localized description of a failure thrown by a platform service.
std::string describe(const std::exception& error) {
  if (const auto* platformError = dynamic_cast<const PlatformException*>(&error))
    return platformError->error().message;
  return error.what();
}

// Set once the first frame is written (the started hook): from then on a failure is a
// failure of the recording's file.
std::atomic<bool> recordingStarted{false};

// The closing line for a failure no step expected (a thread, pipe or descriptor that
// could not be made): before the first frame the run did not start, after it the file
// could not be written to its end. Never returns.
[[noreturn]] void failUnexpectedly(HostChannel& host, const std::string& message) {
  host.fail(recordingStarted.load() ? "write-failed" : "start-failed", message);
  std::abort();  // fail does not return
}

// For an exception that escaped a thread of some service: the host still reads a closing
// line and the exit status, never a runtime's text on standard error.
[[noreturn]] void reportUncaughtException() {
  std::string message = "the recorder failed unexpectedly";
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      message = describe(error);
    } catch (...) {
    }
  }
  failUnexpectedly(HostChannel::standard(), message);
}

// Standard error carries nothing. The libraries' own log callbacks are silenced where
// they are used, but some text bypasses them (x264 reports a failed allocation straight
// to stderr), so the descriptor itself goes to /dev/null. Sanitizer builds keep it for
// their reports.
void silenceStandardError() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return;
  ::dup2(devNull, STDERR_FILENO);
  ::close(devNull);
#endif
}

Event timedEvent(const char* type, Clock& clock) {
  Event event;
  event["type"] = type;
  event["t"] = clock.wallMs();
  return event;
}

}  // namespace

// Steps 2 to 19; main() turns whatever they throw into a closing line.
[[noreturn]] void run(int argc, char** argv, HostChannel& host);

int main(int argc, char** argv) {
  // 1. The output channel (the serial stdout queue); parsing may already emit through it.
  HostChannel& host = HostChannel::standard();
  std::set_terminate(reportUncaughtException);
  silenceStandardError();
  // A file grown to the size limit fails its writes with EFBIG ("write-failed", the file
  // kept) instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  try {
    run(argc, argv, host);
  } catch (const std::exception& error) {
    failUnexpectedly(host, describe(error));
  }
}

void run(int argc, char** argv, HostChannel& host) {
  // 2. The platform of this session and what its capture backend can do. Its services open
  //    the display on first use only, so --help and argument errors never touch it.
  Platform& platform = systemPlatform();
  const CaptureCapabilities capabilities = platform.capabilities;

  // 3. The options; side modes and argument errors end the process in here.
  PlatformSideModes sideModes(platform.captureService, platform.windowServer, platform.runningApplications, host,
                              capabilities);
  Options options = parseArguments(argumentsFromMain(argc, argv), host, sideModes);

  // 4. The shareable content, waited for with no time limit.
  const ContentQueryResult shareable = queryShareableContent(platform.captureService, DesktopWindows::Included);

  // 5. A query error wins even when content came back too.
  if (shareable.error)
    host.fail("permission", "Screen recording permission is required. " + shareable.error->message);

  // 6. Something to capture. A backend that chooses the source itself may list nothing
  //    beforehand; its choice then says whether there is a display.
  const bool backendChooses = capabilities.has(CaptureCapability::SourceChosenByBackend);
  if (!shareable.content || (shareable.content->displays.empty() && !backendChooses))
    host.fail("no-display", "no capturable display was found");

  // 7-8. The target (without the host application's windows where the backend can leave
  //      them out), chosen by the backend from the options' request; the capture size and
  //      the stream configuration; writes the captured display into options.displayId.
  const CaptureTarget target = chooseCaptureTarget(options, *shareable.content, platform.captureService,
                                                   platform.windowServer, capabilities, host, {kHostBundleId});

  // 9. The Recorder and its writer.
  std::shared_ptr<Recorder> recorder;
  try {
    recorder = std::make_shared<Recorder>(options, target.captureSize.width, target.captureSize.height,
                                          RecorderEnvironment{platform.writerFactory, platform.clock, host,
                                                              target.cropped});
  } catch (const std::exception& error) {
    host.fail("writer-failed", describe(error));
  }

  // 10. The click sampler, not started; clicks are sampled when the pointer is not drawn
  //     and the backend sees the mouse buttons, on the backend's word where it tells of
  //     each press, else by polling.
  const ClickTrigger clickTrigger = capabilities.has(CaptureCapability::MouseButtonNotifications)
                                        ? ClickTrigger::PressNotifications
                                        : ClickTrigger::Polling;
  const std::shared_ptr<ClickSampler> clicks =
      ClickSampler::create(platform.inputState, platform.clock, host, TimerService::shared(), clickTrigger);
  const bool wantsClicks = !options.showsCursor && capabilities.has(CaptureCapability::MouseButtonState);

  // 11. The started hook: with hold, clicks start with the first written frame.
  recorder->onStarted = [clicks, startsClicks = wantsClicks && options.hold](VideoDimensions) {
    recordingStarted.store(true);
    if (startsClicks) clicks->start();
  };

  // 12. Ready, before the stream starts.
  Event ready;
  ready["type"] = "ready";
  host.emit(ready);

  // 13. The capture stream; returns once capture runs. A stream that sends frames only on
  //     change gets its last frame repeated, so a still screen keeps the file's length.
  std::unique_ptr<FrameRepeater> repeater;
  if (capabilities.has(CaptureCapability::FramesOnlyOnChange)) {
    repeater = std::make_unique<FrameRepeater>(*recorder, platform.clock, kStillFrameRepeatInterval);
    repeater->start(TimerService::shared());
  }
  try {
    recorder->start(target.filter, target.configuration, platform.captureService, repeater.get());
  } catch (const std::exception& error) {
    host.fail("start-failed", describe(error));
  }

  // Steps 14-18 run while capture already does: a thread or pipe they cannot make ends
  // the recording here, with its file finished on this thread, before the error.
  std::shared_ptr<WindowFrameWatcher> frameWatcher;
  std::shared_ptr<Timer> holdTimer;
  StopSignals stopSignals;
  try {
    // 14. The window frame watcher, for a window capture with window frames, where the
    //     backend can tell a window's bounds.
    if (options.windowFrames && options.windowId && target.capturedWindowFrame &&
        capabilities.has(CaptureCapability::WindowList)) {
      frameWatcher = WindowFrameWatcher::create(*options.windowId, *target.capturedWindowFrame, platform.windowServer,
                                                host, TimerService::shared());
      frameWatcher->start();
    }

    // 15. With hold: the hold time-out, then "held". Without: clicks start now.
    if (options.hold) {
      holdTimer = TimerService::shared().scheduleOnce(
          TimerService::Clock::now() + std::chrono::seconds(options.holdTimeoutSec), [recorder] { recorder->expireHold(); });
      host.emit(timedEvent("held", platform.clock));
    } else if (wantsClicks) {
      clicks->start();
    }

    // 16-17. SIGINT and SIGTERM end the recording like "stop", handled on this thread.
    stopSignals.install();

    // 18. The control loop, on a thread of its own for the life of the process.
    startControlLoop(std::make_shared<SessionControls>(recorder, clicks, holdTimer), host, platform.clock);
  } catch (const std::exception& error) {
    clicks->stop();
    recorder->finishAfterFailure(describe(error));
    for (;;) ::pause();  // another ending is under way and ends the process
  }

  // 19. The main loop, for good: each stop signal stops clicks, then finishes the recording.
  stopSignals.runMainLoop([&] {
    clicks->stop();
    recorder->finish();
  });
}
