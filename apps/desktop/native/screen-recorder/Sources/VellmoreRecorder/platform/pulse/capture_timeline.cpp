/*
 * Turns frame counts into clock times from an anchor plus the frames placed since. Placing a chunk
 * and filling silence both stamp at endNs and then advance the count, so each stamp continues the
 * last unless the anchor moves. Late runs and silence are remembered between calls, so chunks must
 * be given in order.
 */
#include "platform/pulse/capture_timeline.h"

#include <algorithm>

namespace vellmore {

namespace {
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
}

CaptureTimeline::CaptureTimeline(int32_t sampleRate, int64_t startNs, int64_t driftThresholdNs, int64_t lateConfirmNs)
    : sampleRate_(sampleRate), driftThresholdNs_(driftThresholdNs), lateConfirmNs_(lateConfirmNs), anchorNs_(startNs) {}

int64_t CaptureTimeline::framesToNs(int64_t frames) const { return frames * kNanosecondsPerSecond / sampleRate_; }

int64_t CaptureTimeline::nsToFrames(int64_t ns) const { return ns * sampleRate_ / kNanosecondsPerSecond; }

// Converted from the total each time, so rounding does not add up over chunks.
int64_t CaptureTimeline::endNs() const { return anchorNs_ + framesToNs(framesSinceAnchor_); }

void CaptureTimeline::reanchor(int64_t anchorNs) {
  anchorNs_ = anchorNs;
  framesSinceAnchor_ = 0;
  inLateRun_ = false;
}

CaptureTimeline::Placement CaptureTimeline::place(int64_t measuredNs, int64_t frames, int64_t arrivalNs) {
  Placement placement;
  if (!anchored_) {
    anchored_ = true;
    reanchor(measuredNs);
  } else {
    const int64_t deviation = measuredNs - endNs();
    if (deviation > driftThresholdNs_) {
      if (afterSilence_) {
        reanchor(measuredNs);
      } else if (!inLateRun_) {
        inLateRun_ = true;
        lateRunStartNs_ = arrivalNs;
        lateRunMinNs_ = deviation;
      } else {
        lateRunMinNs_ = std::min(lateRunMinNs_, deviation);
        // With deviations of 80, 50 and 60 ms, the anchor moves 50 ms past the current end.
        if (arrivalNs - lateRunStartNs_ >= lateConfirmNs_) reanchor(endNs() + lateRunMinNs_);
      }
    } else {
      // A single measurement that is not late ends the run.
      inLateRun_ = false;
      // At 48000 Hz, 30 ms early skips 1440 frames, or the whole chunk if it is shorter.
      if (deviation < -driftThresholdNs_) placement.skipFrames = std::min(frames, nsToFrames(-deviation));
    }
  }
  afterSilence_ = false;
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
  if (span.frames > 0) {
    afterSilence_ = true;
    inLateRun_ = false;
  }
  return span;
}

}  // namespace vellmore
