// The X11 content query, window server, permission and /proc application lookup, each
// against a private Xvfb and real test-window clients.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/proc_running_applications.h"
#include "platform/x11/x11_capture_service.h"
#include "platform/x11/x11_content.h"
#include "platform/x11/x11_window_server.h"
#include "support/subprocess.h"
#include "support/xvfb.h"
#include "x11_content/test_window_client.h"

namespace vellmore {
namespace {

using testing::runCommand;
using testing::Subprocess;
using testing::Xvfb;
using testing::unservedDisplay;
using TestWindow = testing::TestWindowClient;

// The two arguments of one fetchContent completion, with the thread it ran on. Tests look at both
// optionals, since a failed query is expected to leave the content empty and set the error.
struct QueryResult {
  std::optional<ShareableContent> content;
  std::optional<PlatformError> error;
  std::thread::id completionThread;
};

// Turns the asynchronous fetchContent into a blocking call, so that a test can check the outcome
// in line.
QueryResult queryContent(CaptureService& service, bool excludeDesktopWindows, bool onScreenWindowsOnly) {
  std::promise<QueryResult> done;
  service.fetchContent(excludeDesktopWindows, onScreenWindowsOnly,
                              [&](std::optional<ShareableContent> content, std::optional<PlatformError> error) {
                                // The thread id is taken inside the callback, so it names the
                                // completing thread and not the waiting one. A promise takes one
                                // value: a second completion would throw here.
                                done.set_value({std::move(content), std::move(error), std::this_thread::get_id()});
                              });
  auto future = done.get_future();
  // The wait is bounded so that a completion that never comes fails the test after 20 seconds
  // instead of hanging it.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    throw std::runtime_error("content query did not complete");
  return future.get();
}

// The result points into the content passed in, so that content must outlive its use. Null means
// that no window has the id.
const CaptureWindow* findWindow(const ShareableContent& content, uint32_t id) {
  const auto found = std::find_if(content.windows.begin(), content.windows.end(),
                                  [&](const CaptureWindow& w) { return w.windowId == id; });
  return found == content.windows.end() ? nullptr : &*found;
}

std::vector<int64_t> windowNumbers(const std::vector<WindowListEntry>& entries) {
  std::vector<int64_t> numbers;
  // An entry without a number becomes -1, which no unsigned window id can equal, so it shows up as
  // a mismatch rather than vanishing.
  for (const auto& e : entries) numbers.push_back(e.number.value_or(-1));
  return numbers;
}

TEST(X11Content, DescribesWindowsWithFrameTitleLayerAndOwner) {
  Xvfb xvfb;
  X11CaptureService service(xvfb.display());
  // A wrong _NET_WM_PID: X-Resource knows the real process and wins.
  TestWindow normal(xvfb, {"--x", "10", "--y", "20", "--width", "100", "--height", "80", "--title",
                           "Grüße ☃ – naïve", "--class", "Alpha", "--instance", "alpha", "--pid", "1"});
  TestWindow overlay(xvfb, {"--override-redirect", "--x", "300", "--y", "300", "--class", "Beta"});
  TestWindow hidden(xvfb, {"--unmapped", "--class", "Gamma"});

  // With both filters off, even the unmapped window is expected in the result.
  const QueryResult all = queryContent(service, false, false);
  ASSERT_FALSE(all.error) << all.error->message;
  ASSERT_TRUE(all.content);
  // Callers get the completion on another thread than their own, so what a callback touches must
  // allow for that.
  EXPECT_NE(all.completionThread, std::this_thread::get_id());

  const CaptureWindow* window = findWindow(*all.content, normal.id());
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->frame, (Rect{10, 20, 100, 80}));
  EXPECT_EQ(window->title, "Grüße ☃ – naïve");
  EXPECT_EQ(window->windowLayer, 0);
  EXPECT_TRUE(window->isOnScreen);
  ASSERT_TRUE(window->owningApplication);
  EXPECT_EQ(window->owningApplication->processId, normal.pid());
  EXPECT_EQ(window->owningApplication->bundleIdentifier, "Alpha");
  EXPECT_EQ(window->owningApplication->applicationName, "vellmore-test-w");  // comm: 15 bytes

