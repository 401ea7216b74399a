// The X11 capture stream against a private Xvfb: what it captures, where, how large, how
// often, and how it ends.
#include "platform/x11/x11_capture_stream.h"

#include <gtest/gtest.h>

#include <atomic>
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

// One Xvfb with a client for painting, and a stream on it.
class CaptureTest : public ::testing::Test {
 protected:
  explicit CaptureTest(const std::string& screen = "640x480x24") : xvfb_(screen), client_(xvfb_.display()) {}

  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration) {
    stream_ = makeX11CaptureStream(xvfb_.display(), filter, configuration, delegate_);
    EXPECT_FALSE(stream_->addStreamOutput(output_, StreamOutputType::Screen));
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "source " << c.source.x << "," << c.source.y);
    CollectingOutput output;
    RecordingDelegate delegate;
    StreamConfiguration configuration = configurationOf(c.width, c.height);
    configuration.sourceRect = c.source;
    configuration.destinationRect = c.destination;
    auto stream = makeX11CaptureStream(xvfb_.display(), displayFilter(640, 480), configuration, delegate);
    ASSERT_FALSE(stream->addStreamOutput(output, StreamOutputType::Screen));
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
  EXPECT_EQ(again->localizedDescription, "the stream was already started");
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
  ASSERT_FALSE(stream->addStreamOutput(output, StreamOutputType::Screen));
  auto error = startAndWait(*stream);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription, "cannot open display \":65000\"");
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

}  // namespace
}  // namespace vellmore::testing
