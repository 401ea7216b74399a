/*
 * Checks how a capture target is worked out from the options, the listed displays and windows, and
 * the display modes the window server reports. The geometry tests call the rounding, scale and
 * host display helpers directly; the fixture tests run the whole choice, where those results
 * combine into a capture size, a content filter and a stream configuration. A choice also writes
 * the display it settled on back into the options it was given, so options carry state from one
 * choice to the next. A choice that cannot be made surfaces as an exception, because the host
 * channel used here throws where a process would end.
 */
#include "session/capture_target.h"

#include <gtest/gtest.h>

#include "support/captured_host.h"
#include "support/fake_content.h"

namespace vellmore {
namespace {

using testing::CapturedHost;
using testing::makeApplication;
using testing::makeDisplay;
using testing::makeWindow;
using testing::ProcessEnded;
using testing::ScriptedWindowServer;

TEST(CaptureGeometry, EvenRoundingTakesHalvesAwayFromZero) {
  // The expected values fit halving, rounding and doubling: 1279 / 2 = 639.5 goes to 640 and gives
  // 1280, while 0.9 / 2 = 0.45 goes to 0. 501 and 1 tell the rounding modes apart, since halves
  // taken to even would give 500 and 0. -3 halves to -1.5, which goes to -2 and gives -4.
  const std::vector<std::pair<double, double>> cases = {
      {1279, 1280}, {1277.4, 1278}, {501, 502}, {1662.0, 1662}, {1, 2}, {3, 4}, {0.9, 0}, {0, 0}, {-3, -4}};
  for (const auto& [in, out] : cases) EXPECT_EQ(evenRound(in), out) << in;
}

TEST(CaptureGeometry, ScaleFromDisplayMode) {
  struct Case {
    std::optional<DisplayMode> mode;
    double scale;
  };
  // The scale is the second width divided by the first: 3024 / 1512 = 2 and 1600 / 1280 = 1.25. A
  // missing mode, or a zero on either side, falls back to 1, so no size is multiplied by zero or
  // by a quotient with a zero divisor.
  const std::vector<Case> cases = {{std::nullopt, 1.0},          {DisplayMode{1512, 3024}, 2.0},
                                   {DisplayMode{1920, 1920}, 1.0}, {DisplayMode{1280, 1600}, 1.25},
                                   {DisplayMode{0, 3024}, 1.0},    {DisplayMode{1512, 0}, 1.0}};
  for (const auto& c : cases) {
    ScriptedWindowServer windowServer;
    windowServer.setDisplayMode(4, c.mode);
    EXPECT_EQ(displayScale(windowServer, 4), c.scale);
  }
}

TEST(CaptureGeometry, HostDisplayTakesTheLargestOverlap) {
  const std::vector<CaptureDisplay> sideBySide = {makeDisplay(1, {0, 0, 1920, 1080}),
                                                  makeDisplay(2, {1920, 0, 1920, 1080})};
  struct Case {
    const char* name;
    Rect window;
    std::optional<uint32_t> host;
  };
  // The displays meet at x = 1920. A window from 1800 to 2200 has 120 of its width on the first
  // and 280 on the second; one from 1720 to 2120 has 200 on each, and the tie goes to list order.
  // A shared edge has no area and does not count as overlap. The negative extents describe the
  // same area as x 2000 to 2400, y 100 to 400.
  const std::vector<Case> cases = {
      {"inside the second", {2000, 100, 400, 300}, 2u},
      {"mostly on the second", {1800, 0, 400, 300}, 2u},
      {"equal halves: the first listed", {1720, 0, 400, 300}, 1u},
      {"touching the first along its edge", {1920, 100, 400, 300}, 2u},
      {"only touching an edge", {3840, 0, 100, 100}, std::nullopt},
      {"on no display", {5000, 5000, 100, 100}, std::nullopt},
      {"negative extents are standardised", {2400, 400, -400, -300}, 2u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureDisplay* found = hostDisplay(c.window, sideBySide);
    EXPECT_EQ(found ? std::optional(found->displayId) : std::nullopt, c.host);
  }
  // An empty display list gives null, the same answer as a window that overlaps nothing, so
  // callers have one case to handle.
  EXPECT_EQ(hostDisplay({0, 0, 10, 10}, {}), nullptr);
}

// One target choice over a small world of displays and windows.
class TargetChoice : public ::testing::Test {
 protected:
  TargetChoice() {
    shareable.displays = {makeDisplay(1, {0, 0, 1920, 1080}), makeDisplay(2, {1920, 0, 1512, 982})};
    // 3024 / 1512 puts display 2 at scale 2. Display 1 is given no mode and so counts as scale 1,
    // which lets a wrong display show up as a wrong size.
    windowServer.setDisplayMode(2, DisplayMode{1512, 3024});
    options.output = "out.mp4";
  }
  CaptureTarget choose(CropSupport crop = CropSupport::Supported) {
    return chooseCaptureTarget(options, shareable, windowServer, crop, host.channel());
  }

  ShareableContent shareable;
  ScriptedWindowServer windowServer;
  CapturedHost host;
  Options options;
};

TEST_F(TargetChoice, DisplaySizesWithHeightCap) {
  struct Case {
    const char* name;
    CaptureDisplay display;
    std::optional<DisplayMode> mode;
    int64_t maxHeight;
    CaptureSize size;
  };
  // The first case is 3024x1964 after scaling; the cap shrinks it by 1080 / 1964, and the width of
  // about 1662.9 rounds to the even 1662. 1279x719 lies far below its cap and changes only by
  // rounding to even. A zero height must skip the cap, which would otherwise divide by it.
  const std::vector<Case> cases = {
      {"1512x982 at scale 2", makeDisplay(5, {0, 0, 1512, 982}), DisplayMode{1512, 3024}, 1080, {1662, 1080}},
      {"1920x1080 at scale 1", makeDisplay(5, {0, 0, 1920, 1080}), std::nullopt, 1080, {1920, 1080}},
      {"2560x1440 at scale 1", makeDisplay(5, {0, 0, 2560, 1440}), std::nullopt, 1080, {1920, 1080}},
      {"never enlarged", makeDisplay(5, {0, 0, 1279, 719}), std::nullopt, 100000, {1280, 720}},
      {"zero height: no cap", makeDisplay(5, {0, 0, 640, 0}), std::nullopt, 1080, {640, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shareable.displays = {c.display};
    // A nullopt mode erases the one stored by the case before; without this call the scale of 2
    // from the first case would carry over to the others.
    windowServer.setDisplayMode(5, c.mode);
    options.maxHeight = c.maxHeight;
    const CaptureTarget target = choose();
    EXPECT_EQ(target.captureSize, c.size);
    EXPECT_EQ(target.configuration.width, static_cast<int64_t>(c.size.width));
    EXPECT_EQ(target.configuration.height, static_cast<int64_t>(c.size.height));
    EXPECT_FALSE(target.capturedWindowFrame);
  }
}

TEST_F(TargetChoice, DisplayIdChoosesTheDisplayElseTheFirst) {
  struct Case {
    std::optional<uint32_t> requested;
    uint32_t chosen;
  };
  // 77 matches no display, and the choice falls back to the first one instead of failing, just as
  // it does with no request.
  for (const Case c : {Case{std::nullopt, 1}, Case{2, 2}, Case{1, 1}, Case{77, 1}}) {
    options.displayId = c.requested;
    const CaptureTarget target = choose();
    // The options now hold the display really used, even where the request was empty or unknown.
    EXPECT_EQ(options.displayId, c.chosen);
    EXPECT_EQ(target.filter.kind, ContentFilter::Kind::Display);
    EXPECT_EQ(target.filter.display.displayId, c.chosen);
  }
}

TEST_F(TargetChoice, CropOnAScaledDisplay) {
  options.displayId = 2;
  options.crop = Rect{100, 50, 800, 600};
  options.fps = 60;
  options.showsCursor = true;
  options.systemAudio = true;

  const CaptureTarget supported = choose(CropSupport::Supported);
  // The crop of 800x600 becomes 1600x1200 at scale 2, and the cap then multiplies it by 1080 /
  // 1200 = 0.9, giving 1440x1080.
  EXPECT_EQ(supported.captureSize, (CaptureSize{1440, 1080}));
  const StreamConfiguration& config = supported.configuration;
  // The source rectangle stays as requested, without the scale or the display's origin at x =
  // 1920; only the destination is in output pixels.
  EXPECT_EQ(config.sourceRect, (Rect{100, 50, 800, 600}));
  EXPECT_EQ(config.destinationRect, (Rect{0, 0, 1440, 1080}));
  EXPECT_EQ(config.width, 1440);
  EXPECT_EQ(config.height, 1080);
  // The frame interval is 1 / fps as a fraction, here 1/60.
  EXPECT_EQ(config.minimumFrameInterval.value, 1);
  EXPECT_EQ(config.minimumFrameInterval.timescale, 60);
  EXPECT_TRUE(config.minimumFrameInterval.isValid());
  EXPECT_EQ(config.queueDepth, 6);
  EXPECT_TRUE(config.showsCursor);
  EXPECT_TRUE(config.capturesAudio);
  EXPECT_EQ(config.pixelFormat, 0x42475241u);
  EXPECT_EQ(config.colorSpaceName, "sRGB");

  // Without region capture the crop is ignored: the whole display at its own size.
  const CaptureTarget unsupported = choose(CropSupport::Unsupported);
  EXPECT_EQ(unsupported.captureSize, (CaptureSize{1662, 1080}));
  EXPECT_FALSE(unsupported.configuration.sourceRect);
  EXPECT_FALSE(unsupported.configuration.destinationRect);
}

TEST_F(TargetChoice, ExclusionsAndExceptedWindow) {
  const auto host1 = makeApplication("vellmore.desktop", "Vellmore", 10);
  const auto helper = makeApplication("vellmore.desktop.helper", "Helper", 11);
  const auto other = makeApplication("org.example.other", "Other", 12);
  const auto host2 = makeApplication("vellmore.desktop", "Vellmore", 13);
  shareable.applications = {host1, helper, other, host2};
  // Two windows share the number 30 and differ only in title, so the title shows which of them was
  // taken.
  shareable.windows = {makeWindow(30, {0, 0, 500, 400}, host1, "first"), makeWindow(31, {0, 0, 50, 50}, other),
                       makeWindow(30, {0, 0, 500, 400}, host1, "second")};

  options.includeWindowId = 30;
  CaptureTarget target = choose();
  // Membership in the set, not a prefix: the helper stays in.
  EXPECT_EQ(target.filter.excludedApplications, (std::vector<RunningApplication>{host1, host2}));
  ASSERT_EQ(target.filter.exceptingWindows.size(), 1u);
  EXPECT_EQ(target.filter.exceptingWindows[0].title, "first");

  // No window has this number, so nothing is excepted and the choice still succeeds.
  options.includeWindowId = 99;
  target = choose();
  EXPECT_TRUE(target.filter.exceptingWindows.empty());

  options.excludeOwningApp = false;
  target = choose();
  EXPECT_TRUE(target.filter.excludedApplications.empty());

  // The host application not running.
  options.excludeOwningApp = true;
  shareable.applications = {other};
  target = choose();
  EXPECT_TRUE(target.filter.excludedApplications.empty());
}

TEST_F(TargetChoice, WindowTargets) {
  struct Case {
    const char* name;
    Rect frame;
    uint32_t hostDisplay;
    CaptureSize size;
  };
  // 1001x501 rounds to 1002x502. On display 2 the sizes double first: 400x900 becomes 800x1800,
  // and the cap multiplies that by 1080 / 1800 = 0.6, giving 480x1080. A window on no display
  // takes the first display and its scale of 1.
  const std::vector<Case> cases = {
      {"odd sizes round up to even", {100, 100, 1001, 501}, 1, {1002, 502}},
      {"on the scale-2 display", {2000, 100, 400, 300}, 2, {800, 600}},
      {"taller than the cap", {2000, 0, 400, 900}, 2, {480, 1080}},
      {"equal halves: the first display", {1720, 0, 400, 300}, 1, {400, 300}},
      {"on no display: the first display", {9000, 9000, 300, 200}, 1, {300, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shareable.windows = {makeWindow(8, {0, 0, 50, 50}), makeWindow(7, c.frame, makeApplication("vellmore.desktop", "V", 3)),
                         makeWindow(7, {1, 1, 2, 2})};
    shareable.applications = {makeApplication("vellmore.desktop", "V", 3)};
    options.windowId = 7;
    // Requests display 2 each time, so the cases that end on display 1 show that the window's
    // position overrules the request.
    options.displayId = 2;
    options.crop = Rect{0, 0, 100, 100};  // plays no part in window capture
    // Window 8 exists and its application is excluded in display capture, yet both lists must stay
    // empty for a window filter.
    options.includeWindowId = 8;
    const CaptureTarget target = choose(CropSupport::Supported);
    EXPECT_EQ(options.displayId, c.hostDisplay);
    EXPECT_EQ(target.captureSize, c.size);
    EXPECT_EQ(target.capturedWindowFrame, c.frame);
    EXPECT_EQ(target.filter.kind, ContentFilter::Kind::Window);
    EXPECT_EQ(target.filter.window.windowId, 7u);
    EXPECT_EQ(target.filter.window.frame, c.frame) << "the first window with the id";
    EXPECT_TRUE(target.filter.excludedApplications.empty());
    EXPECT_TRUE(target.filter.exceptingWindows.empty());
    EXPECT_FALSE(target.configuration.sourceRect);
    EXPECT_FALSE(target.configuration.destinationRect);
  }
}

TEST_F(TargetChoice, MissingWindowOrDisplayEndsTheProcess) {
  struct Case {
    const char* name;
    bool withDisplays;
    std::string line;
  };
  // The second case lacks the window as well as the displays, so its no-display line also fixes
  // the order: displays are checked before the window.
  const std::vector<Case> cases = {
      {"window closed", true, R"({"type":"error","code":"no-window","message":"that window is no longer open"})"},
      {"no display", false, R"({"type":"error","code":"no-display","message":"no capturable display was found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedHost out;
    ShareableContent content;
    if (c.withDisplays) content.displays = shareable.displays;
    content.windows = {makeWindow(5, {0, 0, 100, 100})};
    // Works on a copy because a choice may write to the options it is given.
    Options windowOptions = options;
    windowOptions.windowId = 6;
    try {
      chooseCaptureTarget(windowOptions, content, windowServer, CropSupport::Supported, out.channel());
      ADD_FAILURE() << "returned";
    } catch (const ProcessEnded& ended) {
      EXPECT_EQ(ended.status, 1);
    }
    // Compares the whole output, so a second line or a change in key order fails too.
    EXPECT_EQ(out.lines(), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace vellmore