  const CaptureWindow* overlayWindow = findWindow(*all.content, overlay.id());
  ASSERT_NE(overlayWindow, nullptr);
  // Only a layer other than 0 is required of an override-redirect window; its exact value is left
  // open here.
  EXPECT_NE(overlayWindow->windowLayer, 0);
  EXPECT_TRUE(overlayWindow->isOnScreen);

  const CaptureWindow* hiddenWindow = findWindow(*all.content, hidden.id());
  ASSERT_NE(hiddenWindow, nullptr);
  EXPECT_FALSE(hiddenWindow->isOnScreen);

  // One application per owning process and class, each once.
  ASSERT_EQ(all.content->applications.size(), 3u);
  EXPECT_EQ(std::count(all.content->applications.begin(), all.content->applications.end(),
                       *window->owningApplication),
            1);

  const QueryResult onScreen = queryContent(service, true, true);
  ASSERT_TRUE(onScreen.content);
  EXPECT_NE(findWindow(*onScreen.content, normal.id()), nullptr);
  EXPECT_EQ(findWindow(*onScreen.content, hidden.id()), nullptr);
  // Filtering reaches the applications too: the hidden window was the only one of class Gamma, so
  // three applications become two.
  EXPECT_EQ(onScreen.content->applications.size(), 2u);

