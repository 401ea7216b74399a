// Clicks and window frames as the host sees them from the real recorder, on a private Xvfb.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/xvfb.h"

namespace vellmore::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// System clock, not steady: these readings are compared with the `t` of click lines, so both must
// count milliseconds from the same epoch.
int64_t wallMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Server, client window and scratch directory are new for each test. The recorder starts only when
// a test calls startRecorder, since its options differ from test to test.
class ClicksEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so `pattern` has to be writable and holds the real path
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "vellmore-clicks-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory = pattern;
    Subprocess::Options options;
    options.env["DISPLAY"] = xvfb.display();
    window = std::make_unique<Subprocess>(
        std::vector<std::string>{VELLMORE_TEST_CLIENT_PATH, "--x", "100", "--y", "100", "--width", "400", "--height",
                                 "300", "--title", "clicks", "--class", "clicks.window"},
        options);
    // The client's first line must be "window " followed by the id. The id stays text because it
    // goes back unchanged as the value of --window.
    const auto line = window->readLine(10s);
    ASSERT_TRUE(line && line->rfind("window ", 0) == 0) << line.value_or("(nothing)");
    windowId = line->substr(7);
  }
  void TearDown() override { fs::remove_all(directory); }

  // Does not wait for any output: callers read up to "started" or "held" before they click or send
  // a command.
  void startRecorder(std::vector<std::string> extra) {
    std::vector<std::string> args = {VELLMORE_RECORDER_PATH, "--output", (directory / "take.mp4").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Subprocess::Options options;
    options.env["DISPLAY"] = xvfb.display();
    recorder = std::make_unique<Subprocess>(args, options);
  }
  // Reads lines into `events` until one satisfies `until`; false on time-out or end.
  bool readUntil(const std::function<bool(const json&)>& until, std::chrono::milliseconds timeout = 20s) {
    // One deadline for the whole call. Each read gets only the time left, so a run of other lines
    // cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      const auto line = recorder->readLine(left);
      if (!line) return false;
      json event = json::parse(*line, nullptr, false);
      EXPECT_TRUE(event.is_object()) << *line;
      // Stored before the predicate sees it, so events passed over while waiting can still be
      // found by ofType and indexOfType.
      events.push_back(event);
      if (until(event)) return true;
    }
  }
  bool readUntilType(const std::string& type) {
    return readUntil([&](const json& e) { return e.value("type", "") == type; });
  }
  // Reads whatever arrives within `quiet`.
  void drain(std::chrono::milliseconds quiet) {
    // The predicate never holds, so reading goes on for all of `quiet` however many lines arrive,
    // unless a read comes back empty first.
    readUntil([](const json&) { return false; }, quiet);
  }
  // Presses and releases a button (XTEST); the wall-clock interval around the call.
  std::pair<int64_t, int64_t> click(const char* button) {
    const int64_t before = wallMsNow();
    // Well inside the test's own time limit, so that a click that never ends says so.
    EXPECT_EQ(runCommand({"xdotool", "click", button}, {{"DISPLAY", xvfb.display()}}, 20s).status, 0)
        << "xdotool click " << button << " did not end within 20 s";
    return {before, wallMsNow()};
  }
  // Collects the lines still to come, such as "stopped", so checks on the complete list of events
  // belong after this call. The last check is that the process ended, not with which status.
  void stopRecorder() {
    recorder->write("stop\n");
    for (const auto& line : recorder->readAllLines(30s)) events.push_back(json::parse(line, nullptr, false));
    EXPECT_TRUE(recorder->wait(30s).has_value());
  }
  std::vector<json> ofType(const std::string& type) const {
    std::vector<json> out;
    // value() throws on anything but an object, and stopRecorder also stores the discarded values
    // of lines that did not parse.
    for (const auto& e : events)
      if (e.is_object() && e.value("type", "") == type) out.push_back(e);
    return out;
  }
  // A type that never came gives events.size(), one past the last index.
  size_t indexOfType(const std::string& type) const {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].is_object() && events[i].value("type", "") == type) return i;
    return events.size();
  }
  void windowCommand(const std::string& command) {
    window->write(command + "\n");
    EXPECT_EQ(window->readLine(10s).value_or(""), "ok") << command;
  }

  // Declared first and so destroyed last: the X server outlives the two processes that connect to
  // it.
  Xvfb xvfb;
  fs::path directory;
  std::unique_ptr<Subprocess> window;
  std::string windowId;
  std::unique_ptr<Subprocess> recorder;
  std::vector<json> events;
};

