// The recorder's own files as players meet them, one recording per way of making one:
// the header states the length the fragments hold, gst-discoverer reports it, any
// random-access index points only at key frames, GStreamer seeks (accurate and key-unit)
// show the picture FFmpeg decodes at that time, and Chromium and Firefox read the length at
// once over HTTP byte ranges and through Media Source Extensions. A killed recording's
// header tells the length of its whole fragments, and it still seeks right.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pulse/pulse_daemon.h"
#include "reliability/fault_harness.h"
#include "support/mp4_boxes.h"
#include "support/subprocess.h"
#include "support/xvfb.h"

namespace vellmore::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using reliability::MovingScene;
using reliability::RecorderProcess;
using reliability::ScratchDir;
namespace fs = std::filesystem;

constexpr double kFrameSec = 1.0 / 30;  // the recorder's default rate
// Mean difference (of 255) between GStreamer's and FFmpeg's RGB of one decoded picture:
// their YUV-to-RGB conversions differ by about 1; a neighbouring frame of the moving scene
// differs by 5 or more, a picture decoded from the wrong reference by far more.
constexpr double kSamePictureDifference = 3.0;

enum class Scene { Moving, Still, Window };
enum class Ending { Stop, Kill };

// What a case does while it records: on the test's recorder, window and sound server.
struct Recording {
  RecorderProcess& recorder;
  Subprocess* window;
  PulseDaemon* sound;
  const fs::path& scratch;
};

struct PlaybackCase {
  const char* name;
  Scene scene;
  std::vector<std::string> args;  // after --output; "{window}" becomes the test window's id
  bool systemAudio;
  std::function<void(Recording&)> during;  // between "started" and the ending
  Ending ending;
};

// Test names and failure messages show the case by its name.
void PrintTo(const PlaybackCase& test, std::ostream* out) { *out << test.name; }

void waitFor(Recording& run, const std::string& type) {
  EXPECT_TRUE(run.recorder.waitFor(type).has_value()) << run.recorder.transcript();
}

const std::vector<PlaybackCase>& cases() {
  static const std::vector<PlaybackCase> all = {
      {"moving", Scene::Moving, {}, false, [](Recording&) { std::this_thread::sleep_for(4700ms); }, Ending::Stop},
      {"still_screen", Scene::Still, {}, false, [](Recording&) { std::this_thread::sleep_for(5300ms); }, Ending::Stop},
      {"window", Scene::Window, {"--window", "{window}"}, false,
       [](Recording& run) {
         for (const char* colour : {"ff0000", "00ff00", "0000ff", "ffff00"}) {
           std::this_thread::sleep_for(1100ms);
           run.window->write(std::string("rect 40 40 200 120 ") + colour + "\n");
         }
       },
       Ending::Stop},
      {"crop", Scene::Moving, {"--crop", "0,0,640,360"}, false, [](Recording&) { std::this_thread::sleep_for(4300ms); },
       Ending::Stop},
      {"hold", Scene::Moving, {"--hold"}, false,
       [](Recording&) { std::this_thread::sleep_for(3900ms); },
       Ending::Stop},
      {"pause", Scene::Moving, {"--crop", "0,0,640,360"}, false,
       [](Recording& run) {
         std::this_thread::sleep_for(1500ms);
         run.recorder.process().write("pause\n");
         waitFor(run, "paused");
         std::this_thread::sleep_for(1000ms);
         run.recorder.process().write("resume\n");
         waitFor(run, "resumed");
         std::this_thread::sleep_for(2700ms);
       },
       Ending::Stop},
      {"system_audio", Scene::Moving, {"--crop", "0,0,640,360", "--system-audio"}, true,
       [](Recording& run) {
         const std::string tone = (run.scratch / "tone.wav").string();
         EXPECT_EQ(runCommand({"sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "1.5", "sine", "440", "vol", "0.5"}).status, 0);
         std::this_thread::sleep_for(800ms);
         EXPECT_EQ(run.sound->run({"paplay", tone}), 0);
         std::this_thread::sleep_for(2100ms);
       },
       Ending::Stop},
      {"killed", Scene::Moving, {"--crop", "0,0,640,360"}, false, [](Recording&) { std::this_thread::sleep_for(5300ms); },
       Ending::Kill},
  };
  return all;
}

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

double meanDifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 255.0;
  uint64_t total = 0;
  for (size_t index = 0; index < a.size(); ++index)
    total += static_cast<uint64_t>(std::abs(static_cast<int>(static_cast<uint8_t>(a[index])) - static_cast<uint8_t>(b[index])));
  return static_cast<double>(total) / static_cast<double>(a.size());
}

// gst-discoverer-1.0's duration in seconds, or -1.
double discoveredSeconds(const fs::path& file) {
  const auto result = runCommand({"gst-discoverer-1.0", file.string()});
  std::smatch match;
  static const std::regex duration(R"(Duration: (\d+):(\d+):(\d+\.\d+))");
  if (!std::regex_search(result.out, match, duration)) return -1.0;
  return std::stod(match[1]) * 3600 + std::stod(match[2]) * 60 + std::stod(match[3]);
}

struct VideoFrames {
  int width = 0, height = 0;
  std::vector<double> pts;  // seconds, in order
};

VideoFrames videoFrames(const fs::path& file) {
  VideoFrames frames;
  const auto size = runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                                "-of", "csv=p=0", file.string()});
  std::sscanf(size.out.c_str(), "%d,%d", &frames.width, &frames.height);
  const auto listed = runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
                                  "-of", "csv=p=0", file.string()});
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) frames.pts.push_back(std::stod(line));
  return frames;
}