  // Unmapping takes it off screen; mapping brings it back.
  normal.command("unmap");
  // command() returns only after the client's ok; without that wait the query could run ahead of
  // the unmap.
  EXPECT_EQ(findWindow(*queryContent(service, false, true).content, normal.id()), nullptr);
  normal.command("map");
  EXPECT_NE(findWindow(*queryContent(service, false, true).content, normal.id()), nullptr);
}

TEST(X11Content, PidComesFromTheServerAndAGoneWindowIsNotDescribed) {
  // No _NET_WM_PID: X-Resource still names the process.
  Xvfb xvfb;
  TestWindow window(xvfb, {"--no-pid", "--class", "Delta", "--instance", "delta"});
  x11::X11Connection connection(xvfb.display());
  // Asks about one window directly on the test's own connection, without the service, so the
  // connection's state can be checked afterwards.
  auto described = x11::describeWindow(connection, window.id());
  ASSERT_TRUE(described && described->owningApplication);
  EXPECT_EQ(described->owningApplication->processId, window.pid());
  EXPECT_EQ(described->owningApplication->bundleIdentifier, "Delta");
  // quit() waits for the client's exit, so the id is stale when it is described again.
  window.quit();
  EXPECT_FALSE(x11::describeWindow(connection, window.id()));
  EXPECT_FALSE(connection.hasError());  // BadWindow is a value, not a broken connection
}

// Properties as other clients write them, set straight on a test window.
void setText(x11::X11Connection& connection, uint32_t window, xcb_atom_t property, const std::optional<std::string>& bytes,
             xcb_atom_t type) {
  // Nullopt removes the property, which differs from an empty string: that would leave a property
  // of length zero in place.
  if (!bytes) {
    xcb_delete_property(connection.get(), window, property);
  } else {
    // At format 8 the length counts bytes, so text in any encoding goes out exactly as given.
    xcb_change_property(connection.get(), XCB_PROP_MODE_REPLACE, window, property, type, 8,
                        static_cast<uint32_t>(bytes->size()), bytes->data());
  }
}

TEST(X11Content, TitleAndLayerFollowTheWindowsProperties) {
  Xvfb xvfb;
  TestWindow window(xvfb, {});
  x11::X11Connection connection(xvfb.display());
  const xcb_atom_t netName = connection.atom("_NET_WM_NAME"), utf8 = connection.atom("UTF8_STRING");
  // In the first case byte E9 opens a three-byte UTF-8 sequence but a plain t follows, so the text
  // is read as Latin-1. In the third, C3 needs a continuation byte from 80 to BF and gets 28, the
  // parenthesis. The fourth literal is split because a hex escape would otherwise swallow the b
  // and e of ber.
  const struct {
    std::optional<std::string> netWmName, wmName;
    std::string title;
  } titles[] = {
      {std::nullopt, "\xe9t\xe9", "été"},                 // Latin-1 WM_NAME
      {std::nullopt, "caf\xc3\xa9", "café"},              // UTF-8 in WM_NAME kept as it is
      {std::nullopt, "\xc3(", "Ã("},                       // not UTF-8: Latin-1
      {"\xc3\xbc" "ber", "other", "über"},                // _NET_WM_NAME wins
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : titles) {
    // Both properties are written or deleted in each round, so that no value of an earlier case
    // can decide a later one.
    setText(connection, window.id(), netName, c.netWmName, utf8);
    setText(connection, window.id(), XCB_ATOM_WM_NAME, c.wmName, XCB_ATOM_STRING);
    // Sent over the same connection as the changes, which the server handles in order, so the
    // description sees the new values without a separate round trip.
    const auto described = x11::describeWindow(connection, window.id());
    ASSERT_TRUE(described);
    EXPECT_EQ(described->title, c.title) << c.wmName.value_or("(none)");
  }

  const xcb_atom_t typeAtom = connection.atom("_NET_WM_WINDOW_TYPE");
  // Types stand in the client's order of preference. An unknown one is skipped, so the third case
  // gets the dock layer; in the fourth, tooltip comes before normal and wins. The desktop case
  // must stay last, since the checks after the loop need the window to be a desktop window.
  const struct {
    std::vector<const char*> types;
    int64_t layer;
  } layers[] = {
      {{}, 0},
      {{"_NET_WM_WINDOW_TYPE_DIALOG"}, 0},
      {{"_VENDOR_WINDOW_TYPE_UNKNOWN", "_NET_WM_WINDOW_TYPE_DOCK"}, x11::kDockWindowLayer},  // first known decides
      {{"_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NORMAL"}, x11::kTooltipWindowLayer},
      {{"_NET_WM_WINDOW_TYPE_DESKTOP"}, x11::kDesktopWindowLayer},
  };
  for (const auto& c : layers) {
    std::vector<xcb_atom_t> atoms;
    for (const char* name : c.types) atoms.push_back(connection.atom(name));
    // At format 32 the length counts atoms, not bytes. The empty case writes a property with no
    // entries, which is expected to give layer 0.
    xcb_change_property(connection.get(), XCB_PROP_MODE_REPLACE, window.id(), typeAtom, XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(atoms.size()), atoms.data());
    const auto described = x11::describeWindow(connection, window.id());
    ASSERT_TRUE(described);
    EXPECT_EQ(described->windowLayer, c.layer) << (c.types.empty() ? "(none)" : c.types[0]);
  }

  // A desktop window is dropped where desktop windows are excluded, and kept elsewhere.
  using x11::DesktopWindows;
  using x11::WindowVisibility;
  EXPECT_EQ(x11::queryShareableContent(connection, DesktopWindows::Exclude, WindowVisibility::All).windows.size(), 0u);
  EXPECT_EQ(x11::queryShareableContent(connection, DesktopWindows::Include, WindowVisibility::All).windows.size(), 1u);
  // The window server gets the display's name, not this connection. The queries above already had
  // replies, so the server has applied the desktop type by now.
  X11WindowServer server(xvfb.display());
  // The two calls differ only in the exclude flag, so that flag alone accounts for the window's
  // absence.
  EXPECT_EQ(server.windowList(kWindowListOptionOnScreenOnly | kWindowListExcludeDesktopElements, 0)->size(), 0u);
  EXPECT_EQ(server.windowList(kWindowListOptionOnScreenOnly, 0)->size(), 1u);
}

TEST(X11WindowServer, ListsFrontToBackAndFollowsRaise) {
  Xvfb xvfb;
  X11WindowServer server(xvfb.display());
  TestWindow first(xvfb, {"--title", "first"});
  TestWindow second(xvfb, {"--title", "second"});
  TestWindow hidden(xvfb, {"--unmapped"});
  const auto onScreen = kWindowListOptionOnScreenOnly | kWindowListExcludeDesktopElements;

  auto list = server.windowList(onScreen, 0);
  ASSERT_TRUE(list);
  // A new window is stacked on top, so the one created second comes first.
  EXPECT_EQ(windowNumbers(*list), (std::vector<int64_t>{second.id(), first.id()}));
  ASSERT_EQ(list->size(), 2u);
  // The second window was started with only a title, so these are the test client's default
  // position and size.
  EXPECT_EQ((*list)[0].bounds, (Rect{100, 100, 320, 240}));

  first.command("raise");
  list = server.windowList(onScreen, 0);
  ASSERT_TRUE(list);
  // Raising changes only the stacking, and a fresh list must show it: the same two ids, now in
  // reverse order.
  EXPECT_EQ(windowNumbers(*list), (std::vector<int64_t>{first.id(), second.id()}));

  // Without on-screen-only the unmapped window is listed too (created last: on top).
  list = server.windowList(0, 0);
  ASSERT_TRUE(list);
  // From bottom to top the windows began as first, second, hidden. Raising first gives second,
  // hidden, first, and reading that from the top gives the expected list.
  EXPECT_EQ(windowNumbers(*list), (std::vector<int64_t>{first.id(), hidden.id(), second.id()}));
}

TEST(X11WindowServer, OneWindowsBoundsFollowMoveAndResizeAndEmptyOnceGone) {
  Xvfb xvfb;
  X11WindowServer server(xvfb.display());
  TestWindow window(xvfb, {"--x", "5", "--y", "6", "--width", "70", "--height", "90"});
  // Fetches a new list on each call. Nullopt means that the window is gone; an unavailable list
  // throws instead, so a lost display cannot pass for a closed window.
  auto bounds = [&]() -> std::optional<Rect> {
    const auto list = server.windowList(kWindowListOptionIncludingWindow, window.id());
    if (!list) throw std::runtime_error("window list unavailable");
    if (list->empty()) return std::nullopt;
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().number, window.id());
    return list->front().bounds;
  };
  EXPECT_EQ(bounds(), (Rect{5, 6, 70, 90}));
  window.command("move -20 300");
  // A position left of the screen is reported as it is, not clamped to 0.
  EXPECT_EQ(bounds(), (Rect{-20, 300, 70, 90}));
  window.command("resize 200 41");
  EXPECT_EQ(bounds(), (Rect{-20, 300, 200, 41}));
  window.command("unmap");
  EXPECT_EQ(bounds(), (Rect{-20, 300, 200, 41}));  // hidden is not gone
  window.quit();
  EXPECT_EQ(bounds(), std::nullopt);

