// The X11 capture stream against a private Xvfb: what it captures, where, how large, how
// often, and how it ends.
#include "platform/x11/x11_capture_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "support/subprocess.h"
#include "support/xvfb.h"
#include "x11_capture/capture_fixture.h"

namespace vellmore::testing {
namespace {

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kRed{220, 20, 30};
constexpr Rgb kGreen{20, 200, 40};
constexpr Rgb kBlue{30, 40, 210};
constexpr Rgb kYellow{230, 220, 10};
constexpr Rgb kGrey{128, 128, 128};

// Turns a window red and green by turns every 5 ms, from a client of its own, until
// stopped (at the latest when destroyed).
class BlinkingWindow {
 public:
  BlinkingWindow(const std::string& display, xcb_window_t window)
      : thread_([this, display, window] {
          TestClient painter(display);
          for (int i = 0; running_; ++i) {
            painter.setColor(window, i % 2 ? kRed : kGreen);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~BlinkingWindow() { stop(); }
  BlinkingWindow(const BlinkingWindow&) = delete;
  BlinkingWindow& operator=(const BlinkingWindow&) = delete;

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// One Xvfb with a client for painting, and a stream on it.
class CaptureTest : public ::testing::Test {
 protected:
  explicit CaptureTest(const std::string& screen = "640x480x24") : xvfb_(screen), client_(xvfb_.display()) {}

  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration) {
    stream_ = makeX11CaptureStream(xvfb_.display(), filter, configuration, delegate_);
    EXPECT_FALSE(stream_->addOutput(output_, StreamOutputType::Screen));
    return stream_;
  }
  void TearDown() override {
    if (stream_) {
      EXPECT_TRUE(stopAndWait(*stream_));
    }
  }

  Xvfb xvfb_;
  TestClient client_;
  CollectingOutput output_;
  // Outlives the stream: a stream waiting for its sound server delivers silence until TearDown stops it.
  CollectingOutput audioOutput_;
  RecordingDelegate delegate_;
  std::shared_ptr<CaptureStream> stream_;
};

TEST_F(CaptureTest, DisplayFramesShowThePaintedWindowWithHostTiming) {
  client_.createWindow(TestClient::solid(100, 50, 200, 100, kRed));
  auto stream = makeStream(displayFilter(640, 480), configurationOf(640, 480, 30));
  const int64_t before = hostTimeNanoseconds();
  ASSERT_FALSE(startAndWait(*stream));
  auto frame = output_.waitForFrame([](const FrameCopy& f) { return near(f.at(150, 80), kRed); });
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 640);
  EXPECT_EQ(frame->height, 480);
  // Inside, just outside and on the edges of the window.
  EXPECT_TRUE(near(frame->at(100, 50), kRed));
  EXPECT_TRUE(near(frame->at(299, 149), kRed));
  EXPECT_TRUE(near(frame->at(99, 50), kBlack)) << toString(frame->at(99, 50));
  EXPECT_TRUE(near(frame->at(300, 149), kBlack));
  EXPECT_TRUE(near(frame->at(100, 150), kBlack));
  // Opaque BGRA.
  EXPECT_EQ(frame->bgra[3], 0xFF);
  // Presentation on the host clock at the grab, duration the frame interval, no decode time.
  EXPECT_GE(frame->presentation.nanoseconds(), before);
  EXPECT_LE(frame->presentation.nanoseconds(), hostTimeNanoseconds());
  EXPECT_EQ(MediaTime::compare(frame->duration, MediaTime::make(1, 30)), 0);
  EXPECT_FALSE(frame->decode.isValid());
}

TEST_F(CaptureTest, SourceRectCropsAndDestinationRectPlaces) {
  client_.createWindow(TestClient::solid(100, 50, 200, 100, kRed));
  struct Case {
    Rect source;
    int64_t width, height;
    std::optional<Rect> destination;
    // (x, y, colour) to find in the frame
    std::vector<std::tuple<int32_t, int32_t, Rgb>> expected;
  };
  const std::vector<Case> cases = {
      // Exactly the window.
      {{100, 50, 200, 100}, 200, 100, Rect{0, 0, 200, 100}, {{0, 0, kRed}, {199, 99, kRed}}},
      // Offset by (50, 25): the window starts at (50, 25) in the frame.
      {{50, 25, 200, 100}, 200, 100, Rect{0, 0, 200, 100}, {{49, 24, kBlack}, {50, 25, kRed}, {199, 99, kRed}}},
      // Cropped and scaled 2x into the right half of the frame; the left half stays black.
      {{100, 50, 100, 50}, 400, 100, Rect{200, 0, 200, 100}, {{10, 50, kBlack}, {190, 50, kBlack}, {210, 10, kRed}, {390, 90, kRed}}},
      // Past the screen's right edge: the part on the screen keeps its scale (not stretched
      // over the frame), and what lies beyond the edge is black.
      {{200, 100, 600, 100}, 600, 100, Rect{0, 0, 600, 100}, {{50, 25, kRed}, {97, 47, kRed}, {120, 25, kBlack}, {590, 90, kBlack}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "source " << c.source.x << "," << c.source.y);
    CollectingOutput output;
    RecordingDelegate delegate;
    StreamConfiguration configuration = configurationOf(c.width, c.height);
    configuration.sourceRect = c.source;
    configuration.destinationRect = c.destination;
    auto stream = makeX11CaptureStream(xvfb_.display(), displayFilter(640, 480), configuration, delegate);
    ASSERT_FALSE(stream->addOutput(output, StreamOutputType::Screen));
    ASSERT_FALSE(startAndWait(*stream));
    auto frame = output.waitForAnyFrame();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width, c.width);
    ASSERT_EQ(frame->height, c.height);
    for (const auto& [x, y, colour] : c.expected)
      EXPECT_TRUE(near(frame->at(x, y), colour)) << x << "," << y << " is " << toString(frame->at(x, y));
    EXPECT_TRUE(stopAndWait(*stream));
  }
}

TEST_F(CaptureTest, StopIsIdempotentAndEndsDelivery) {
  auto stream = makeStream(displayFilter(640, 480), configurationOf(640, 480, 60));
  ASSERT_FALSE(startAndWait(*stream));
  ASSERT_TRUE(output_.waitForAnyFrame());
  EXPECT_TRUE(stopAndWait(*stream));
  output_.markStopped();
  EXPECT_TRUE(stopAndWait(*stream));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // several frame intervals
  EXPECT_EQ(output_.callsAfterStop(), 0);
  EXPECT_EQ(delegate_.stopCount(), 0u);
  // A second start is refused.
  auto again = startAndWait(*stream);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, "the stream was already started");
}

TEST(CaptureStreamLifecycle, StopWithoutStartCompletes) {
  RecordingDelegate delegate;
  auto stream = makeX11CaptureStream(":0", displayFilter(64, 64), configurationOf(64, 64), delegate);
  EXPECT_TRUE(stopAndWait(*stream));
  EXPECT_TRUE(stopAndWait(*stream));
}

TEST(CaptureStreamLifecycle, StartOnAMissingDisplayFailsWithItsName) {
  RecordingDelegate delegate;
  CollectingOutput output;
  // A display number no test uses: nothing listens on it.
  auto stream = makeX11CaptureStream(":65000", displayFilter(64, 64), configurationOf(64, 64), delegate);
  ASSERT_FALSE(stream->addOutput(output, StreamOutputType::Screen));
  auto error = startAndWait(*stream);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "cannot open display \":65000\"");
  EXPECT_TRUE(stopAndWait(*stream));
  EXPECT_EQ(delegate.stopCount(), 0u);
}

class LargeScreenCaptureTest : public CaptureTest {
 protected:
  LargeScreenCaptureTest() : CaptureTest("1920x1080x24") {}
};

TEST_F(LargeScreenCaptureTest, ScalesTheDisplayToTheConfiguredSize) {
  client_.createWindow(TestClient::solid(960, 540, 960, 540, kBlue));
  client_.createWindow(TestClient::solid(0, 0, 4, 1080, kYellow));
  auto stream = makeStream(displayFilter(1920, 1080), configurationOf(960, 540));
  ASSERT_FALSE(startAndWait(*stream));
  auto frame = output_.waitForFrame([](const FrameCopy& f) { return near(f.at(700, 400), kBlue); });
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 960);
  EXPECT_EQ(frame->height, 540);
  EXPECT_TRUE(near(frame->at(485, 275), kBlue));
  EXPECT_TRUE(near(frame->at(475, 265), kBlack));
  EXPECT_TRUE(near(frame->at(959, 539), kBlue));
  // The 4-pixel strip is 2 pixels wide after scaling.
  EXPECT_TRUE(near(frame->at(0, 100), kYellow, 40));
  EXPECT_TRUE(near(frame->at(4, 100), kBlack));
}

class TwoMonitorCaptureTest : public CaptureTest {
 protected:
  TwoMonitorCaptureTest() : CaptureTest("1280x480x24") {}
};

TEST_F(TwoMonitorCaptureTest, ADisplayFrameOffsetsTheGrabAndTheCrop) {
  // The right display starts at x = 640 in root coordinates.
  client_.createWindow(TestClient::solid(700, 100, 50, 50, kGreen));
  StreamConfiguration configuration = configurationOf(100, 100);
  configuration.sourceRect = Rect{50, 50, 100, 100};  // display points
  configuration.destinationRect = Rect{0, 0, 100, 100};
  auto stream = makeStream(displayFilter(640, 480, 640, 0), configuration);
  ASSERT_FALSE(startAndWait(*stream));
  auto frame = output_.waitForFrame([](const FrameCopy& f) { return near(f.at(30, 70), kGreen); });
  ASSERT_TRUE(frame);
  EXPECT_TRUE(near(frame->at(9, 49), kBlack));
  EXPECT_TRUE(near(frame->at(10, 50), kGreen));
  EXPECT_TRUE(near(frame->at(59, 99), kGreen));
  EXPECT_TRUE(near(frame->at(60, 60), kBlack));
}


ContentFilter windowFilter(xcb_window_t window, double width, double height) {
  CaptureWindow w;
  w.windowId = window;
  w.frame = Rect{0, 0, width, height};
  w.isOnScreen = true;
  return ContentFilter::desktopIndependentWindow(w);
}

// Xvfb's RandR changes the screen's size (up to the size it started with).
TEST_F(CaptureTest, AScreenThatChangesSizeIsLetterboxedIntoTheFirstSize) {
  client_.createWindow(TestClient::solid(0, 0, 320, 480, kRed));
  auto stream = makeStream(displayFilter(640, 480), configurationOf(640, 480));
  ASSERT_FALSE(startAndWait(*stream));
  ASSERT_TRUE(output_.waitForFrame([](const FrameCopy& f) { return near(f.at(100, 100), kRed); }));
  const std::map<std::string, std::string> env{{"DISPLAY", xvfb_.display()}};
  // The screen's right half goes: the left half, 320 x 480, is centred in the 640 x 480 frame.
  runCommand({"xrandr", "--fb", "320x480"}, env);
  auto narrow = output_.waitForFrame([](const FrameCopy& f) { return near(f.at(320, 240), kRed); });
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->width, 640);
  EXPECT_EQ(narrow->height, 480);
  EXPECT_TRUE(near(narrow->at(150, 240), kBlack)) << toString(narrow->at(150, 240));
  EXPECT_TRUE(near(narrow->at(170, 240), kRed));
  EXPECT_TRUE(near(narrow->at(470, 240), kRed));
  EXPECT_TRUE(near(narrow->at(490, 240), kBlack));
  // Back to its first size: the screen fills the frame again.
  runCommand({"xrandr", "--fb", "640x480"}, env);
  auto whole = output_.waitForFrame([](const FrameCopy& f) { return near(f.at(100, 240), kRed) && near(f.at(400, 240), kBlack); });
  ASSERT_TRUE(whole);
  EXPECT_TRUE(near(whole->at(319, 240), kRed));
  EXPECT_TRUE(near(whole->at(321, 240), kBlack));
  EXPECT_EQ(delegate_.stopCount(), 0u);
}

