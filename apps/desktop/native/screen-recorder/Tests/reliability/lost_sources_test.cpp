// Capture sources that vanish during a recording: the X server dies, or the captured window
// closes. Either way the host reads "stream-stopped" with a message, then "stopped", exit 0,
// and the file holds the recording up to the loss.
#include <chrono>
#include <cstdio>
#include <map>
#include <utility>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/fault_harness.h"
#include "support/subprocess.h"
#include "support/xvfb.h"

namespace vellmore::testing::reliability {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the window client goes before the X server it is
// connected to.
struct Screen {
  Xvfb xvfb;
  std::unique_ptr<Subprocess> window;  // the test window client
  std::string windowId;
};

// Returns void because ASSERT_TRUE needs that. A failure here only leaves this function, so the
// caller wraps the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void showWindow(Screen& screen) {
  Subprocess::Options options;
  options.env["DISPLAY"] = screen.xvfb.display();
  screen.window = std::make_unique<Subprocess>(
      std::vector<std::string>{VELLMORE_TEST_CLIENT_PATH, "--x", "50", "--y", "50", "--width", "480", "--height", "270",
                               "--title", "lost source", "--class", "reliability.window", "--color", "ff8000"},
      options);
  const auto line = screen.window->readLine(10s);
  ASSERT_TRUE(line && line->rfind("window ", 0) == 0) << line.value_or("(nothing)");
  // Drops the 7 characters of "window ", so "window 4194305" leaves "4194305", the text later
  // handed to --window.
  screen.windowId = line->substr(7);
}