  // An id that belongs to no window still gives a list, only an empty one; a missing list is kept
  // for a display that cannot be reached.
  const auto never = server.windowList(kWindowListOptionIncludingWindow, 0x1fffffff);
  ASSERT_TRUE(never);
  EXPECT_TRUE(never->empty());
}

TEST(X11WindowServer, ReparentingWindowManagerListsClientWindows) {
  Xvfb xvfb;
  const std::map<std::string, std::string> env{{"DISPLAY", xvfb.display()}};
  // The shell's lookup fails when openbox is absent, and the test is then skipped rather than
  // failed.
  if (runCommand({"sh", "-c", "command -v openbox"}).status != 0) GTEST_SKIP() << "openbox not installed";
  // The windows exist before the window manager, which then frames them all as it starts
  // (windows mapped during its start-up may wait for its event loop).
  TestWindow back(xvfb, {"--x", "50", "--y", "60", "--width", "200", "--height", "150", "--title", "back"});
  TestWindow front(xvfb, {"--x", "400", "--y", "60", "--width", "200", "--height", "150", "--title", "front"});
  x11::X11Connection watcher(xvfb.display());
  // Changes to the root window's properties are selected before the window manager starts, since
  // it announces its windows through one of them. The flush is needed because xcb only buffers the
  // request.
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(watcher.get(), watcher.root(), XCB_CW_EVENT_MASK, &mask);
  xcb_flush(watcher.get());
  Subprocess::Options options;
  options.env = env;
  options.pipeStdin = false;
  Subprocess openbox({"openbox", "--sm-disable"}, options);
  const xcb_atom_t clientListAtom = watcher.atom("_NET_CLIENT_LIST");
  // True once the window manager's client list holds both test windows, which is the sign that it
  // has taken them over.
  auto bothManaged = [&] {
    auto list = watcher.reply(xcb_get_property_reply,
                              xcb_get_property(watcher.get(), 0, watcher.root(), clientListAtom, XCB_ATOM_WINDOW, 0, 64));
    // A property that does not exist yet comes back with format 0, so this also covers the time
    // before the list is first written.
    if (!list || list->format != 32) return false;
    const auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(list.reply.get()));
    // The length is in bytes and an id takes four: two windows give 8 bytes, hence a count of 2.
    const int count = xcb_get_property_value_length(list.reply.get()) / 4;
    int found = 0;
    for (int i = 0; i < count; ++i) found += (ids[i] == back.id() || ids[i] == front.id()) ? 1 : 0;
    return found == 2;
  };
  while (!bothManaged()) {
    pollfd fd{xcb_get_file_descriptor(watcher.get()), POLLIN, 0};
    // The 20 seconds limit each single wait, not the whole loop, which reads the list again after
    // every wake-up.
    ASSERT_GT(poll(&fd, 1, 20000), 0) << "window manager did not take the windows";
    while (auto* raw = xcb_poll_for_event(watcher.get())) x11::XcbEvent event(raw);
  }

  X11CaptureService service(xvfb.display());
  X11WindowServer server(xvfb.display());

  const QueryResult result = queryContent(service, true, true);
  ASSERT_TRUE(result.content);
  const CaptureWindow* window = findWindow(*result.content, back.id());
  ASSERT_NE(window, nullptr) << "the client, not the frame, is listed";
  EXPECT_EQ(window->title, "back");
  EXPECT_EQ(window->windowLayer, 0);
  // Only the size is compared with what was asked for, since a window manager may place the client
  // elsewhere when it frames it.
  EXPECT_EQ(window->frame.width, 200);
  EXPECT_EQ(window->frame.height, 150);

  const auto list = server.windowList(kWindowListOptionOnScreenOnly | kWindowListExcludeDesktopElements, 0);
  ASSERT_TRUE(list);
  const auto numbers = windowNumbers(*list);
  const auto frontAt = std::find(numbers.begin(), numbers.end(), front.id());
  const auto backAt = std::find(numbers.begin(), numbers.end(), back.id());
  // Both must be found before they are compared: an id that is missing would give the end
  // position, which sorts after every real one.
  ASSERT_NE(frontAt, numbers.end());
  ASSERT_NE(backAt, numbers.end());
  // Only the relative order is checked, so other listed windows do not disturb the test.
  EXPECT_LT(frontAt, backAt);
  const auto frame = server.windowList(kWindowListOptionIncludingWindow, back.id());
  ASSERT_TRUE(frame && frame->size() == 1);
  // The content query and the window list must agree on the client's bounds, wherever the window
  // manager has put it.
  EXPECT_EQ(frame->front().bounds, window->frame);
  // Stopped and waited for while its X server is still running.
  openbox.signal(SIGTERM);
  openbox.wait();
}