TEST_F(CaptureTest, AWindowCoveredByAnotherIsCapturedInFullAndFollowsItsSize) {
  const xcb_window_t captured = client_.createWindow(TestClient::solid(50, 50, 300, 200, kGreen));
  auto stream = makeStream(windowFilter(captured, 300, 200), configurationOf(300, 200));
  ASSERT_FALSE(startAndWait(*stream));
  ASSERT_TRUE(output_.waitForFrame([](const FrameCopy& f) { return near(f.at(150, 100), kGreen); }));
  // Cover all of it, then look at every corner and the middle.
  client_.createWindow(TestClient::solid(0, 0, 640, 480, kRed));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few frames after covering
  auto frame = output_.waitForFrame([](const FrameCopy& f) { return near(f.at(150, 100), kGreen); });
  ASSERT_TRUE(frame);
  for (auto [x, y] : {std::pair{0, 0}, {299, 0}, {0, 199}, {299, 199}, {150, 100}})
    EXPECT_TRUE(near(frame->at(x, y), kGreen)) << x << "," << y << " is " << toString(frame->at(x, y));
  // Half as wide: it keeps its aspect ratio in the frame, centred, with black at the sides.
  client_.resize(captured, 150, 200);
  frame = output_.waitForFrame([](const FrameCopy& f) { return near(f.at(10, 100), kBlack); });
  ASSERT_TRUE(frame);
  EXPECT_TRUE(near(frame->at(150, 100), kGreen));
  EXPECT_TRUE(near(frame->at(80, 10), kGreen));
  EXPECT_TRUE(near(frame->at(289, 100), kBlack));
  EXPECT_EQ(frame->width, 300);
}

