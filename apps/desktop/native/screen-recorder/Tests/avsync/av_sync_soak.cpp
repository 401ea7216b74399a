// av_sync_soak: a long recording with system audio and pauses, a flash and beep at a
// fixed period, then the sync error of every pair. Exit status 0 when every pair is
// within the tolerance and every cue was found exactly once (none from inside a pause).
//
// Usage: av_sync_soak [--minutes M] [--cue-every S] [--pause-every S] [--pause-for S]
//                     [--screen WxHxD] [--keep FILE]
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "avsync/sync_rig.h"

namespace {

using namespace std::chrono_literals;
using vellmore::testing::avsync::Cue;
using vellmore::testing::avsync::RigSettings;
using vellmore::testing::avsync::SyncRig;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kToleranceMs = 30.0;

struct SoakSettings {
  double minutes = 10;
  double cueEverySec = 30;
  double pauseEverySec = 120;
  double pauseForSec = 10;
  std::string screen = "1920x1080x24";
  std::string keep;  // where to copy the recording, if anywhere
};

SoakSettings parse(int argc, char** argv) {
  SoakSettings settings;
  if (argc % 2 == 0) throw std::invalid_argument(std::string("option without a value: ") + argv[argc - 1]);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--minutes") settings.minutes = std::stod(value);
    else if (name == "--cue-every") settings.cueEverySec = std::stod(value);
    else if (name == "--pause-every") settings.pauseEverySec = std::stod(value);
    else if (name == "--pause-for") settings.pauseForSec = std::stod(value);
    else if (name == "--screen") settings.screen = value;
    else if (name == "--keep") settings.keep = value;
    else throw std::invalid_argument("unknown option " + name);
  }
  return settings;
}

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

int run(const SoakSettings& soak) {
  RigSettings settings;
  settings.screen = soak.screen;
  settings.windowX = 200;
  settings.windowY = 150;
  settings.windowWidth = 1200;
  settings.windowHeight = 700;
  settings.serverLifetime = std::chrono::seconds(static_cast<int64_t>(soak.minutes * 60) + 300);
  const auto rig = SyncRig::make(settings);

  std::string pattern = (fs::temp_directory_path() / "vellmore-avsoak-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path directory = pattern;
  const std::string output = (directory / "soak.mp4").string();

  const auto started = rig->startRecording(output);
  const auto begin = Clock::now();
  const auto end = begin + seconds(soak.minutes * 60);
  std::printf("recording %.1f min, a cue every %.0f s (the first at %.0f s), a %.0f s pause every %.0f s\n",
              soak.minutes, soak.cueEverySec, soak.cueEverySec / 2, soak.pauseForSec, soak.pauseEverySec);
  std::fflush(stdout);

  // Cues sit at half a period and every period after, each moved by a few ms more (7k mod
  // 33) so that they fall at different points between two frame captures: at a whole
  // number of frames apart they would all share one sampling error. A pause begins on each
  // multiple of pauseEverySec and gets one cue of its own that must not reach the file.
  std::vector<Cue> recorded;
  int pausedCues = 0;
  auto cueTime = [&](size_t index) {
    const double offsetSec = static_cast<double>(index * 7 % 33) / 1000.0;
    return begin + seconds(soak.cueEverySec / 2 + static_cast<double>(index) * soak.cueEverySec + offsetSec);
  };
  auto nextCue = cueTime(0);
  auto nextPause = begin + seconds(soak.pauseEverySec);
  while (true) {
    const auto next = std::min(nextCue, nextPause);
    if (next >= end) break;
    std::this_thread::sleep_until(next);
    if (next == nextPause) {
      rig->pause();
      std::this_thread::sleep_for(seconds(soak.pauseForSec / 2));
      rig->flash(300ms);
      ++pausedCues;
      std::this_thread::sleep_until(nextPause + seconds(soak.pauseForSec));
      rig->resume();
      nextPause += seconds(soak.pauseEverySec);
    } else {
      recorded.push_back(rig->flash(300ms));
      const double at = std::chrono::duration<double>(Clock::now() - begin).count();
      std::printf("cue %zu at %.1f s\n", recorded.size(), at);
      std::fflush(stdout);
      nextCue = cueTime(recorded.size());
    }
  }
  std::this_thread::sleep_until(end);
  const auto stopped = rig->stop();
  std::printf("stopped: durationMs %lld; %zu cues recorded, %d made while paused\n",
              static_cast<long long>(stopped.value("durationMs", int64_t{0})), recorded.size(), pausedCues);

  const auto report = vellmore::testing::avsync::measureSync(
      output, rig->windowRegion(started.value("width", int64_t{0}), started.value("height", int64_t{0})), 30, recorded);
  std::cout << vellmore::testing::avsync::describe(report, recorded);
  bool within = report.problem.empty() && !report.pairs.empty();
  for (const auto& pair : report.pairs) within = within && std::fabs(pair.errorMs) <= kToleranceMs;
  std::printf("result: %s (tolerance %.0f ms)\n", within ? "within" : "OUT OF", kToleranceMs);
  if (!soak.keep.empty()) fs::copy_file(output, soak.keep, fs::copy_options::overwrite_existing);
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  return within ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& error) {
    std::cerr << "av_sync_soak: " << error.what() << "\n";
    return 2;
  }
}