// The picture FFmpeg decodes for the frame that starts at `ptsSec`, as packed RGB.
std::string ffmpegPicture(const fs::path& file, double ptsSec, const fs::path& out) {
  // A little before the frame's start, so rounding of the printed time cannot skip it.
  const auto result = runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", std::to_string(std::max(0.0, ptsSec - 0.0005)),
                                  "-i", file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out.string()});
  return result.status == 0 ? readFile(out) : std::string();
}

enum class Browser { Chromium, Firefox };

// What a headless browser makes of a recording served over HTTP byte ranges
// (browser_check.html posts it back to the range server).
struct BrowserReading {
  std::string error;  // empty when the page ran
  double elementDuration = -1;
  std::optional<double> mseDuration;            // null in the page: Infinity
  std::vector<std::pair<double, double>> seeks;  // (asked, landed)
};

BrowserReading readInBrowser(Browser browser, const fs::path& folder, const fs::path& file, const std::string& codecs,
                             const std::vector<double>& targets) {
  BrowserReading reading;
  fs::copy_file(VELLMORE_BROWSER_PAGE, folder / "browser_check.html", fs::copy_options::overwrite_existing);
  Subprocess server({"/usr/bin/python3", VELLMORE_RANGE_SERVER, folder.string()});
  const auto port = server.readLine(10s);
  if (!port || port->rfind("port ", 0) != 0) {
    reading.error = "the range server did not start";
    return reading;
  }
  std::string seek;
  for (double target : targets) seek += (seek.empty() ? "" : ",") + std::to_string(target);
  const std::string url = "http://127.0.0.1:" + port->substr(5) + "/browser_check.html?file=" + file.filename().string() +
                          "&codecs=" + codecs + "&seek=" + seek;
  Subprocess::Options options;
  options.pipeStdin = false;
  // Its messages (about the missing session bus and the like) go nowhere: nobody reads them.
  const fs::path profile = folder / (browser == Browser::Chromium ? "chromium-profile" : "firefox-profile");
  fs::create_directories(profile);
  const std::string command =
      browser == Browser::Chromium
          ? "exec chromium --headless=new --no-sandbox --disable-gpu --mute-audio --user-data-dir=\"$1\" \"$0\" >/dev/null 2>&1"
          : "exec firefox-esr --headless --no-remote --profile \"$1\" \"$0\" >/dev/null 2>&1";
  Subprocess running({"sh", "-c", command, url, profile.string()}, options);
  const auto posted = server.readLine(90s);
  running.signal(SIGTERM);
  running.wait(20s);
  if (!posted) {
    reading.error = "the page posted no result";
    return reading;
  }
  const json result = json::parse(*posted, nullptr, false);
  if (!result.is_object()) {
    reading.error = "not a result: " + *posted;
    return reading;
  }
  reading.error = result.value("error", "");
  if (result.contains("elementDuration") && result["elementDuration"].is_number()) reading.elementDuration = result["elementDuration"];
  if (result.contains("mseDuration") && result["mseDuration"].is_number()) reading.mseDuration = result["mseDuration"].get<double>();
  for (const auto& pair : result.value("seeks", json::array())) reading.seeks.emplace_back(pair[0].get<double>(), pair[1].get<double>());
  return reading;
}