TEST_F(CaptureTest, ClosingTheCapturedWindowStopsTheStreamWithAnError) {
  const xcb_window_t captured = client_.createWindow(TestClient::solid(10, 10, 100, 80, kBlue));
  auto stream = makeStream(windowFilter(captured, 100, 80), configurationOf(100, 80));
  ASSERT_FALSE(startAndWait(*stream));
  ASSERT_TRUE(output_.waitForFrame([](const FrameCopy& f) { return near(f.at(50, 40), kBlue); }));
  client_.destroy(captured);
  auto error = delegate_.waitForStop();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "the captured window was closed");
  EXPECT_TRUE(stopAndWait(*stream));
  EXPECT_EQ(delegate_.stopCount(), 1u);
}

TEST_F(CaptureTest, AMissingWindowFailsTheStart) {
  auto stream = makeStream(windowFilter(0x7ffffff0, 100, 100), configurationOf(100, 100));
  auto error = startAndWait(*stream);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "the window to capture does not exist");
}

TEST_F(CaptureTest, ExcludedApplicationWindowsShowWhatLiesBeneathButExceptedOnesStay) {
  const std::string host = "vellmore.desktop";
  client_.createWindow(TestClient::solid(0, 0, 640, 240, kBlue).withClass("other.app"));
  // The host's windows: a plain one, one inside a frame window without WM_CLASS (as a
  // window manager makes them), and the excepted one.
  client_.createWindow(TestClient::solid(20, 20, 100, 100, kRed).withClass(host));
  const xcb_window_t frame = client_.createWindow(TestClient::solid(200, 20, 100, 100, kGrey));
  client_.createWindow(TestClient::solid(0, 0, 100, 100, kRed).withClass(host).inside(frame));
  const xcb_window_t excepted = client_.createWindow(TestClient::solid(400, 20, 100, 100, kYellow).withClass(host));

  CaptureWindow exceptedWindow;
  exceptedWindow.windowId = excepted;
  auto filter = ContentFilter::displayExcluding(displayFilter(640, 480).display,
                                                {RunningApplication{host, "Vellmore", 0}}, {exceptedWindow});
  auto stream = makeStream(filter, configurationOf(640, 480));
  ASSERT_FALSE(startAndWait(*stream));
  auto shot = output_.waitForFrame([](const FrameCopy& f) { return near(f.at(450, 70), kYellow); });
  ASSERT_TRUE(shot);
  EXPECT_TRUE(near(shot->at(70, 70), kBlue)) << toString(shot->at(70, 70));
  EXPECT_TRUE(near(shot->at(250, 70), kBlue)) << toString(shot->at(250, 70));
  EXPECT_TRUE(near(shot->at(450, 70), kYellow));
  EXPECT_TRUE(near(shot->at(320, 400), kBlack));
  // The screen itself still shows every window (automatic redirection).
  CollectingOutput plain;
  RecordingDelegate plainDelegate;
  auto plainStream = makeX11CaptureStream(xvfb_.display(), displayFilter(640, 480), configurationOf(640, 480), plainDelegate);
  ASSERT_FALSE(plainStream->addOutput(plain, StreamOutputType::Screen));
  ASSERT_FALSE(startAndWait(*plainStream));
  auto screen = plain.waitForFrame([](const FrameCopy& f) { return near(f.at(70, 70), kRed); });
  ASSERT_TRUE(screen);
  EXPECT_TRUE(near(screen->at(250, 70), kRed));
  EXPECT_TRUE(stopAndWait(*plainStream));
  // Changes under the exclusion keep arriving.
  client_.setColor(excepted, kGreen);
  EXPECT_TRUE(output_.waitForFrame([](const FrameCopy& f) { return near(f.at(450, 70), kGreen); }));
}

