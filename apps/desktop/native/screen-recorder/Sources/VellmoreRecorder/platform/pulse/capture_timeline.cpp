#include "platform/pulse/capture_timeline.h"

#include <algorithm>

namespace vellmore {

namespace {
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
}

CaptureTimeline::CaptureTimeline(int32_t sampleRate, int64_t startNs, int64_t driftThresholdNs)
    : sampleRate_(sampleRate), driftThresholdNs_(driftThresholdNs), anchorNs_(startNs) {}

int64_t CaptureTimeline::framesToNs(int64_t frames) const { return frames * kNanosecondsPerSecond / sampleRate_; }

int64_t CaptureTimeline::nsToFrames(int64_t ns) const { return ns * sampleRate_ / kNanosecondsPerSecond; }

int64_t CaptureTimeline::endNs() const { return anchorNs_ + framesToNs(framesSinceAnchor_); }

CaptureTimeline::Placement CaptureTimeline::place(int64_t measuredNs, int64_t frames) {
  Placement placement;
  if (!anchored_) {
    anchored_ = true;
    anchorNs_ = measuredNs;
    framesSinceAnchor_ = 0;
  } else {
    const int64_t deviation = measuredNs - endNs();
    if (deviation > driftThresholdNs_) {
      anchorNs_ = measuredNs;
      framesSinceAnchor_ = 0;
    } else if (deviation < -driftThresholdNs_) {
      placement.skipFrames = std::min(frames, nsToFrames(-deviation));
    }
  }
  placement.startNs = endNs();
  framesSinceAnchor_ += frames - placement.skipFrames;
  return placement;
}

CaptureTimeline::Span CaptureTimeline::fillSilenceUntil(int64_t untilNs) {
  // Silence before any chunk counts from the start; the first chunk may re-anchor.
  anchored_ = true;
  Span span{endNs(), 0};
  span.frames = std::max<int64_t>(0, nsToFrames(untilNs - span.startNs));
  framesSinceAnchor_ += span.frames;
  return span;
}

}  // namespace vellmore
