/*
 * Drives a recorder process against a private X display and sound server, makes white flashes and
 * beeps at known host times, then compares their spacing in the finished file with their spacing
 * on the host. The constructor brings up the servers, the beep player and the test window;
 * startRecording must come before pause, resume and stop, since it creates the process they write
 * to. Both child processes are steered by a line on their input and a blocking read of the answer.
 * flash returns a cue in host time, and measureSync matches the cues, in order, with the onsets
 * found in the file.
 */
#include "avsync/sync_rig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vellmore::testing::avsync {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kBrightThreshold = 128.0;  // mean luma between black (16) and white (235)
// The beep's samples run 0, 0.065, 0.129 and on, so as played it crosses this level at its third
// sample, about 42 µs after its start.
constexpr float kBeepThreshold = 0.1f;      // a fifth of the beep's amplitude
constexpr double kQuietBeforeBeepSec = 0.1;

// "1280x720x24" splits into 1280, 720 and 24. Only the first two parts are guaranteed to exist, so
// `index` must be 0 or 1. A part that does not begin with a number makes std::stoll throw, the
// depth included.
int64_t dimension(const std::string& screen, size_t index) {
  std::vector<int64_t> parts;
  std::istringstream in(screen);
  for (std::string part; std::getline(in, part, 'x');) parts.push_back(std::stoll(part));
  if (parts.size() < 2) throw std::invalid_argument("screen must read WxH[xD]: " + screen);
  return parts[index];
}

}  // namespace

// The size is parsed before Xvfb starts, so a malformed screen string fails without launching
// anything. A throw further down destroys the members already built.
SyncRig::SyncRig(const RigSettings& settings)
    : settings_(settings),
      screenWidth_(dimension(settings.screen, 0)),
      screenHeight_(dimension(settings.screen, 1)),
      xvfb_(settings.screen),
      daemon_("avsync", settings.serverLifetime) {
  daemon_.keepSinkRunning();
  // Created here and not in the initialiser list, because the stream opens in its constructor and
  // keepSinkRunning has to come first.
  player_ = std::make_unique<BeepPlayer>(daemon_.server());

  Subprocess::Options options;
  options.env["DISPLAY"] = xvfb_.display();
  // The window starts black, so that the first flash is already a change from dark to bright.
  window_ = std::make_unique<Subprocess>(
      std::vector<std::string>{VELLMORE_TEST_CLIENT_PATH, "--x", std::to_string(settings.windowX), "--y",
                               std::to_string(settings.windowY), "--width", std::to_string(settings.windowWidth),
                               "--height", std::to_string(settings.windowHeight), "--title", "avsync", "--color",
                               "000000"},
      options);
  // rfind with position 0 tests for a prefix. Silence for 10 s and any other first line both fail
  // the set-up.
  const auto line = window_->readLine(10s);
  if (!line || line->rfind("window ", 0) != 0) throw std::runtime_error("the test window did not show");
}

// With 3 attempts, the first two failures are logged and the third reaches the caller. A count of
// zero or less still tries once. Each attempt constructs a new rig, so nothing of a failed one is
// reused.
std::unique_ptr<SyncRig> SyncRig::make(const RigSettings& settings, int attempts) {
  for (int attempt = 1;; ++attempt) {
    try {
      return std::make_unique<SyncRig>(settings);
    } catch (const std::exception& error) {
      if (attempt >= attempts) throw;
      std::cerr << "set-up attempt " << attempt << " failed (" << error.what() << "), trying again\n";
    }
  }
}

json SyncRig::startRecording(const std::string& output, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {VELLMORE_RECORDER_PATH, "--output", output, "--system-audio"};
  args.insert(args.end(), extra.begin(), extra.end());
  Subprocess::Options options;
  // This assignment replaces the whole map, so it has to come before the single variables are
  // added.
  options.env = daemon_.clientEnvironment();
  options.env["DISPLAY"] = xvfb_.display();
  const char* tsan = std::getenv("TSAN_OPTIONS");
  options.env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + " report_thread_leaks=0";
  recorder_ = std::make_unique<Subprocess>(args, options);
  return awaitEvent("started");
}

// Lines of other types are dropped, so an event that arrives before the awaited one is lost to
// later calls. The 30 s limit is for each line, not for the whole wait.
json SyncRig::awaitEvent(const std::string& type) {
  for (;;) {
    const auto line = recorder_->readLine(30s);
    if (!line) throw std::runtime_error("the recorder sent no `" + type + "` event");
    // With exceptions off, a line that is not JSON parses to a discarded value, which is not an
    // object and is skipped like an unrelated event.
    const json event = json::parse(*line, nullptr, false);
    if (event.is_object() && event.value("type", "") == type) return event;
    if (event.is_object() && event.value("type", "") == "error") throw std::runtime_error("recorder error: " + *line);
  }
}

void SyncRig::pause() {
  recorder_->write("pause\n");
  awaitEvent("paused");
}

void SyncRig::resume() {
  recorder_->write("resume\n");
  awaitEvent("resumed");
}

json SyncRig::stop() {
  recorder_->write("stop\n");
  json stopped = awaitEvent("stopped");
  // The event alone is not enough: the caller gets it only after the process has exited with 0. A
  // missing status also differs from 0 and is reported as -1.
  const auto status = recorder_->wait(60s);
  if (status != 0) throw std::runtime_error("the recorder exited with " + std::to_string(status.value_or(-1)));
  return stopped;
}

// The time is read after the reply, so it is an upper bound for the change of colour. A timeout
// leaves `line` empty, which also compares unequal to "ok".
int64_t SyncRig::setColor(const std::string& rrggbb) {
  window_->write("color " + rrggbb + "\n");
  const auto line = window_->readLine(10s);
  if (line != "ok") throw std::runtime_error("the test window did not take the colour");
  return monotonicNs();
}