TEST_F(CaptureTest, ThePointerIsDrawnOnlyWhenAskedFor) {
  client_.createWindow(TestClient::solid(0, 0, 640, 480, kGrey));
  ASSERT_EQ(runCommand({"xdotool", "mousemove", "300", "200"}, {{"DISPLAY", xvfb_.display()}}).status, 0);
  // Pixels differing from the grey background around the pointer's hotspot.
  auto differing = [](const FrameCopy& f, int32_t cx, int32_t cy) {
    int count = 0;
    for (int32_t y = std::max(0, cy - 20); y < std::min(f.height, cy + 20); ++y)
      for (int32_t x = std::max(0, cx - 20); x < std::min(f.width, cx + 20); ++x)
        if (!near(f.at(x, y), kGrey, 2)) ++count;
    return count;
  };
  for (bool showsCursor : {false, true}) {
    SCOPED_TRACE(showsCursor ? "with the pointer" : "without the pointer");
    CollectingOutput output;
    RecordingDelegate delegate;
    StreamConfiguration configuration = configurationOf(320, 240);  // half size: the pointer scales too
    configuration.showsCursor = showsCursor;
    auto stream = makeX11CaptureStream(xvfb_.display(), displayFilter(640, 480), configuration, delegate);
    ASSERT_FALSE(stream->addOutput(output, StreamOutputType::Screen));
    ASSERT_FALSE(startAndWait(*stream));
    auto frame = output.waitForFrame([](const FrameCopy& f) { return near(f.at(10, 10), kGrey); });
    ASSERT_TRUE(frame);
    if (showsCursor) {
      EXPECT_GT(differing(*frame, 150, 100), 10);
      EXPECT_EQ(differing(*frame, 50, 50), 0);
      // Moving the pointer moves the drawing, also on an unchanged screen.
      ASSERT_EQ(runCommand({"xdotool", "mousemove", "100", "400"}, {{"DISPLAY", xvfb_.display()}}).status, 0);
      frame = output.waitForFrame([&](const FrameCopy& f) { return differing(f, 50, 200) > 10; });
      ASSERT_TRUE(frame);
      EXPECT_EQ(differing(*frame, 150, 100), 0);
      ASSERT_EQ(runCommand({"xdotool", "mousemove", "300", "200"}, {{"DISPLAY", xvfb_.display()}}).status, 0);
    } else {
      EXPECT_EQ(differing(*frame, 150, 100), 0);
    }
    EXPECT_TRUE(stopAndWait(*stream));
  }
}

