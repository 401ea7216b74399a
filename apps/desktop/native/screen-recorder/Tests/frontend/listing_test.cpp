/*
 * Runs the listing and permission side modes against fake services and compares the exact JSON
 * lines and exit status they produce. A side mode finishes by ending the process, which the
 * captured host turns into an exception that exitStatusOf catches. Test data flows from the fake
 * content service, the scripted window server and the fake application registry into one event on
 * the host channel. The fakes also record their calls, so the tests can show which queries,
 * prompts and lookups were made or avoided.
 */
#include "frontend/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "frontend/arguments.h"
#include "support/captured_host.h"
#include "support/fake_content.h"

namespace vellmore {
namespace {

using testing::CapturedHost;
using testing::FakeContentService;
using testing::FakeRunningApplications;
using testing::makeApplication;
using testing::makeDisplay;
using testing::makeWindow;
using testing::ProcessEnded;
using testing::ScriptedWindowServer;

// Runs a side mode that must end the process; gives its exit status.
int exitStatusOf(const std::function<void()>& mode) {
  try {
    mode();
  } catch (const ProcessEnded& ended) {
    return ended.status;
  }
  // ADD_FAILURE records the failure and goes on, whereas FAIL would need a function returning
  // void. The -1 then matches none of the expected statuses.
  ADD_FAILURE() << "the side mode returned";
  return -1;
}

// The "permission" code also covers failed content queries, not just a refused permission, as the
// outcome table below shows.
std::string permissionError(const std::string& message) {
  return serializeEvent(Event{{"type", "error"}, {"code", "permission"}, {"message", message}});
}

WindowListEntry entry(int64_t number) { return WindowListEntry{number, std::nullopt}; }

// GoogleTest builds a new fixture for each test, so answers, content and call counts do not leak
// between tests.
class Listing : public ::testing::Test {
 protected:
  // The vellmore:: prefix is needed: inside the class the bare name means this member and hides
  // the function under test.
  int listDisplays() { return exitStatusOf([&] { vellmore::listDisplays(service, host.channel()); }); }
  int listWindows() {
    return exitStatusOf([&] { vellmore::listWindows(service, windowServer, applications, host.channel()); });
  }

