// Recordings as video editors read them. On a private Xvfb the recorder records a black
// screen that flashes white; MLT's melt (the engine of several editors, which expects a
// constant frame rate) renders the file at the recording's rate, and every flash must land
// on its frame. The samples of a still, a moving and a loaded recording (busy loops on the
// recorder's cores) must all sit on the frame grid, one per interval.
#include <sched.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "support/xvfb.h"

namespace vellmore::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kWidth = 640, kHeight = 360, kFps = 30;

int64_t wallMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first two CPUs this test may run on, as taskset takes them ("3,5"), or one.
std::string recorderCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::string cpus;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "0";
  for (size_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpus += (taken++ ? "," : "") + std::to_string(cpu);
  }
  return cpus.empty() ? "0" : cpus;
}

class EditorRender : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = fs::temp_directory_path() / ("vellmore-editor-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(directory);
    output = (directory / "recording.mp4").string();
    // The whole screen is one window, so a colour command repaints what is recorded.
    Subprocess::Options options;
    options.env["DISPLAY"] = xvfb.display();
    window = std::make_unique<Subprocess>(
        std::vector<std::string>{VELLMORE_TEST_CLIENT_PATH, "--x", "0", "--y", "0", "--width", std::to_string(kWidth),
                                 "--height", std::to_string(kHeight), "--color", "000000", "--override-redirect"},
        options);
    const auto line = window->readLine(10s);
    ASSERT_TRUE(line && line->rfind("window ", 0) == 0) << line.value_or("(nothing)");
  }
  void TearDown() override {
    window.reset();
    fs::remove_all(directory);
  }

  // Paints the screen and returns once the server has it.
  void paint(const std::string& colour) {
    ASSERT_TRUE(window->write("color " + colour + "\n"));
    EXPECT_EQ(window->readLine(10s).value_or("(nothing)"), "ok");
  }

  // Starts the recorder (pinned to `cpus` when given, held until `go` with `hold`); returns
  // the started line's t.
  int64_t startRecorder(const std::string& cpus = "", bool hold = false) {
    std::vector<std::string> argv;
    if (!cpus.empty()) argv = {"taskset", "-c", cpus};
    for (const char* arg : {VELLMORE_RECORDER_PATH, "--output"}) argv.emplace_back(arg);
    argv.push_back(output);
    argv.insert(argv.end(), {"--fps", std::to_string(kFps)});
    if (hold) argv.emplace_back("--hold");
    Subprocess::Options options;
    options.env["DISPLAY"] = xvfb.display();
    const char* tsan = std::getenv("TSAN_OPTIONS");
    options.env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + " report_thread_leaks=0";
    recorder = std::make_unique<Subprocess>(argv, options);
    EXPECT_EQ(json::parse(recorder->readLine(20s).value_or("{}"), nullptr, false).value("type", ""), "ready");
    if (hold) {
      EXPECT_EQ(json::parse(recorder->readLine(20s).value_or("{}"), nullptr, false).value("type", ""), "held");
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(recorder->write("go\n"));
    }
    const json started = json::parse(recorder->readLine(20s).value_or("{}"), nullptr, false);
    EXPECT_EQ(started.value("type", ""), "started") << started.dump();
    return started.value("t", int64_t{0});
  }
  void stopRecorder() {
    ASSERT_TRUE(recorder->write("stop\n"));
    const json stopped = json::parse(recorder->readLine(30s).value_or("{}"), nullptr, false);
    EXPECT_EQ(stopped.value("type", ""), "stopped") << stopped.dump();
    EXPECT_EQ(recorder->wait(30s).value_or(-1), 0);
    EXPECT_EQ(recorder->stderrText(), "");
  }

  // The file rendered by melt at the recording's size and rate, as tiny grey frames.
  std::vector<std::vector<uint8_t>> renderWithMelt(int width, int height) {
    const std::string profile = (directory / "profile").string();
    std::ofstream(profile) << "description=recording\nframe_rate_num=" << kFps << "\nframe_rate_den=1\nwidth=" << kWidth
                           << "\nheight=" << kHeight << "\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\n"
                           << "display_aspect_num=" << kWidth << "\ndisplay_aspect_den=" << kHeight << "\ncolorspace=601\n";
    const std::string rendered = (directory / "rendered.raw").string();
    const auto result = runCommand({"melt", "-quiet", "-profile", profile, output, "-consumer", "avformat:" + rendered,
                                    "f=rawvideo", "vcodec=rawvideo", "pix_fmt=gray", "width=" + std::to_string(width),
                                    "height=" + std::to_string(height), "an=1"});
    EXPECT_EQ(result.status, 0) << result.out;
    std::ifstream file(rendered, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t offset = 0; offset + frameBytes <= bytes.size(); offset += frameBytes)
      frames.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(offset), bytes.begin() + static_cast<ptrdiff_t>(offset + frameBytes));
    return frames;
  }

  // Every video sample must sit on the frame grid and last one interval, as mediainfo,
  // ffmpeg's constant-rate conversion and ffprobe see the file. Gives the number of samples.
  size_t expectOnTheGrid() {
    const auto packets = runCommand({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                     "packet=pts_time,duration_time", "-of", "csv=p=0", output});
    std::istringstream lines(packets.out);
    size_t index = 0, offGrid = 0;
    for (std::string line; std::getline(lines, line); ++index) {
      const auto comma = line.find(',');
      if (comma == std::string::npos) {
        ADD_FAILURE() << line;
        return 0;
      }
      const double time = std::stod(line.substr(0, comma)), duration = std::stod(line.substr(comma + 1));
      if (std::fabs(time - static_cast<double>(index) / kFps) > 1e-4 || std::fabs(duration - 1.0 / kFps) > 1e-4) {
        if (offGrid++ < 5) ADD_FAILURE() << "sample " << index << " at " << time << " s lasting " << duration << " s";
      }
    }
    EXPECT_GE(index, static_cast<size_t>(kFps * 2));
    EXPECT_EQ(offGrid, 0u);
    EXPECT_EQ(runCommand({"mediainfo", "--Inform=Video;%FrameRate_Mode%", output}).out, "CFR\n");
    // ffmpeg prints dup= and drop= in its statistics only when it had to.
    const auto converted = runCommand({"sh", "-c", "ffmpeg -nostdin -hide_banner -stats -i \"$0\" -vsync cfr -r " +
                                                       std::to_string(kFps) + " -f null - 2>&1", output});
    EXPECT_EQ(converted.status, 0) << converted.out;
    std::smatch match;
    for (const char* counter : {"dup=([0-9]+)", "drop=([0-9]+)"}) {
      if (std::regex_search(converted.out, match, std::regex(counter))) {
        EXPECT_EQ(match[1].str(), "0") << converted.out;
      }
    }
    return index;
  }

  Xvfb xvfb{std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"};
  fs::path directory;
  std::string output;
  std::unique_ptr<Subprocess> window;
  std::unique_ptr<Subprocess> recorder;
};