TEST_F(CaptureTest, KillingTheServerStopsTheStreamWithAnError) {
  auto stream = makeStream(displayFilter(640, 480), configurationOf(640, 480));
  ASSERT_FALSE(startAndWait(*stream));
  ASSERT_TRUE(output_.waitForAnyFrame());
  xvfb_.kill();
  auto error = delegate_.waitForStop();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "the connection to the X server was lost");
  EXPECT_TRUE(stopAndWait(*stream));
  EXPECT_EQ(delegate_.stopCount(), 1u);
}

TEST_F(CaptureTest, FramesComeAtTheConfiguredRateAndAStaticScreenStillGetsCompleteFrames) {
  const xcb_window_t changing = client_.createWindow(TestClient::solid(0, 0, 64, 64, kRed));
  auto stream = makeStream(displayFilter(640, 480), configurationOf(640, 480, 30));
  ASSERT_FALSE(startAndWait(*stream));
  ASSERT_TRUE(output_.waitForAnyFrame());
  // A screen that changes all the time: about 60 complete frames in 2 s.
  BlinkingWindow painter(xvfb_.display(), changing);
  const int64_t changingStart = output_.completeFrames();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t changingFrames = output_.completeFrames() - changingStart;
  painter.stop();
  EXPECT_GE(changingFrames, 30);
  EXPECT_LE(changingFrames, 70);
  // A static screen: only the refresh, one complete frame per 100 ms (about 20 in 2 s),
  // and no samples without pixels in between.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t samplesStart = output_.samples(), completeStart = output_.completeFrames();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t staticSamples = output_.samples() - samplesStart;
  const int64_t staticComplete = output_.completeFrames() - completeStart;
  EXPECT_GE(staticComplete, 10);
  EXPECT_LE(staticComplete, 30);
  EXPECT_EQ(staticSamples, staticComplete);
}

