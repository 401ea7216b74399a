/*
 * Checks media times, which are a count over a timescale, and then sample buffers that carry such
 * times. Sums and comparisons must hold across different timescales, and invalid times must stay
 * recognisable.
 */
#include <gtest/gtest.h>

#include "platform/media_time.h"
#include "platform/sample_buffer.h"

namespace vellmore {
namespace {

TEST(MediaTime, ArithmeticAcrossTimescales) {
  const MediaTime a = MediaTime::fromSeconds(2.0, 600);
  // 2.0 s at 600 units per second is 1200.
  EXPECT_EQ(a.value, 1200);
  EXPECT_EQ(a.timescale, 600);
  const MediaTime ns = MediaTime::fromNanoseconds(500'000'000);
  EXPECT_DOUBLE_EQ((a + ns).seconds(), 2.5);
  EXPECT_DOUBLE_EQ((a - ns).seconds(), 1.5);
  EXPECT_LT(MediaTime::compare(ns, a), 0);
  EXPECT_GT(MediaTime::compare(a, ns), 0);
  EXPECT_EQ(MediaTime::make(1, 2), MediaTime::make(300, 600));
  // Host-clock values near a day of uptime at nanosecond scale do not overflow.
  const MediaTime big = MediaTime::fromNanoseconds(90'000'000'000'000);
  // 90'000 s is 25 hours. The tolerance is tight enough to show a loss of precision as well as an
  // overflow.
  EXPECT_NEAR((big - MediaTime::make(1, 30)).seconds(), 90'000.0 - 1.0 / 30, 1e-8);
}

TEST(MediaTime, InvalidAndZero) {
  EXPECT_FALSE(MediaTime::invalid().isValid());
  EXPECT_TRUE(MediaTime::zero().isZero());
  EXPECT_TRUE(MediaTime::make(0, 1'000'000'000).isZero());
  // One invalid operand makes the sum invalid, while in comparisons an invalid time sorts before
  // zero.
  EXPECT_FALSE((MediaTime::invalid() + MediaTime::zero()).isValid());
  EXPECT_LT(MediaTime::compare(MediaTime::invalid(), MediaTime::zero()), 0);
  // The division gives infinity, which no count of units can express.
  EXPECT_FALSE(MediaTime::fromSeconds(1.0 / 0.0, 600).isValid());
}

TEST(SampleBuffer, RetimedCopySharesPixels) {
  auto image = ImageBuffer::allocate(4, 2);
  auto sample = SampleBuffer::makeVideo(image, {MediaTime::make(1, 30), MediaTime::fromSeconds(5, 600), MediaTime::invalid()},
                                        FrameStatus::Complete);
  auto copy = sample->copyWithNewTiming({{MediaTime::make(1, 30), MediaTime::fromSeconds(1, 600), MediaTime::invalid()}});
  ASSERT_TRUE(copy);
  // Both samples must return the same pixels, while each keeps its own presentation time.
  EXPECT_EQ(copy->imageBuffer()->bgra(), sample->imageBuffer()->bgra());
  EXPECT_DOUBLE_EQ(copy->presentationTime().seconds(), 1.0);
  EXPECT_DOUBLE_EQ(sample->presentationTime().seconds(), 5.0);
  EXPECT_EQ(copy->videoFormat()->width, 4);
  // An empty timing list gives null and not an untimed copy.
  EXPECT_EQ(sample->copyWithNewTiming({}), nullptr);
}

}  // namespace
}  // namespace vellmore
