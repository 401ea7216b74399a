#include "platform/pulse/capture_timeline.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace vellmore {
namespace {

constexpr int32_t kRate = 48000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kStart = 5'000 * kMs;
constexpr int64_t kChunk = 480;  // 10 ms

constexpr int64_t kConfirm = 100 * kMs;

CaptureTimeline makeTimeline(int64_t thresholdNs = 8 * kMs) { return CaptureTimeline(kRate, kStart, thresholdNs, kConfirm); }

TEST(CaptureTimeline, JitterWithinThresholdKeepsStampsContiguous) {
  CaptureTimeline timeline = makeTimeline();
  const int64_t jitterMs[] = {0, 3, -2, 7, -7, 1, 5, -4};
  int64_t expectedStart = kStart + 1 * kMs;
  for (size_t i = 0; i < std::size(jitterMs); ++i) {
    const int64_t measured = kStart + 1 * kMs + static_cast<int64_t>(i) * 10 * kMs + jitterMs[i] * kMs;
    const auto placement = timeline.place(measured, kChunk, measured + 10 * kMs);
    EXPECT_EQ(placement.startNs, expectedStart) << i;
    EXPECT_EQ(placement.skipFrames, 0) << i;
    expectedStart += 10 * kMs;
  }
  EXPECT_EQ(timeline.endNs(), expectedStart);
}

TEST(CaptureTimeline, BacklogOfAHeldUpServerKeepsEveryFrameInPlace) {
  // Chunk i holds [kStart + 10i ms, +10 ms). The server is held up for 60 ms after chunk 4
  // and then hands over its backlog one chunk at a time, 1 ms apart; each read sees only
  // its own chunk queued, so it measures late by what is still to come (up to 50 ms).
  CaptureTimeline timeline = makeTimeline();
  for (int64_t i = 0; i < 20; ++i) {
    const int64_t truth = kStart + i * 10 * kMs;
    int64_t arrival = truth + 10 * kMs;
    if (i >= 5) arrival = std::max(arrival, kStart + 110 * kMs + (i - 5) * kMs);
    const auto placement = timeline.place(arrival - 10 * kMs, kChunk, arrival);
    EXPECT_EQ(placement.startNs, truth) << i;
    EXPECT_EQ(placement.skipFrames, 0) << i;
  }
}

TEST(CaptureTimeline, LatenessThatPersistsBecomesAGapOfTheLeastLateness) {
  // After chunk 0 the measurements run 20-25 ms late for good (frames were lost upstream).
  CaptureTimeline timeline = makeTimeline();
  timeline.place(kStart, kChunk, kStart + 10 * kMs);
  for (int64_t i = 1; i < 20; ++i) {
    const int64_t lateness = (i % 2 == 0 ? 20 : 25) * kMs;
    const int64_t measured = kStart + i * 10 * kMs + lateness;
    const int64_t arrival = measured + 10 * kMs;
    const auto placement = timeline.place(measured, kChunk, arrival);
    EXPECT_EQ(placement.skipFrames, 0) << i;
    // Chunks 1..10 arrive within the confirmation time and stay contiguous; chunk 11
    // (100 ms after the run began) takes the least lateness, 20 ms.
    const int64_t expected = kStart + i * 10 * kMs + (i >= 11 ? 20 * kMs : 0);
    EXPECT_EQ(placement.startNs, expected) << i;
  }
}

TEST(CaptureTimeline, EarlyMeasurementDropsTheOverlap) {
  struct Case {
    const char* name;
    int64_t secondOffsetMs;  // second chunk's measurement minus the contiguous expectation
    int64_t skipFrames;
  };
  const Case cases[] = {
      {"partly covered", -9, 9 * 48},
      {"entirely covered", -40, kChunk},
  };
  for (const auto& c : cases) {
    CaptureTimeline timeline = makeTimeline();
    timeline.place(kStart, kChunk, kStart + 10 * kMs);
    const int64_t measured = kStart + 10 * kMs + c.secondOffsetMs * kMs;
    const auto placement = timeline.place(measured, kChunk, measured + 10 * kMs);
    EXPECT_EQ(placement.startNs, kStart + 10 * kMs) << c.name;
    EXPECT_EQ(placement.skipFrames, c.skipFrames) << c.name;
    EXPECT_EQ(timeline.endNs(), kStart + 10 * kMs + (kChunk - c.skipFrames) * 1'000'000'000 / kRate) << c.name;
  }
}

TEST(CaptureTimeline, SilenceFillsFromStartAndUpToTheClock) {
  CaptureTimeline timeline = makeTimeline();
  const auto first = timeline.fillSilenceUntil(kStart + 50 * kMs);
  EXPECT_EQ(first.startNs, kStart);
  EXPECT_EQ(first.frames, 2400);
  const auto none = timeline.fillSilenceUntil(kStart + 50 * kMs);
  EXPECT_EQ(none.frames, 0);
  EXPECT_EQ(none.startNs, kStart + 50 * kMs);
  // Data resuming right after the silence continues it.
  EXPECT_EQ(timeline.place(kStart + 53 * kMs, kChunk, kStart + 63 * kMs).startNs, kStart + 50 * kMs);
}

TEST(CaptureTimeline, SourceResumingAfterSilenceIsPlacedWhereItWasMeasuredAtOnce) {
  CaptureTimeline timeline = makeTimeline();
  timeline.place(kStart, kChunk, kStart + 10 * kMs);
  EXPECT_EQ(timeline.fillSilenceUntil(kStart + 100 * kMs).frames, 90 * 48);
  const auto resumed = timeline.place(kStart + 250 * kMs, kChunk, kStart + 260 * kMs);
  EXPECT_EQ(resumed.startNs, kStart + 250 * kMs);
  EXPECT_EQ(resumed.skipFrames, 0);
}

TEST(CaptureTimeline, OddChunkSizesAccumulateNoRounding) {
  // Ten hours of 331-frame chunks (6.9 ms) measured at their exact times: every stamp is
  // the exact time truncated to a nanosecond, never drifting into a re-anchor or a skip.
  CaptureTimeline timeline(kRate, 0, 1 * kMs, kConfirm);
  constexpr int64_t kFrames = 331;
  for (int64_t i = 0; i < 5'220'000; ++i) {
    const int64_t exact = i * kFrames * 1'000'000'000 / kRate;
    const auto placement = timeline.place(exact, kFrames, exact + 7 * kMs);
    ASSERT_EQ(placement.startNs, exact) << i;
    ASSERT_EQ(placement.skipFrames, 0) << i;
  }
}

}  // namespace
}  // namespace vellmore