// On a still screen the grab loop waits for an event telling of a change; the change is
// then grabbed at the next tick of the frame schedule, not at the next refresh.
TEST_F(CaptureTest, AChangeAfterAStillStretchIsGrabbedAtTheNextTickAndTheRateComesBack) {
  const xcb_window_t window = client_.createWindow(TestClient::solid(0, 0, 64, 64, kRed));
  auto stream = makeStream(displayFilter(640, 480), configurationOf(640, 480, 30));
  ASSERT_FALSE(startAndWait(*stream));
  ASSERT_TRUE(output_.waitForFrame([](const FrameCopy& f) { return near(f.at(10, 10), kRed); }));
  // A busy machine can delay this thread or the grab past the next refresh in any one round,
  // so the rounds are judged together: a loop that only woke for refreshes would never show
  // a change sooner than the refresh, 100 ms on.
  double soonest = 1.0;
  for (const Rgb color : {kGreen, kBlue, kRed, kGreen, kBlue, kRed}) {
    SCOPED_TRACE(toString(color));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // still
    const int64_t seen = output_.completeFrames();
    // Right after a refresh, so the next refresh is three ticks (100 ms) away.
    const auto refresh = output_.waitForFrame([&](const FrameCopy& f) { return f.index >= seen && f.repeat; });
    ASSERT_TRUE(refresh);
    client_.setColor(window, color);
    const auto changed = output_.waitForFrame([&](const FrameCopy& f) { return near(f.at(10, 10), color); });
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->repeat);
    soonest = std::min(soonest, (changed->presentation - refresh->presentation).seconds());
  }
  EXPECT_LT(soonest, 0.09);
  // A screen that changes all the time again gets frames at the full rate.
  BlinkingWindow painter(xvfb_.display(), window);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int64_t changingStart = output_.completeFrames();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t changingFrames = output_.completeFrames() - changingStart;
  painter.stop();
  EXPECT_GE(changingFrames, 15);
  EXPECT_TRUE(stopAndWait(*stream));

  // The same for a drawn pointer moved over a still screen.
  CollectingOutput pointerOutput;
  RecordingDelegate pointerDelegate;
  StreamConfiguration configuration = configurationOf(640, 480, 30);
  configuration.showsCursor = true;
  client_.createWindow(TestClient::solid(0, 0, 640, 480, kGrey));
  client_.warpPointer(300, 200);
  auto pointerStream = makeX11CaptureStream(xvfb_.display(), displayFilter(640, 480), configuration, pointerDelegate);
  ASSERT_FALSE(pointerStream->addOutput(pointerOutput, StreamOutputType::Screen));
  ASSERT_FALSE(startAndWait(*pointerStream));
  auto drawnAt = [](const FrameCopy& f, int32_t cx, int32_t cy) {
    int count = 0;
    for (int32_t y = std::max(0, cy - 20); y < std::min(f.height, cy + 20); ++y)
      for (int32_t x = std::max(0, cx - 20); x < std::min(f.width, cx + 20); ++x)
        if (!near(f.at(x, y), kGrey, 2)) ++count;
    return count > 10;
  };
  ASSERT_TRUE(pointerOutput.waitForFrame([&](const FrameCopy& f) { return drawnAt(f, 300, 200); }));
  double soonestMove = 1.0;  // judged over the rounds, as above
  for (const int16_t x : {int16_t{400}, int16_t{500}, int16_t{300}, int16_t{450}}) {
    SCOPED_TRACE(x);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // still
    const int64_t seen = pointerOutput.completeFrames();
    const auto refresh = pointerOutput.waitForFrame([&](const FrameCopy& f) { return f.index >= seen && f.repeat; });
    ASSERT_TRUE(refresh);
    client_.warpPointer(x, 100);
    const auto moved = pointerOutput.waitForFrame([&](const FrameCopy& f) { return drawnAt(f, x, 100); });
    ASSERT_TRUE(moved);
    soonestMove = std::min(soonestMove, (moved->presentation - refresh->presentation).seconds());
  }
  EXPECT_LT(soonestMove, 0.09);
  EXPECT_TRUE(stopAndWait(*pointerStream));
}

