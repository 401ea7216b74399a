// The recorder's listing and permission modes, run as a program against a private Xvfb
// with test windows, and against a display nobody serves.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/xvfb.h"
#include "x11_content/test_window_client.h"

namespace vellmore {
namespace {

using nlohmann::json;
using testing::Subprocess;
using testing::Xvfb;
using testing::unservedDisplay;
using TestWindow = testing::TestWindowClient;

// What one finished recorder run left behind. The status is optional, and comparing an empty
// optional with 0 is false, so a run without a status fails the exit checks instead of passing as
// 0.
struct ModeRun {
  std::vector<std::string> lines;
  std::optional<int> status;
  std::string errorText;
};

ModeRun runMode(const std::string& mode, const std::string& display) {
  Subprocess::Options options;
  options.env["DISPLAY"] = display;
  Subprocess recorder({VELLMORE_RECORDER_PATH, mode}, options);
  recorder.closeStdin();
  ModeRun run;
  // Output is read to its end before the wait: a child blocked on a full pipe would not exit, and
  // the wait would not return.
  run.lines = recorder.readAllLines();
  run.status = recorder.wait();
  run.errorText = recorder.stderrText();
  return run;
}

// The single event line of a run.
json eventOf(const ModeRun& run) {
  // Zero lines and extra lines are both refused. It throws because ASSERT macros cannot be used in
  // a function that returns a value; gtest turns the exception into a failure of the running test.
  if (run.lines.size() != 1) throw std::runtime_error("expected one line, got " + std::to_string(run.lines.size()));
  return json::parse(run.lines[0]);
}

TEST(SideModes, ListDisplaysAndWindowsFrontToBack) {
  Xvfb xvfb("1280x720x24");
  TestWindow back(xvfb, {"--x", "10", "--y", "20", "--width", "300", "--height", "200", "--title", "Back ✓",
                         "--class", "Listed"});
  // Created after Back, so it is expected first in the list. Its width of 40 is the smallest that
  // this test shows being listed.
  TestWindow front(xvfb, {"--x", "400", "--y", "50", "--width", "40", "--height", "40", "--title", "Front",
                          "--class", "Listed"});
  // One pixel narrower than Front, 39 against 40, and absent from the expected list; the height of
  // 300 cannot be the cause.
  TestWindow narrow(xvfb, {"--width", "39", "--height", "300"});
  // This window and the next two are 300x300, so their size cannot be what keeps them out: one is
  // override-redirect, one unmapped, and one carries the helper's class.
  TestWindow overlay(xvfb, {"--override-redirect", "--width", "300", "--height", "300"});
  TestWindow hidden(xvfb, {"--unmapped", "--width", "300", "--height", "300"});
  TestWindow host(xvfb, {"--width", "300", "--height", "300", "--class", "vellmore.desktop.helper"});

  const ModeRun displays = runMode("--list", xvfb.display());
  EXPECT_EQ(displays.status, 0) << displays.errorText;
  const json displayEvent = eventOf(displays);
  EXPECT_EQ(displayEvent["type"], "displays");
  ASSERT_EQ(displayEvent["displays"].size(), 1u);
  EXPECT_EQ(displayEvent["displays"][0]["width"], 1280);
  EXPECT_EQ(displayEvent["displays"][0]["height"], 720);
  EXPECT_GT(displayEvent["displays"][0]["displayId"].get<int64_t>(), 0);

  const ModeRun windows = runMode("--windows", xvfb.display());
  EXPECT_EQ(windows.status, 0) << windows.errorText;
  const json windowEvent = eventOf(windows);
  EXPECT_EQ(windowEvent["type"], "windows");
  // The listed path is compared as text, so symbolic links in the configured path are resolved
  // first.
  const std::string clientPath = std::filesystem::canonical(VELLMORE_TEST_CLIENT_PATH).string();
  // The whole array is compared at once, so a wrong order, a missing field or one window too many
  // fails the test.
  const json expected = json::array({
      {{"windowId", front.id()}, {"pid", front.pid()}, {"bundleId", "Listed"}, {"appName", "vellmore-test-w"},
       {"title", "Front"}, {"frame", {{"x", 400.0}, {"y", 50.0}, {"width", 40.0}, {"height", 40.0}}},
       {"bundlePath", clientPath}},
      {{"windowId", back.id()}, {"pid", back.pid()}, {"bundleId", "Listed"}, {"appName", "vellmore-test-w"},
       {"title", "Back ✓"}, {"frame", {{"x", 10.0}, {"y", 20.0}, {"width", 300.0}, {"height", 200.0}}},
       {"bundlePath", clientPath}},
  });
  EXPECT_EQ(windowEvent["windows"], expected) << windowEvent.dump(2);
}

TEST(SideModes, PermissionModesAnswerOnceAndExitZero) {
  Xvfb xvfb;
  const std::string nobody = unservedDisplay();
  for (const std::string mode : {"--check-permission", "--request-permission"}) {
    const ModeRun granted = runMode(mode, xvfb.display());
    EXPECT_EQ(granted.status, 0) << mode;
    EXPECT_EQ(eventOf(granted), (json{{"type", "permission"}, {"granted", true}})) << mode;
    const ModeRun refused = runMode(mode, nobody);
    // A refusal is an answer, not a failure: the status stays 0 and only the granted field
    // differs.
    EXPECT_EQ(refused.status, 0) << mode;
    EXPECT_EQ(eventOf(refused), (json{{"type", "permission"}, {"granted", false}})) << mode;
  }
}

TEST(SideModes, ListingWithoutADisplayFailsWithPermission) {
  const std::string nobody = unservedDisplay();
  const struct {
    const char* mode;
    // A std::string since one message is built at run time: for display :4100 it reads cannot open
    // display ":4100".
    std::string message;
  } cases[] = {
      {"--list", "cannot open display \"" + nobody + "\""},
      {"--windows", "Screen recording permission is required to list windows."},
  };
  for (const auto& c : cases) {
    const ModeRun run = runMode(c.mode, nobody);
    // The failing run still prints exactly one event, which eventOf checks below.
    EXPECT_EQ(run.status, 1) << c.mode;
    const json event = eventOf(run);
    EXPECT_EQ(event["type"], "error") << c.mode;
    EXPECT_EQ(event["code"], "permission") << c.mode;
    EXPECT_EQ(event["message"], c.message) << c.mode;
  }
}

}  // namespace
}  // namespace vellmore