TEST_F(ClicksEndToEnd, PressesBecomeClickLinesWithTheirTime) {
  startRecorder({});
  ASSERT_TRUE(readUntilType("started"));
  const auto [leftFrom, leftTo] = click("1");
  ASSERT_TRUE(readUntilType("click"));
  const auto [rightFrom, rightTo] = click("3");
  // Matches the button, not the type: a second line for the left press would also be a "click".
  ASSERT_TRUE(readUntil([](const json& e) { return e.value("button", "") == "right"; }));
  stopRecorder();

  const auto clicks = ofType("click");
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0]["button"], "left");
  EXPECT_EQ(clicks[1]["button"], "right");
  // The press time, not the poll time: inside the xdotool call, give or take a few ms.
  EXPECT_GE(clicks[0]["t"].get<int64_t>(), leftFrom - 5);
  // The margins are uneven: a call that ran from 1000 to 1040 accepts times from 995 to 1070.
  EXPECT_LE(clicks[0]["t"].get<int64_t>(), leftTo + 30);
  EXPECT_GE(clicks[1]["t"].get<int64_t>(), rightFrom - 5);
  EXPECT_LE(clicks[1]["t"].get<int64_t>(), rightTo + 30);
}

TEST_F(ClicksEndToEnd, ShowCursorReportsNoClicks) {
  startRecorder({"--show-cursor"});
  ASSERT_TRUE(readUntilType("started"));
  click("1");
  click("3");
  drain(300ms);
  stopRecorder();
  EXPECT_TRUE(ofType("click").empty());
  // Shows that the recorder's output was read to its end, so the empty list above is not just lost
  // output.
  EXPECT_FALSE(ofType("stopped").empty());
}

TEST_F(ClicksEndToEnd, HoldReportsNoClickBeforeStarted) {
  startRecorder({"--hold"});
  ASSERT_TRUE(readUntilType("held"));
  click("1");
  drain(300ms);
  recorder->write("go\n");
  ASSERT_TRUE(readUntilType("started"));
  // Gives the press made during the hold time to surface, if it was only postponed, before the
  // right button is pressed.
  drain(100ms);
  click("3");
  ASSERT_TRUE(readUntilType("click"));
  stopRecorder();
  const auto clicks = ofType("click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["button"], "right");
  EXPECT_GT(indexOfType("click"), indexOfType("started"));
}

TEST_F(ClicksEndToEnd, PressesWhilePausedAreAbsorbed) {
  startRecorder({});
  ASSERT_TRUE(readUntilType("started"));
  recorder->write("pause\n");
  ASSERT_TRUE(readUntilType("paused"));
  click("1");
  drain(200ms);
  recorder->write("resume\n");
  ASSERT_TRUE(readUntilType("resumed"));
  click("3");
  ASSERT_TRUE(readUntilType("click"));
  stopRecorder();
  const auto clicks = ofType("click");
  // The left press must be missing altogether, neither reported during the pause nor delivered
  // late after the resume.
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["button"], "right");
}

TEST_F(ClicksEndToEnd, CapturedWindowMovesAndResizesBecomeWindowFrameLines) {
  startRecorder({"--window", windowId, "--window-frames"});
  ASSERT_TRUE(readUntilType("started"));
  drain(300ms);
  EXPECT_TRUE(ofType("window-frame").empty()) << "a window that did not move";

  windowCommand("move 300 200");
  ASSERT_TRUE(readUntilType("window-frame"));
  windowCommand("resize 500 400");
  // Waits for the new width because a further line about the move may come first. The type is
  // tested before `frame` is indexed, as other events need not have that key.
  ASSERT_TRUE(readUntil([](const json& e) {
    return e.value("type", "") == "window-frame" && e["frame"].value("width", 0.0) == 500.0;
  }));
  stopRecorder();
  const auto frames = ofType("window-frame");
  // Intermediate frames are allowed, so only the first and last are pinned: the move keeps 400 by
  // 300, the resize keeps the origin 300, 200.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front()["frame"], json({{"x", 300.0}, {"y", 200.0}, {"width", 400.0}, {"height", 300.0}}));
  EXPECT_EQ(frames.back()["frame"], json({{"x", 300.0}, {"y", 200.0}, {"width", 500.0}, {"height", 400.0}}));
}

TEST_F(ClicksEndToEnd, NoWindowFrameLinesWithoutTheOption) {
  startRecorder({"--window", windowId});
  ASSERT_TRUE(readUntilType("started"));
  windowCommand("move 300 200");
  drain(400ms);
  stopRecorder();
  EXPECT_TRUE(ofType("window-frame").empty());
  EXPECT_FALSE(ofType("stopped").empty());
}

}  // namespace
}  // namespace vellmore::testing