// If `color` is sent at 1000 ms and `ok` is read at 1004 ms, the flash is put at 1002 ms with a
// round trip of 4 ms, so it is off by 2 ms at most. The beep is requested only after `ok`; that
// gap is not assumed to be zero but carried in the cue's two times.
Cue SyncRig::flash(std::chrono::milliseconds hold) {
  Cue cue;
  const int64_t sentNs = monotonicNs();
  const int64_t okNs = setColor("ffffff");
  const BeepPlayer::Placed beep = player_->beep();
  cue.flashNs = sentNs + (okNs - sentNs) / 2;
  cue.flashRoundTripNs = okNs - sentNs;
  cue.beepNs = beep.playNs;
  cue.playerLatencyNs = beep.latencyNs;
  std::this_thread::sleep_for(hold);  // the scenario's pace, not a wait on another thread
  setColor("000000");
  return cue;
}

// With the default window on a 1280x720 screen and a 640x360 picture, both scales are 0.5 and the
// region is x 80, y 55, 480 wide and 250 high. The margin is taken in screen pixels before scaling
// and keeps the window's edges out of the measured brightness.
Region SyncRig::windowRegion(int64_t pictureWidth, int64_t pictureHeight) const {
  constexpr int64_t kMargin = 20;
  const double sx = static_cast<double>(pictureWidth) / static_cast<double>(screenWidth_);
  const double sy = static_cast<double>(pictureHeight) / static_cast<double>(screenHeight_);
  auto scaled = [](int64_t value, double scale) { return static_cast<int64_t>(std::lround(static_cast<double>(value) * scale)); };
  return Region{scaled(settings_.windowX + kMargin, sx), scaled(settings_.windowY + kMargin, sy),
                scaled(settings_.windowWidth - 2 * kMargin, sx), scaled(settings_.windowHeight - 2 * kMargin, sy)};
}

// Pairing goes by position only, so one missed or extra onset shifts every pair after it. A wrong
// count is therefore noted in `problem` instead of thrown, and the pairs are still filled in for
// the printout.
SyncReport measureSync(const std::string& file, const Region& region, int64_t fps, const std::vector<Cue>& cues) {
  SyncReport report;
  const auto frames = frameLevels(file, region);
  const auto video = videoOnsets(frames, kBrightThreshold, 1.0 / static_cast<double>(fps));
  const auto audio = audioOnsets(decodedAudio(file), BeepPlayer::kSampleRate, kBeepThreshold, kQuietBeforeBeepSec);
  report.videoOnsetCount = video.size();
  report.audioOnsetCount = audio.size();
  if (frames.empty()) report.problem = "no video frames decoded";
  else if (video.size() != cues.size() || audio.size() != cues.size())
    report.problem = "expected " + std::to_string(cues.size()) + " flashes and beeps, found " +
                     std::to_string(video.size()) + " flashes and " + std::to_string(audio.size()) + " beeps";
  const size_t pairs = std::min({video.size(), audio.size(), cues.size()});
  for (size_t i = 0; i < pairs; ++i) {
    PairResult pair;
    pair.videoSec = video[i].estimateSec;
    pair.firstBrightSec = video[i].firstBrightPtsSec;
    pair.audioSec = audio[i];
    // A flash at 1000 ms and a beep at 1012 ms give -12 expected. If the file has them at 2.000 s
    // and 2.010 s, the measured gap is -10 and the error +2: the picture lags the sound by 2 ms.
    // Working with differences cancels the unknown offset between host clock and file time.
    pair.expectedMs = static_cast<double>(cues[i].flashNs - cues[i].beepNs) / 1e6;
    pair.errorMs = (pair.videoSec - pair.audioSec) * 1000.0 - pair.expectedMs;
    report.pairs.push_back(pair);
  }
  return report;
}

// `cues` must be the list given to measureSync, because row i reads cues[i] for the round trip and
// player latency.
std::string describe(const SyncReport& report, const std::vector<Cue>& cues) {
  std::ostringstream out;
  char line[256];
  std::snprintf(line, sizeof line, "%4s %10s %10s %10s %10s %10s %9s %9s\n", "pair", "video s", "1st white", "audio s",
                "expect ms", "error ms", "rtt ms", "player ms");
  out << line;
  double worst = 0, sum = 0;
  for (size_t i = 0; i < report.pairs.size(); ++i) {
    const PairResult& pair = report.pairs[i];
    std::snprintf(line, sizeof line, "%4zu %10.4f %10.4f %10.4f %10.1f %10.1f %9.1f %9.1f\n", i + 1, pair.videoSec,
                  pair.firstBrightSec, pair.audioSec, pair.expectedMs, pair.errorMs,
                  static_cast<double>(cues[i].flashRoundTripNs) / 1e6, static_cast<double>(cues[i].playerLatencyNs) / 1e6);
    out << line;
    // The worst error drops the sign and the mean keeps it: +4 and -4 give worst 4 and mean 0,
    // while a constant offset shows in both.
    worst = std::max(worst, std::fabs(pair.errorMs));
    sum += pair.errorMs;
  }
  const double mean = report.pairs.empty() ? 0.0 : sum / static_cast<double>(report.pairs.size());
  std::snprintf(line, sizeof line,
                "flashes found %zu, beeps found %zu, cues %zu, worst |error| %.1f ms, mean error %.1f ms\n",
                report.videoOnsetCount, report.audioOnsetCount, cues.size(), worst, mean);
  out << line;
  if (!report.problem.empty()) out << "problem: " << report.problem << "\n";
  return out.str();
}

}  // namespace vellmore::testing::avsync