// Both cases share one script and differ in what is captured and how it is lost. With the whole
// display captured, the window only supplies the motion; in the other case it is the source
// itself.
TEST(LostSources, AVanishedSourceEndsTheRunWithTheFileUpToTheLoss) {
  struct Case {
    const char* name;
    bool captureWindow;
    std::function<void(Screen&)> lose;
  };
  const std::vector<Case> cases = {
      {"X server killed", false, [](Screen& s) { s.xvfb.kill(); }},
      {"captured window closed", true, [](Screen& s) { s.window->write("quit\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    // Built anew for each case, since the first one kills its server.
    Screen screen;
    ASSERT_NO_FATAL_FAILURE(showWindow(screen));
    // Colour changes keep the picture moving while it is recorded.
    const fs::path output = scratch.path() / "lost.mp4";
    std::vector<std::string> args = {"--output", output.string()};
    if (c.captureWindow) args.insert(args.end(), {"--window", screen.windowId});
    RecorderProcess run(args, screen.xvfb.display(), scratch.path());
    ASSERT_TRUE(run.waitFor("started")) << run.transcript();
    // Taken once "started" has been read, so the measured time does not include the recorder's
    // start-up.
    const auto startedAt = std::chrono::steady_clock::now();
    for (const char* color : {"00ff00", "0000ff", "ff00ff", "00ffff", "ffffff"}) {
      std::this_thread::sleep_for(500ms);
      screen.window->write(std::string("color ") + color + "\n");
      // Waiting for the answer keeps the colour changes apart. The five rounds take at least 2.5
      // s, and slow answers lengthen recordedSec along with the recording.
      screen.window->readLine(2s);  // "ok"
    }
    const double recordedSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    c.lose(screen);

    // No "stop" was written, so the run has to end by itself; a recorder that missed the loss
    // would time out here with nullopt, which is not equal to 0.
    EXPECT_EQ(run.finishRun(30s), 0) << run.transcript();
    const auto& events = run.events();
    // Guards the index below: with fewer than two events the unsigned size() - 2 would wrap
    // around.
    ASSERT_GE(events.size(), 2u) << run.transcript();
    const json& error = events[events.size() - 2];
    EXPECT_EQ(error.value("type", ""), "error") << run.transcript();
    EXPECT_EQ(error.value("code", ""), "stream-stopped");
    EXPECT_GE(error.value("message", "").size(), 8u) << "a readable message: " << error.dump();
    const json& stopped = events.back();
    EXPECT_EQ(stopped.value("type", ""), "stopped") << run.transcript();
    // "held" goes with a run that wrote nothing, so it must be absent here.
    EXPECT_FALSE(stopped.contains("held"));
    EXPECT_EQ(run.eventsOfType("stopped").size(), 1u);
    EXPECT_EQ(run.process().stderrText(), "");
    const double durationSec = static_cast<double>(stopped.value("durationMs", int64_t{0})) / 1000.0;
    // Half a second of slack: 2.6 s of recording must give at least 2.1 s. There is no upper
    // bound, as the recorder may notice the loss a little later.
    EXPECT_GE(durationSec, recordedSec - 0.5);

    const FileReadBack file = readBack(output);
    EXPECT_TRUE(file.opens);
    EXPECT_EQ(file.decodeErrors, "");
    EXPECT_EQ(file.decodeStatus, 0);
    // The last packet's time is when its picture begins, slightly before the end. For a duration
    // of 2.60 s it must lie between 2.48 and 2.72.
    EXPECT_NEAR(file.lastVideoTimeSec, durationSec, 0.12);
  }
}

// The width and height of a file's first video stream, as ffprobe reads them.
std::pair<int, int> videoSize(const fs::path& file) {
  const CommandResult probe = runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=width,height", "-of", "csv=p=0:s=x", file.string()});
  // The zeros remain when ffprobe prints nothing usable, so an unreadable file gives 0x0 and fails
  // the caller's comparison.
  int width = 0, height = 0;
  std::sscanf(probe.out.c_str(), "%dx%d", &width, &height);
  return {width, height};
}

// The screen changes under a recording (Xvfb's RandR: the screen shrinks and grows back,
// then the captured monitor is removed). The file keeps its first size all along; the
// monitor's removal ends the run as a lost source does.
TEST(LostSources, AChangingScreenKeepsTheFileSizeAndARemovedMonitorEndsTheRun) {
  ScratchDir scratch;
  Xvfb xvfb("1280x480x24");
  const std::map<std::string, std::string> env{{"DISPLAY", xvfb.display()}};
  // The geometry is width/mm x height/mm + x + y. The two monitors split the 1280 pixel screen
  // into halves, LEFT from x = 0 and RIGHT from x = 640; the star makes LEFT the primary one.
  ASSERT_EQ(runCommand({"xrandr", "--setmonitor", "*LEFT", "640/169x480/127+0+0", "screen"}, env).status, 0);
  ASSERT_EQ(runCommand({"xrandr", "--setmonitor", "RIGHT", "640/169x480/127+640+0", "none"}, env).status, 0);
  const CommandResult listing = runCommand({VELLMORE_RECORDER_PATH, "--list"}, env);
  const json displays = json::parse(listing.out)["displays"];
  ASSERT_EQ(displays.size(), 2u) << listing.out;
  // Relies on the list naming the left monitor first. With the other id, removing RIGHT would not
  // take away the captured display and the run would not end.
  const std::string right = std::to_string(displays[1]["displayId"].get<uint32_t>());
  // Spans both monitors, so that the captured right half has motion too.
  MovingScene scene(xvfb.display(), 1280, 480);

  const fs::path output = scratch.path() / "changing.mp4";
  RecorderProcess run({"--output", output.string(), "--display", right}, xvfb.display(), scratch.path());
  const auto started = run.waitFor("started");
  ASSERT_TRUE(started) << run.transcript();
  EXPECT_EQ((*started)["width"], 640);
  EXPECT_EQ((*started)["height"], 480);
  std::this_thread::sleep_for(1s);
  // RIGHT covers x = 640 to 1279, so a width of 960 leaves 320 of its 640 columns. The recording
  // has to carry on through this.
  runCommand({"xrandr", "--fb", "960x480"}, env);  // the right monitor loses its right half
  std::this_thread::sleep_for(1500ms);
  runCommand({"xrandr", "--fb", "1280x480"}, env);
  std::this_thread::sleep_for(1500ms);
  // Asserted because this removal is what ends the run; no "stop" is sent.
  ASSERT_EQ(runCommand({"xrandr", "--delmonitor", "RIGHT"}, env).status, 0);

  EXPECT_EQ(run.finishRun(30s), 0) << run.transcript();
  const auto& events = run.events();
  ASSERT_GE(events.size(), 2u) << run.transcript();
  const json& error = events[events.size() - 2];
  EXPECT_EQ(error.value("type", ""), "error") << run.transcript();
  EXPECT_EQ(error.value("code", ""), "stream-stopped");
  // The exact text is compared here, so rewording the recorder's message means changing this line
  // too.
  EXPECT_EQ(error.value("message", ""), "the captured display was disconnected");
  EXPECT_EQ(events.back().value("type", ""), "stopped") << run.transcript();
  const double durationSec = static_cast<double>(events.back().value("durationMs", int64_t{0})) / 1000.0;
  // The sleeps add up to 1 + 1.5 + 1.5 = 4 s, less 0.5 s of slack. A run that had ended when the
  // screen shrank, after about 1 s, would fall well short.
  EXPECT_GE(durationSec, 3.5);
  const FileReadBack file = readBack(output);
  EXPECT_TRUE(file.opens);
  EXPECT_EQ(file.decodeErrors, "");
  EXPECT_EQ(file.decodeStatus, 0);
  EXPECT_NEAR(file.lastVideoTimeSec, durationSec, 0.12);
  // Checks the file itself against the size announced in "started", which the shrunken screen must
  // not have altered.
  EXPECT_EQ(videoSize(output), std::make_pair(640, 480));
}

}  // namespace
}  // namespace vellmore::testing::reliability