  FakeContentService service;
  ScriptedWindowServer windowServer;
  FakeRunningApplications applications;
  CapturedHost host;
};

// The exit status is zero even when permission is refused; the answer is in the "granted" field. A
// request reports true if either the preflight or the request says yes, so the pair true/false
// still gives true.
TEST_F(Listing, PermissionCheckAndRequestAlwaysEndWithZero) {
  struct Case {
    bool preflight;
    bool request;
    bool checkGranted;
    bool requestGranted;
  };
  // A refused request still counts when the preflight right after says yes.
  for (const Case c : {Case{true, true, true, true}, Case{true, false, true, true}, Case{false, true, false, true},
                       Case{false, false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "preflight " << c.preflight << " request " << c.request);
    // Fresh fakes for each row keep the call counts below starting from zero.
    FakeContentService permissions;
    permissions.setPreflightAnswer(c.preflight);
    permissions.setRequestAnswer(c.request);
    CapturedHost checkHost, requestHost;
    EXPECT_EQ(exitStatusOf([&] { checkPermission(permissions, checkHost.channel()); }), 0);
    EXPECT_EQ(permissions.requestCalls(), 0) << "the check never asks the user";
    EXPECT_EQ(exitStatusOf([&] { requestPermission(permissions, requestHost.channel()); }), 0);
    EXPECT_EQ(permissions.requestCalls(), 1);
    EXPECT_EQ(checkHost.lines(), std::vector<std::string>{serializeEvent(
                                     Event{{"type", "permission"}, {"granted", c.checkGranted}})});
    EXPECT_EQ(requestHost.lines(), std::vector<std::string>{serializeEvent(
                                       Event{{"type", "permission"}, {"granted", c.requestGranted}})});
    // Neither mode may fetch shareable content.
    EXPECT_TRUE(permissions.queries().empty());
  }
}

TEST_F(Listing, DisplaysInServiceOrderWithoutAPermissionCheck) {
  ShareableContent content;
  // Ids 7 and 3 are out of numeric order and the first display lies to the right of the second, so
  // sorting by id or by position would change the output.
  content.displays = {makeDisplay(7, {1920, 0, 1280, 1024}), makeDisplay(3, {0, 0, 1920, 1080})};
  content.windows = {makeWindow(1, {0, 0, 100, 100})};
  service.setContent(content);
  service.setPreflightAnswer(false);  // --list asks the query, not the preflight

  EXPECT_EQ(listDisplays(), 0);
  // Width and height come from the frame; its origin, 1920 for the first display, is not reported.
  // The window in the content does not appear either.
  EXPECT_EQ(host.lines(), std::vector<std::string>{R"({"type":"displays","displays":[)"
                                                   R"({"displayId":7,"width":1280,"height":1024},)"
                                                   R"({"displayId":3,"width":1920,"height":1080}]})"});
  ASSERT_EQ(service.queries().size(), 1u);
  // The display listing leaves desktop windows in the query, while the window listing further down
  // excludes them.
  EXPECT_FALSE(service.queries()[0].excludeDesktopWindows);
  EXPECT_TRUE(service.queries()[0].onScreenWindowsOnly);
  EXPECT_EQ(service.preflightCalls(), 0);
}

TEST_F(Listing, ListFirstIgnoresTheRestOfTheLine) {
  service.setContent(ShareableContent{{makeDisplay(1, {0, 0, 800, 600})}, {}, {}});
  PlatformSideModes modes(service, windowServer, applications, host.channel());
  // "--fps 0" and "--bogus" would each be an error in a normal call; here parsing must reach the
  // real side mode without looking at them.
  EXPECT_EQ(exitStatusOf([&] { parseArguments({"--list", "--fps", "0", "--bogus"}, host.channel(), modes); }), 0);
  EXPECT_EQ(host.lines(),
            std::vector<std::string>{R"({"type":"displays","displays":[{"displayId":1,"width":800,"height":600}]})"});
}

// An error from the query ends both modes with status 1, even when content came with it. With
// neither error nor content the modes differ: the display listing prints an empty list and ends
// with 0, the window listing reports an error and ends with 1.
TEST_F(Listing, QueryOutcomesWithoutContent) {
  const PlatformError refused{"x11", 2, "The X server refused the screen grab."};
  struct Case {
    const char* name;
    bool withContent;
    std::optional<PlatformError> error;
    bool windows;  // --windows, else --list
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"list error", false, refused, false, 1, permissionError(refused.message)},
      {"list error wins over content", true, refused, false, 1, permissionError(refused.message)},
      {"list nothing", false, std::nullopt, false, 0, R"({"type":"displays","displays":[]})"},
      {"windows error", false, refused, true, 1, permissionError(refused.message)},
      {"windows error wins over content", true, refused, true, 1, permissionError(refused.message)},
      {"windows nothing", false, std::nullopt, true, 1, permissionError("the window list is not available")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContentService query;
    if (c.withContent) query.setContent(ShareableContent{{makeDisplay(1, {0, 0, 800, 600})}, {}, {}});
    query.setError(c.error);
    CapturedHost out;
    const int status = exitStatusOf([&] {
      if (c.windows)
        vellmore::listWindows(query, windowServer, applications, out.channel());
      else
        vellmore::listDisplays(query, out.channel());
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out.lines(), std::vector<std::string>{c.line});
  }
}

// Both the content and a window are ready, so the failure can come only from the preflight. The
// empty call lists show that it is checked before the query and before the window server is asked.
TEST_F(Listing, WindowsFailBeforeQueryingWhenCaptureIsRefused) {
  service.setPreflightAnswer(false);
  service.setContent(ShareableContent{{makeDisplay(1, {0, 0, 800, 600})}, {makeWindow(5, {0, 0, 100, 100})}, {}});
  EXPECT_EQ(listWindows(), 1);
  EXPECT_EQ(host.lines(),
            std::vector<std::string>{permissionError("Screen recording permission is required to list windows.")});
  EXPECT_TRUE(service.queries().empty());
  EXPECT_TRUE(windowServer.listCalls().empty());
}

TEST_F(Listing, WindowObjectKeysAndValues) {
  // Owner known with a bundle path; title with a line break and a slash.
  ShareableContent content;
  // The fractional x and negative y check that frame values are reported as they are, without
  // rounding or clamping.
  content.windows = {makeWindow(42, {10.5, -20, 300, 200}, makeApplication("org.example.editor", "Editor", 4242),
                                "a/b\nc")};
  service.setContent(content);
  applications.setBundlePath(4242, "/usr/bin/editor");
  windowServer.setWindowList(std::vector<WindowListEntry>{entry(42)});

  EXPECT_EQ(listWindows(), 0);
  // In these raw strings the backslashes are part of the expected output: slashes are written as
  // \/, the line break as \n, and whole frame values keep a decimal part, as in 300.0.
  EXPECT_EQ(host.lines(), std::vector<std::string>{
                              R"({"type":"windows","windows":[{"windowId":42,"pid":4242,"bundleId":"org.example.editor",)"
                              R"("appName":"Editor","title":"a\/b\nc","frame":{"x":10.5,"y":-20.0,"width":300.0,)"
                              R"("height":200.0},"bundlePath":"\/usr\/bin\/editor"}]})"});
  ASSERT_EQ(service.queries().size(), 1u);
  EXPECT_TRUE(service.queries()[0].excludeDesktopWindows);
  EXPECT_TRUE(service.queries()[0].onScreenWindowsOnly);
  ASSERT_EQ(windowServer.listCalls().size(), 1u);
  EXPECT_EQ(windowServer.listCalls()[0].options, 17u);
  EXPECT_EQ(windowServer.listCalls()[0].relativeToWindow, 0u);
}

// The service knows these windows in this order; the window server lists them differently.
ShareableContent crowdedContent() {
  const auto app = [](const char* bundle, int32_t pid) { return makeApplication(bundle, "App", pid); };
  ShareableContent content;
  content.windows = {
      makeWindow(10, {0, 0, 40, 40}, app("org.example.a", 100)),              // exactly 40 x 40: listed
      makeWindow(11, {0, 0, 39, 100}, app("org.example.a", 100)),             // too narrow
      makeWindow(12, {0, 0, 100, 39}, app("org.example.a", 100)),             // too low
      makeWindow(13, {0, 0, 400, 300}, app("vellmore.desktop", 200)),         // the host
      makeWindow(14, {0, 0, 400, 300}, app("vellmore.desktop.helper", 201)),  // extends the host id
      makeWindow(15, {0, 0, 400, 300}, app("org.vellmore.desktop", 300)),     // only a prefix counts
      makeWindow(16, {0, 0, 400, 300}),                                       // no owning application
      makeWindow(17, {0, 0, 400, 300}, app("org.example.b", 400)),            // off screen
      makeWindow(18, {0, 0, 400, 300}, app("org.example.b", 400)),            // not layer 0
      makeWindow(19, {0, 0, 400, 300}, app("org.example.b", 400)),            // window server does not list it
      makeWindow(20, {0, 0, 400, 300}, app("org.example.c", 0), "old"),       // replaced by the later 20
      makeWindow(21, {50, 60, -80, -90}, app("org.example.d", 500)),          // negative extents
      makeWindow(20, {0, 0, 400, 300}, app("org.example.c", 0), "new"),
  };
  // Indexes 7 and 8 are windows 17 and 18, as their row notes say. A row added above them would
  // shift these settings onto other windows.
  content.windows[7].isOnScreen = false;
  content.windows[8].windowLayer = 3;
  return content;
}

// The window server's order decides the output, and a window must be known to both sides. From the
// front: 20 stays; 99, 4294967306, -1 and the empty entry match nothing; 16 stays; 11 is too
// narrow; 13 and 14 belong to the host; 17 is off screen; 18 is on another layer; 21, 15 and 10
// stay; the second 20 and 10 are repeats. Window 19 is missing because the server does not list
// it.
TEST_F(Listing, WindowsAreFilteredAndInWindowServerOrder) {
  service.setContent(crowdedContent());
  applications.setBundlePath(100, "/opt/a/bin/a");
  // Front to back; 4294967306 would be 10 if truncated to 32 bits.
  windowServer.setWindowList(std::vector<WindowListEntry>{
      entry(20), entry(99), entry(4294967306), entry(-1), WindowListEntry{}, entry(16), entry(11), entry(13),
      entry(14), entry(17), entry(18), entry(21), entry(15), entry(10), entry(20), entry(10)});

  EXPECT_EQ(listWindows(), 0);
  const auto events = host.eventsOfType("windows");
  ASSERT_EQ(events.size(), 1u);
  const auto& windows = events[0]["windows"];
  std::vector<uint32_t> ids;
  for (const auto& w : windows) ids.push_back(w["windowId"].get<uint32_t>());
  EXPECT_EQ(ids, (std::vector<uint32_t>{20, 16, 21, 15, 10}));
  // Fatal, since the checks below index up to the fifth element.
  ASSERT_EQ(windows.size(), 5u);

  // Two windows in the content share id 20; the later one wins.
  EXPECT_EQ(windows[0]["title"], "new");
  EXPECT_FALSE(windows[0].contains("bundlePath")) << "pid 0 is never looked up";

  // A window without an owning application is still listed, with pid 0 and empty strings in place
  // of missing keys.
  const auto& orphan = windows[1];
  EXPECT_EQ(orphan["pid"], 0);
  EXPECT_EQ(orphan["bundleId"], "");
  EXPECT_EQ(orphan["appName"], "");
  EXPECT_EQ(orphan["title"], "");
  EXPECT_FALSE(orphan.contains("bundlePath"));

  // Negative extents come out as their absolute values while the origin stays put: {50, 60, -80,
  // -90} gives x 50, y 60, width 80, height 90. The size filter accepts this window too.
  EXPECT_EQ(windows[2]["frame"], (nlohmann::json{{"x", 50.0}, {"y", 60.0}, {"width", 80.0}, {"height", 90.0}}));
  EXPECT_FALSE(windows[2].contains("bundlePath")) << "pid 500 has no known bundle";
  EXPECT_EQ(windows[4]["bundlePath"], "/opt/a/bin/a");

  // Only listed windows with pid > 0 are looked up.
  auto lookups = applications.lookups();
  // Sorting leaves the order of lookups open; the comparison still catches a missing, extra or
  // repeated one.
  std::sort(lookups.begin(), lookups.end());
  EXPECT_EQ(lookups, (std::vector<int32_t>{100, 300, 500}));
}

// A window server without a list is not an error: the status is 0 and the array empty, unlike a
// content query that returns nothing.
TEST_F(Listing, UnavailableWindowServerListGivesNoWindows) {
  service.setContent(crowdedContent());
  windowServer.setWindowList(std::nullopt);
  EXPECT_EQ(listWindows(), 0);
  EXPECT_EQ(host.lines(), std::vector<std::string>{R"({"type":"windows","windows":[]})"});
}

TEST_F(Listing, QueryWaitsForALateCompletion) {
  service.setContent(ShareableContent{{makeDisplay(9, {0, 0, 640, 480})}, {}, {}});
  service.holdQueries();
  std::optional<ContentQueryResult> result;
  // The call blocks until its completion arrives, so it needs its own thread; on the test thread
  // it could never reach releaseQueries.
  std::thread caller([&] { result = queryShareableContent(service, DesktopWindows::Included); });
  service.waitForQueries(1);  // made, but its completion is held back
  service.releaseQueries();
  // Joining before the first check makes the read of `result` free of a race, and a fatal check
  // that left the test with the thread still joinable would terminate the program.
  caller.join();
  ASSERT_TRUE(result && result->content);
  EXPECT_EQ(result->content->displays.at(0).displayId, 9u);
  EXPECT_FALSE(result->error);
}

// Window 5 is large enough to list and known to both the service and the window server, so the
// empty result comes from the capabilities passed in, which name region capture alone.
TEST_F(Listing, WindowsOnABackendWithoutAWindowListAreAnEmptyList) {
  service.setContent(ShareableContent{{makeDisplay(1, {0, 0, 800, 600})}, {makeWindow(5, {0, 0, 300, 300})}, {}});
  windowServer.setWindowList(std::vector<WindowListEntry>{entry(5)});
  const CaptureCapabilities noWindowList{CaptureCapability::RegionCapture};
  PlatformSideModes modes(service, windowServer, applications, host.channel(), noWindowList);
  EXPECT_EQ(exitStatusOf([&] { modes.listWindows(); }), 0);
  EXPECT_EQ(host.lines(), std::vector<std::string>{R"({"type":"windows","windows":[]})"});

  // Permission still comes first.
  host.clear();
  service.setPreflightAnswer(false);
  EXPECT_EQ(exitStatusOf([&] { modes.listWindows(); }), 1);
  EXPECT_EQ(host.lines(),
            std::vector<std::string>{permissionError("Screen recording permission is required to list windows.")});
}

}  // namespace
}  // namespace vellmore