TEST_F(CaptureTest, FramesAreDroppedWhileEverySlotIsHeldAndFlowAgainAfterwards) {
  const xcb_window_t changing = client_.createWindow(TestClient::solid(0, 0, 64, 64, kRed));
  auto stream = makeStream(displayFilter(640, 480), configurationOf(640, 480, 60));
  output_.holdSamples(true);
  ASSERT_FALSE(startAndWait(*stream));
  BlinkingWindow painter(xvfb_.display(), changing);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Six slots; the periodic refresh may repeat a held picture, which takes no slot.
  const int64_t whileHeld = output_.completeFrames();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(output_.completeFrames() - whileHeld, 4);
  output_.holdSamples(false);
  // Flowing again: new grabs (not the refresh's repeats of a held picture, which need no
  // slot), waited for rather than counted in a window a busy machine may not fill.
  const int64_t released = output_.completeFrames();
  std::set<int64_t> newGrabs;
  EXPECT_TRUE(output_.waitForFrame([&](const FrameCopy& f) {
    if (f.index >= released && !f.repeat) newGrabs.insert(f.index);
    return newGrabs.size() >= 10;
  })) << newGrabs.size() << " new grabs after the release";
  painter.stop();
}

TEST_F(CaptureTest, StatisticsCountWhatWasDeliveredAndTheGrabsWithoutASlot) {
  const xcb_window_t changing = client_.createWindow(TestClient::solid(0, 0, 64, 64, kRed));
  auto stream = makeStream(displayFilter(640, 480), configurationOf(640, 480, 60));
  output_.holdSamples(true);  // every slot stays in use downstream
  ASSERT_FALSE(startAndWait(*stream));
  for (int i = 0; i < 40; ++i) {
    client_.setColor(changing, i % 2 ? kRed : kGreen);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  output_.holdSamples(false);
  ASSERT_TRUE(stopAndWait(*stream));
  const StreamStatistics statistics = stream->statistics();
  EXPECT_EQ(statistics.framesDelivered, static_cast<uint64_t>(output_.samples()));
  EXPECT_GT(statistics.framesDroppedNoSlot, 0u);
  EXPECT_EQ(statistics.audioDelivered, 0u);
}

TEST_F(CaptureTest, WithoutASoundServerTheVideoGoesOnSilently) {
  // No sound server at this address: the audio capture cannot start.
  ASSERT_EQ(setenv("PULSE_SERVER", "unix:/nonexistent/vellmore-test-pulse", 1), 0);
  StreamConfiguration configuration = configurationOf(640, 480);
  configuration.capturesAudio = true;
  auto stream = makeStream(displayFilter(640, 480), configuration);
  ASSERT_FALSE(stream->addOutput(audioOutput_, StreamOutputType::Audio));
  ASSERT_FALSE(startAndWait(*stream));
  ASSERT_TRUE(output_.waitForAnyFrame());
  const int64_t before = output_.samples();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(output_.samples(), before);
  EXPECT_EQ(delegate_.stopCount(), 0u);
}

}  // namespace
}  // namespace vellmore::testing