// The codecs of `file` as a MIME type names them ("avc1.64001f, mp4a.40.2").
std::string codecsOf(const fs::path& file, bool withAudio) {
  const auto level = runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=level",
                                 "-of", "csv=p=0", file.string()});
  char video[16];
  std::snprintf(video, sizeof video, "avc1.6400%02x", std::atoi(level.out.c_str()) & 0xff);
  return std::string(video) + (withAudio ? ",mp4a.40.2" : "");
}

class Playback : public ::testing::TestWithParam<PlaybackCase> {};

TEST_P(Playback, PlayersReadTheLengthAndSeekToTheRightPicture) {
  const PlaybackCase& test = GetParam();
  Xvfb xvfb("1280x720x24");
  ScratchDir scratch("vellmore-playback");
  std::unique_ptr<MovingScene> moving;
  std::unique_ptr<Subprocess> window;
  std::string windowId;
  if (test.scene == Scene::Moving) moving = std::make_unique<MovingScene>(xvfb.display(), 640, 360);
  if (test.scene != Scene::Moving) {
    Subprocess::Options options;
    options.env["DISPLAY"] = xvfb.display();
    window = std::make_unique<Subprocess>(
        std::vector<std::string>{VELLMORE_TEST_CLIENT_PATH, "--x", "200", "--y", "120", "--width", "480", "--height", "320",
                                 "--title", "playback", "--class", "playback.window", "--color", "3080ff"},
        options);
    const auto line = window->readLine(10s);
    ASSERT_TRUE(line && line->rfind("window ", 0) == 0) << line.value_or("(nothing)");
    windowId = line->substr(7);
    // A detailed still picture rather than a flat one.
    window->write("rect 20 20 100 60 ff2040\nrect 300 200 150 90 20ff40\n");
  }
  std::unique_ptr<PulseDaemon> sound;
  std::map<std::string, std::string> env;
  if (test.systemAudio) {
    sound = std::make_unique<PulseDaemon>();
    sound->keepSinkRunning();
    env = sound->clientEnvironment();
  }

  const fs::path output = scratch.path() / "recording.mp4";
  const fs::path tmpDir = scratch.path() / "tmp";
  fs::create_directories(tmpDir);
  std::vector<std::string> args = {"--output", output.string()};
  for (const auto& arg : test.args) args.push_back(arg == "{window}" ? windowId : arg);
  RecorderProcess recorder(args, xvfb.display(), tmpDir, env);
  Recording run{recorder, window.get(), sound.get(), scratch.path()};
  if (std::find(test.args.begin(), test.args.end(), "--hold") != test.args.end()) {
    waitFor(run, "held");
    std::this_thread::sleep_for(1000ms);
    recorder.process().write("go\n");
  }
  ASSERT_TRUE(recorder.waitFor("started")) << recorder.transcript();
  test.during(run);
  if (test.ending == Ending::Stop) {
    recorder.process().write("stop\n");
    ASSERT_EQ(recorder.finishRun(), 0) << recorder.transcript();
    ASSERT_EQ(recorder.eventsOfType("stopped").size(), 1u) << recorder.transcript();
  } else {
    recorder.process().signal(SIGKILL);
    ASSERT_EQ(recorder.finishRun(), 128 + SIGKILL);
  }

  // The boxes: the header's lengths against the fragments; the index, if any.
  const Mp4File file = readMp4(output.string());
  ASSERT_EQ(file.error, "");
  ASSERT_NE(file.trackOfHandler("vide"), nullptr);
  EXPECT_EQ(file.trackOfHandler("soun") != nullptr, test.systemAudio);
  EXPECT_EQ(tfraProblems(file), "");
  double lengthSec = 0;
  for (const auto& track : file.tracks) lengthSec = std::max(lengthSec, static_cast<double>(track.fragmentsEnd()) / track.timescale);
  ASSERT_GT(lengthSec, 1.0);
  const double discovered = discoveredSeconds(output);
  if (test.ending == Ending::Stop) {
    EXPECT_EQ(headerLengthProblems(file, kFrameSec), "");
    EXPECT_NEAR(discovered, static_cast<double>(file.mvhdDuration) / file.movieTimescale, kFrameSec);
  } else {
    // Cut off: the header tells the length of the whole fragments (about 2 s each), never
    // more than the fragments hold.
    EXPECT_LE(static_cast<double>(file.mvhdDuration) / file.movieTimescale, lengthSec + kFrameSec);
    EXPECT_GE(static_cast<double>(file.mvhdDuration) / file.movieTimescale, lengthSec - 2.5);
    EXPECT_TRUE(file.mehdDuration.has_value());
    EXPECT_GT(discovered, 0.0);
  }
  const double statedSec = static_cast<double>(file.mvhdDuration) / file.movieTimescale;

  // Seeks: GStreamer's picture against FFmpeg's for the frame shown at that position.
  const VideoFrames frames = videoFrames(output);
  ASSERT_GT(frames.width, 0);
  ASSERT_FALSE(frames.pts.empty());
  std::vector<std::string> seekArgs = {"/usr/bin/python3", VELLMORE_GST_SEEK_SCRIPT, output.string(), scratch.path().string(),
                                       std::to_string(frames.width), std::to_string(frames.height)};
  for (double share : {0.22, 0.51, 0.93}) seekArgs.push_back(std::to_string(lengthSec * share));
  const auto seeks = runCommand(seekArgs);
  ASSERT_EQ(seeks.status, 0) << seeks.out;
  std::istringstream lines(seeks.out);
  int checked = 0;
  for (std::string line; std::getline(lines, line);) {
    const json seek = json::parse(line, nullptr, false);
    ASSERT_TRUE(seek.is_object()) << line;
    const double position = seek["position"];
    SCOPED_TRACE(seek.dump());
    EXPECT_LE(std::fabs(position - seek["target"].get<double>()), 2.0 + kFrameSec);
    // The frame on show at `position`: the last one starting at or before it.
    const auto after = std::upper_bound(frames.pts.begin(), frames.pts.end(), position + 1e-6);
    ASSERT_NE(after, frames.pts.begin());
    const double framePts = *(after - 1);
    const std::string expected = ffmpegPicture(output, framePts, scratch.path() / "ffmpeg.rgb");
    const std::string shown = readFile(seek["path"].get<std::string>());
    ASSERT_EQ(shown.size(), static_cast<size_t>(frames.width) * static_cast<size_t>(frames.height) * 3);
    EXPECT_LE(meanDifference(shown, expected), kSamePictureDifference) << "frame at " << framePts;
    ++checked;
  }
  EXPECT_EQ(checked, 6);

  // A web page: the length as soon as the metadata is in (and after the first fragment
  // through Media Source Extensions), and seeks that land where they were asked. A killed
  // file's length is the header's (Firefox) or the fragments' (Chromium): seeks stay
  // within the first.
  const double playableSec = test.ending == Ending::Stop ? lengthSec : std::min(lengthSec, statedSec);
  const std::vector<double> targets = {playableSec * 0.3, playableSec * 0.62, playableSec * 0.9};
  for (const Browser browser : {Browser::Chromium, Browser::Firefox}) {
    SCOPED_TRACE(browser == Browser::Chromium ? "chromium" : "firefox-esr");
    const BrowserReading reading = readInBrowser(browser, scratch.path(), output,
                                                 test.ending == Ending::Stop ? codecsOf(output, test.systemAudio) : "", targets);
    ASSERT_EQ(reading.error, "");
    if (test.ending == Ending::Stop) {
      EXPECT_NEAR(reading.elementDuration, lengthSec, kFrameSec);
    } else {
      EXPECT_GE(reading.elementDuration, statedSec - kFrameSec);
      EXPECT_LE(reading.elementDuration, lengthSec + kFrameSec);
    }
    if (test.ending == Ending::Stop) {
      ASSERT_TRUE(reading.mseDuration.has_value()) << "Infinity after the first fragment";
      EXPECT_NEAR(*reading.mseDuration, static_cast<double>(file.mvhdDuration) / file.movieTimescale, kFrameSec);
    }
    ASSERT_EQ(reading.seeks.size(), targets.size());
    for (const auto& [asked, landed] : reading.seeks) EXPECT_NEAR(landed, asked, 0.001);
  }
}

INSTANTIATE_TEST_SUITE_P(Recordings, Playback, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<PlaybackCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vellmore::testing