TEST(X11Content, TwoRandrMonitorsAreTwoDisplaysPrimaryFirst) {
  // Wide enough for two monitors side by side: 2 x 1920 = 3840.
  Xvfb xvfb("3840x1080x24");
  const std::map<std::string, std::string> env{{"DISPLAY", xvfb.display()}};
  // The geometry is width in pixels/millimetres by height in pixels/millimetres, then the offset.
  // The star in the next command marks the primary monitor, and none gives it no output, since
  // this one already has the output named screen.
  ASSERT_EQ(runCommand({"xrandr", "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "screen"}, env).status, 0);
  ASSERT_EQ(runCommand({"xrandr", "--setmonitor", "*RIGHT", "1920/508x1080/286+1920+0", "none"}, env).status, 0);
  x11::X11Connection connection(xvfb.display());
  const auto displays = x11::queryDisplays(connection);
  ASSERT_EQ(displays.size(), 2u);
  // The display id is the atom of the monitor's name, without the star. RIGHT comes first as the
  // primary although it was added second and starts at x = 1920.
  EXPECT_EQ(displays[0].displayId, connection.atom("RIGHT"));
  EXPECT_EQ(displays[0].frame, (Rect{1920, 0, 1920, 1080}));
  EXPECT_EQ(displays[1].displayId, connection.atom("LEFT"));
  EXPECT_EQ(displays[1].frame, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(displays[1].width, 1920);
  EXPECT_EQ(displays[1].height, 1080);

  X11WindowServer server(xvfb.display());
  const auto mode = server.displayMode(displays[1].displayId);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 1920);
  // Width and pixel width are equal, so the display has a scale of 1.
  EXPECT_EQ(mode->pixelWidth, 1920);
  // An id that matches no monitor gives no mode, rather than that of the primary display.
  EXPECT_FALSE(server.displayMode(12345678));
}

TEST(X11Permission, GrantedOnAServedDisplayOnly) {
  Xvfb xvfb;
  X11CaptureService served(xvfb.display());
  EXPECT_TRUE(served.hasScreenCaptureAccess());
  EXPECT_TRUE(served.requestScreenCaptureAccess());

  const std::string nobody = unservedDisplay();
  X11CaptureService unserved(nobody);
  EXPECT_FALSE(unserved.hasScreenCaptureAccess());
  EXPECT_FALSE(unserved.requestScreenCaptureAccess());
  const QueryResult result = queryContent(unserved, false, true);
  EXPECT_FALSE(result.content);
  ASSERT_TRUE(result.error);
  // The error names the display that was asked for, so the full text can be compared.
  EXPECT_EQ(result.error->message, "cannot open display \"" + nobody + "\"");
  X11WindowServer server(nobody);
  // No list at all, in contrast to the empty list a served display gives when nothing matches.
  EXPECT_FALSE(server.windowList(kWindowListOptionOnScreenOnly, 0));

  // $DISPLAY is read when no name is given.
  unsetenv("DISPLAY");
  X11CaptureService unset("");
  EXPECT_FALSE(unset.hasScreenCaptureAccess());
  const QueryResult noDisplay = queryContent(unset, false, true);
  ASSERT_TRUE(noDisplay.error);
  EXPECT_EQ(noDisplay.error->message, "no display: DISPLAY is not set");
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  // The same service object that was refused above now succeeds, so neither the missing variable
  // nor the failure was remembered.
  EXPECT_TRUE(unset.hasScreenCaptureAccess());  // opened on use, not at creation
}

TEST(X11Content, LostServerFailsTheQueryNamingTheDisplay) {
  // Held by pointer so that the server can be ended in the middle of the test.
  auto xvfb = std::make_unique<Xvfb>();
  const std::string display = xvfb->display();
  X11CaptureService service(display);
  // A first query has to succeed, so that the later failure comes from losing the server and not
  // from never having reached it.
  ASSERT_TRUE(queryContent(service, false, true).content);
  xvfb.reset();
  const QueryResult lost = queryContent(service, false, true);
  EXPECT_FALSE(lost.content);
  ASSERT_TRUE(lost.error);
  // Only the display's name is looked for; the rest of the wording may vary with how the loss is
  // noticed.
  EXPECT_NE(lost.error->message.find(display), std::string::npos) << lost.error->message;
  // (A later use opens the display again; another test's Xvfb may have taken its number.)
}

TEST(ProcRunningApplications, ExecutableOfLiveProcessesOnly) {
  ProcRunningApplications applications;
  EXPECT_EQ(applications.bundlePath(static_cast<int32_t>(getpid())),
            std::filesystem::read_symlink("/proc/self/exe").string());
  // Zero and negative numbers name no single process and must give no path.
  EXPECT_FALSE(applications.bundlePath(0));
  EXPECT_FALSE(applications.bundlePath(-5));
  // A child that has been reaped leaves no process behind.
  Subprocess child({"true"});
  const pid_t gone = child.pid();
  // The wait matters: until it is reaped, an ended child keeps its process id and its entry under
  // /proc.
  ASSERT_EQ(child.wait(), 0);
  EXPECT_FALSE(applications.bundlePath(static_cast<int32_t>(gone)));
}

}  // namespace
}  // namespace vellmore
