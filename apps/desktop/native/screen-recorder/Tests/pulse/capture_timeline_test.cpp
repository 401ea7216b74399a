#include "platform/pulse/capture_timeline.h"

#include <gtest/gtest.h>

namespace vellmore {
namespace {

constexpr int32_t kRate = 48000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kStart = 5'000 * kMs;
constexpr int64_t kChunk = 480;  // 10 ms

TEST(CaptureTimeline, JitterWithinThresholdKeepsStampsContiguous) {
  CaptureTimeline timeline(kRate, kStart, 8 * kMs);
  const int64_t jitterMs[] = {0, 3, -2, 7, -7, 1, 5, -4};
  int64_t expectedStart = kStart + 1 * kMs;
  for (size_t i = 0; i < std::size(jitterMs); ++i) {
    const int64_t measured = kStart + 1 * kMs + static_cast<int64_t>(i) * 10 * kMs + jitterMs[i] * kMs;
    const auto placement = timeline.place(measured, kChunk);
    EXPECT_EQ(placement.startNs, expectedStart) << i;
    EXPECT_EQ(placement.skipFrames, 0) << i;
    expectedStart += 10 * kMs;
  }
  EXPECT_EQ(timeline.endNs(), expectedStart);
}

TEST(CaptureTimeline, DriftBeyondThresholdIsFollowed) {
  struct Case {
    const char* name;
    int64_t secondOffsetMs;  // second chunk's measurement minus the contiguous expectation
    int64_t startNs;
    int64_t skipFrames;
  };
  const Case cases[] = {
      {"late: new anchor, a gap", 20, kStart + 30 * kMs, 0},
      {"early: overlap dropped, stays contiguous", -9, kStart + 10 * kMs, 9 * 48},
      {"entirely covered", -40, kStart + 10 * kMs, kChunk},
  };
  for (const auto& c : cases) {
    CaptureTimeline timeline(kRate, kStart, 8 * kMs);
    timeline.place(kStart, kChunk);
    const auto placement = timeline.place(kStart + 10 * kMs + c.secondOffsetMs * kMs, kChunk);
    EXPECT_EQ(placement.startNs, c.startNs) << c.name;
    EXPECT_EQ(placement.skipFrames, c.skipFrames) << c.name;
    EXPECT_EQ(timeline.endNs(), c.startNs + (kChunk - c.skipFrames) * 1'000'000'000 / kRate) << c.name;
  }
}

TEST(CaptureTimeline, SilenceFillsFromStartAndUpToTheClock) {
  CaptureTimeline timeline(kRate, kStart, 8 * kMs);
  const auto first = timeline.fillSilenceUntil(kStart + 50 * kMs);
  EXPECT_EQ(first.startNs, kStart);
  EXPECT_EQ(first.frames, 2400);
  const auto none = timeline.fillSilenceUntil(kStart + 50 * kMs);
  EXPECT_EQ(none.frames, 0);
  EXPECT_EQ(none.startNs, kStart + 50 * kMs);

  // Data resuming right after the silence continues it; data much later re-anchors.
  EXPECT_EQ(timeline.place(kStart + 53 * kMs, kChunk).startNs, kStart + 50 * kMs);
  EXPECT_EQ(timeline.place(kStart + 200 * kMs, kChunk).startNs, kStart + 200 * kMs);
}

TEST(CaptureTimeline, OddChunkSizesAccumulateNoRounding) {
  // Ten hours of 331-frame chunks (6.9 ms) measured at their exact times: every stamp is
  // the exact time truncated to a nanosecond, never drifting into a re-anchor or a skip.
  CaptureTimeline timeline(kRate, 0, 1 * kMs);
  constexpr int64_t kFrames = 331;
  for (int64_t i = 0; i < 5'220'000; ++i) {
    const int64_t exact = i * kFrames * 1'000'000'000 / kRate;
    const auto placement = timeline.place(exact, kFrames);
    ASSERT_EQ(placement.startNs, exact) << i;
    ASSERT_EQ(placement.skipFrames, 0) << i;
  }
}

}  // namespace
}  // namespace vellmore