// A black screen flashing white for 300 ms once a second, as in a recording of a still
// screen where something blinks: as melt renders the file, the flashes start at their
// frames, the middle one of them within two frames of when it was painted. On two busy
// cores the capture may be scheduled late for one (measured: 103 ms, a 100 ms flash then
// showed for a frame or not at all), so each may start up to six frames (200 ms) late,
// never more than two early; a grid that drifts or is shifted moves them all.
TEST_F(EditorRender, MeltRendersEveryFlashOfAStillScreenAtItsFrame) {
  constexpr int kFlashes = 10;
  constexpr double kEarliest = -2.0, kLatest = 6.0, kTypical = 2.0;  // frames
  const int64_t startedMs = startRecorder();
  std::vector<int64_t> flashMs;
  const auto begin = std::chrono::steady_clock::now();
  for (int flash = 0; flash < kFlashes; ++flash) {
    std::this_thread::sleep_until(begin + 500ms + flash * 1000ms);
    const int64_t before = wallMsNow();
    paint("ffffff");
    flashMs.push_back((before + wallMsNow()) / 2);
    std::this_thread::sleep_for(300ms);
    paint("000000");
  }
  std::this_thread::sleep_for(700ms);
  stopRecorder();

  const auto frames = renderWithMelt(16, 9);
  ASSERT_GE(frames.size(), static_cast<size_t>(kFps * kFlashes));  // 10.3 s recorded
  std::vector<int> flashStarts;
  bool lit = false;
  for (size_t frame = 0; frame < frames.size(); ++frame) {
    const bool white = frames[frame][4 * 16 + 8] > 128;
    if (white && !lit) flashStarts.push_back(static_cast<int>(frame));
    lit = white;
  }
  ASSERT_EQ(flashStarts.size(), static_cast<size_t>(kFlashes));
  std::vector<double> offsets;  // frames after the one it was painted in
  for (int flash = 0; flash < kFlashes; ++flash) {
    const double expected = static_cast<double>(flashMs[static_cast<size_t>(flash)] - startedMs) * kFps / 1000.0;
    offsets.push_back(flashStarts[static_cast<size_t>(flash)] - expected);
    EXPECT_GE(offsets.back(), kEarliest) << "flash " << flash;
    EXPECT_LE(offsets.back(), kLatest) << "flash " << flash;
  }
  std::vector<double> sorted = offsets;
  std::nth_element(sorted.begin(), sorted.begin() + kFlashes / 2, sorted.end());
  EXPECT_LE(std::fabs(sorted[kFlashes / 2]), kTypical) << "offsets " << ::testing::PrintToString(offsets);
  expectOnTheGrid();
}

