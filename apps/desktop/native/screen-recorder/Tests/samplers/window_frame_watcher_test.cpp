/*
 * Feeds WindowFrameWatcher scripted window lists and compares the events it sends to the host with
 * the expected ones. Two tests call tick() themselves after each new list, so one answer means one
 * poll and nothing has to be waited for. The last test starts the real timer instead and waits,
 * within a bound, for its effects. In each test the window server, host and timer service are
 * declared before the watcher, which is therefore destroyed first.
 */
#include "samplers/window_frame_watcher.h"

#include <gtest/gtest.h>

#include "samplers/sampler_fakes.h"
#include "support/captured_host.h"

namespace vellmore {
namespace {

using testing::CapturedHost;
using testing::FakeWindowServer;
using testing::waitUntil;

constexpr uint32_t kWindowId = 0x2a00007;

nlohmann::json frameEvent(double x, double y, double width, double height) {
  return {{"type", "window-frame"}, {"frame", {{"x", x}, {"y", y}, {"width", width}, {"height", height}}}};
}

// `polls` and `events` need not be equally long, as a poll without a reportable change adds no
// event.
struct FrameCase {
  const char* name;
  Rect initial;
  std::vector<FakeWindowServer::List> polls;  // what the window server answers, tick by tick
  std::vector<nlohmann::json> events;
};

FakeWindowServer::List at(Rect bounds) { return std::vector<WindowListEntry>{{kWindowId, bounds}}; }

// Changes are measured from the last reported frame, not the last poll. From x 100, 100.5 is half
// a point away and silent, 101 is a full point away and reported, and 101.5 is again only half a
// point from 101.
TEST(WindowFrameWatcher, ReportsChangesOfAtLeastOnePoint) {
  const Rect start{100, 50, 640, 480};
  const std::vector<FrameCase> cases = {
      {"no move", start, {at(start), at(start), at(start)}, {}},
      {"sub-point changes in every coordinate", start, {at({100.9, 50.9, 640.9, 479.1})}, {}},
      {"two half-point moves add up against the last report",
       start,
       {at({100.5, 50, 640, 480}), at({101, 50, 640, 480}), at({101.5, 50, 640, 480})},
       {frameEvent(101, 50, 640, 480)}},
      {"resize keeping the origin", start, {at({100, 50, 800, 600})}, {frameEvent(100, 50, 800, 600)}},
      {"negative coordinates as they come",
       start,
       {at({-1920, -200.5, 640, 480})},
       {frameEvent(-1920, -200.5, 640, 480)}},
      {"extents compared and reported as magnitudes",
       start,
       {at({100, 50, -640, -480}), at({100, 50, -700, 480})},
       {frameEvent(100, 50, 700, 480)}},
      {"moves back and forth",
       start,
       {at({110, 50, 640, 480}), at({110, 50, 640, 480}), at({100, 50, 640, 480})},
       {frameEvent(110, 50, 640, 480), frameEvent(100, 50, 640, 480)}},
  };
  for (const auto& c : cases) {
    FakeWindowServer windows;
    CapturedHost host;
    TimerService timers;
    // A new watcher for each case, so that the first comparison is against that case's `initial`
    // and not a frame reported earlier.
    auto watcher = WindowFrameWatcher::create(kWindowId, c.initial, windows, host.channel(), timers);
    for (const auto& poll : c.polls) {
      windows.setList(poll);
      watcher->tick();
    }
    EXPECT_EQ(host.events(), c.events) << c.name;
  }
}

TEST(WindowFrameWatcher, VanishedWindowGivesNoEventsAndPollingGoesOn) {
  FakeWindowServer windows;
  CapturedHost host;
  TimerService timers;
  auto watcher = WindowFrameWatcher::create(kWindowId, {0, 0, 300, 200}, windows, host.channel(), timers);
  const std::vector<FakeWindowServer::List> gone = {
      std::nullopt,                                               // list unavailable
      std::vector<WindowListEntry>{},                             // window closed
      std::vector<WindowListEntry>{{kWindowId, std::nullopt}},    // entry without bounds
  };
  for (const auto& list : gone) {
    windows.setList(list);
    watcher->tick();
  }
  EXPECT_TRUE(host.lines().empty());

  // The failed polls leave the starting frame as the baseline, so a shift of x from 0 to 20 is
  // reported at once.
  windows.setBounds(kWindowId, {20, 0, 300, 200});
  watcher->tick();
  EXPECT_EQ(host.events(), std::vector<nlohmann::json>{frameEvent(20, 0, 300, 200)});
  for (const auto& [options, window] : windows.queries()) {
    EXPECT_EQ(options, kWindowListOptionIncludingWindow);
    EXPECT_EQ(window, kWindowId);
  }
}

TEST(WindowFrameWatcher, TimerPollsTheWindow) {
  FakeWindowServer windows;
  CapturedHost host;
  TimerService timers;
  windows.setBounds(kWindowId, {0, 0, 300, 200});
  auto watcher = WindowFrameWatcher::create(kWindowId, {0, 0, 300, 200}, windows, host.channel(), timers);
  watcher->start();
  // Two queries show that the timer repeats. The bounds still equal the initial frame, so no line
  // may have been sent.
  ASSERT_TRUE(waitUntil([&] { return windows.queries().size() >= 2; }));
  EXPECT_TRUE(host.lines().empty());
  windows.setBounds(kWindowId, {5, 6, 300, 200});
  ASSERT_TRUE(waitUntil([&] { return !host.lines().empty(); }));
  // Compares the raw text, which also pins the key order and the decimals such as 5.0.
  EXPECT_EQ(host.lines()[0], R"({"type":"window-frame","frame":{"x":5.0,"y":6.0,"width":300.0,"height":200.0}})");
}

}  // namespace
}  // namespace vellmore
