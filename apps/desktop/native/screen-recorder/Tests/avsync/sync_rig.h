#pragma once
// Everything an audio/video sync run needs: a private Xvfb and PulseAudio server, a big
// test window, a timed beep player, and the recorder with system audio; plus the
// measurement that pairs flashes with beeps in the finished file.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "avsync/av_sync_analysis.h"
#include "avsync/beep_player.h"
#include "pulse/pulse_daemon.h"
#include "support/subprocess.h"
#include "support/xvfb.h"

namespace vellmore::testing::avsync {

struct RigSettings {
  std::string screen = "1280x720x24";  // Xvfb's screen
  int64_t windowX = 140, windowY = 90, windowWidth = 1000, windowHeight = 540;
  std::chrono::seconds serverLifetime{180};  // the sound server ends by itself after this
};

// A flash and its beep as the host made them (host clock, nanoseconds).
struct Cue {
  int64_t flashNs = 0;           // when the window turned white (mid-way through the request)
  int64_t flashRoundTripNs = 0;  // `color` sent to `ok` read: the flash time's uncertainty
  int64_t beepNs = 0;            // when the beep's first sample was due to play
  int64_t playerLatencyNs = 0;   // the player's latency, already inside beepNs
};

class SyncRig {
 public:
  // Throws std::exception when a server or the window cannot be set up.
  explicit SyncRig(const RigSettings& settings);
  // Set-up with retries (a loaded machine can be slow to start servers); throws after the last.
  static std::unique_ptr<SyncRig> make(const RigSettings& settings, int attempts = 3);

  // Starts the recorder with system audio and `extra` arguments; returns the `started` event.
  nlohmann::json startRecording(const std::string& output, const std::vector<std::string>& extra = {});
  void pause();   // `pause`, then waits for `paused`
  void resume();  // `resume`, then waits for `resumed`
  // `stop`, waits for `stopped` and a zero exit status; returns the event.
  nlohmann::json stop();

  // Turns the window white and starts a beep at the same moment, holds for `hold`, then
  // turns it black again.
  Cue flash(std::chrono::milliseconds hold);

  // The window's inside, a margin in, in the picture's pixels.
  Region windowRegion(int64_t pictureWidth, int64_t pictureHeight) const;

 private:
  int64_t setColor(const std::string& rrggbb);  // returns when `ok` came; its host time
  nlohmann::json awaitEvent(const std::string& type);

  RigSettings settings_;
  int64_t screenWidth_ = 0, screenHeight_ = 0;
  Xvfb xvfb_;
  PulseDaemon daemon_;
  std::unique_ptr<BeepPlayer> player_;
  std::unique_ptr<Subprocess> window_;
  std::unique_ptr<Subprocess> recorder_;
};

struct PairResult {
  double videoSec = 0;     // estimated flash onset, file time
  double firstBrightSec = 0;
  double audioSec = 0;     // beep onset, file time
  double expectedMs = 0;   // host flash time − host beep time
  double errorMs = 0;      // (video − audio) − expected: the recording's sync error
};

struct SyncReport {
  std::vector<PairResult> pairs;
  size_t videoOnsetCount = 0;
  size_t audioOnsetCount = 0;
  std::string problem;  // empty when every cue was found once in both tracks
};

// Finds each cue's flash and beep in `file` (in order; cues made while paused must not
// be among `cues`) and the sync error of each pair.
SyncReport measureSync(const std::string& file, const Region& region, int64_t fps, const std::vector<Cue>& cues);

// One line per pair, for the test's output and the soak's figures.
std::string describe(const SyncReport& report, const std::vector<Cue>& cues);

}  // namespace vellmore::testing::avsync