enum class Screen { Still, Moving, Loaded, HeldAndPaused };

class FrameGridRecording : public EditorRender, public ::testing::WithParamInterface<Screen> {};

TEST_P(FrameGridRecording, EverySampleSitsOnTheGrid) {
  const Screen screen = GetParam();
  const std::string cpus = screen == Screen::Loaded ? recorderCpus() : "";
  std::vector<std::unique_ptr<Subprocess>> busy;
  if (screen == Screen::Loaded) {
    for (int loop = 0; loop < 2; ++loop)
      busy.push_back(std::make_unique<Subprocess>(std::vector<std::string>{"taskset", "-c", cpus, "sh", "-c", "while :; do :; done"}));
  }
  const bool heldAndPaused = screen == Screen::HeldAndPaused;
  startRecorder(cpus, heldAndPaused);
  // A new colour every 20 ms: faster than the frame rate, so every tick sees a change.
  const auto move = [this](std::chrono::milliseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    for (int step = 0; std::chrono::steady_clock::now() < until; ++step) {
      paint(step % 2 == 0 ? "ff4000" : "0040ff");
      std::this_thread::sleep_for(20ms);
    }
  };
  if (screen == Screen::Still) {
    std::this_thread::sleep_for(3s);
  } else if (heldAndPaused) {
    // The file starts with the held frame at go; the pause is cut out and the grid goes on.
    move(1500ms);
    EXPECT_TRUE(recorder->write("pause\n"));
    EXPECT_EQ(json::parse(recorder->readLine(20s).value_or("{}"), nullptr, false).value("type", ""), "paused");
    move(1000ms);
    EXPECT_TRUE(recorder->write("resume\n"));
    EXPECT_EQ(json::parse(recorder->readLine(20s).value_or("{}"), nullptr, false).value("type", ""), "resumed");
    move(1500ms);
  } else {
    move(3s);
  }
  stopRecorder();
  busy.clear();
  const size_t samples = expectOnTheGrid();
  // Without the pause: 3 s of intervals, not 4.
  if (heldAndPaused) {
    EXPECT_NEAR(static_cast<double>(samples), 3.0 * kFps, 0.4 * kFps);
  }
}

INSTANTIATE_TEST_SUITE_P(EditorRender, FrameGridRecording,
                         ::testing::Values(Screen::Still, Screen::Moving, Screen::Loaded, Screen::HeldAndPaused),
                         [](const ::testing::TestParamInfo<Screen>& param) {
                           switch (param.param) {
                             case Screen::Still: return std::string("still");
                             case Screen::Moving: return std::string("moving");
                             case Screen::Loaded: return std::string("loaded");
                             case Screen::HeldAndPaused: return std::string("held_and_paused");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace vellmore::testing
