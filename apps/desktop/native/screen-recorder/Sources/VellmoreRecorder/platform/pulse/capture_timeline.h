#pragma once
// Places captured audio on the host clock. Each chunk comes with a measured host time of
// its first sample (noisy by a few ms); the timeline stamps chunks from a running frame
// counter anchored on the first measurement, so stamps are continuous and never overlap,
// and follows the measurement only when it drifts beyond a threshold: later than expected
// starts a new anchor (a gap, which the writer fills with silence), earlier than expected
// drops the chunk's leading frames that overlap what was already placed.
#include <cstdint>

namespace vellmore {

class CaptureTimeline {
 public:
  struct Placement {
    int64_t startNs = 0;     // host time of the first kept frame
    int64_t skipFrames = 0;  // leading frames of the chunk to drop (already covered)
  };

  // `startNs`: host time from which silence is counted before any chunk arrives.
  CaptureTimeline(int32_t sampleRate, int64_t startNs, int64_t driftThresholdNs);

  // Places a chunk of `frames` frames whose first sample was measured at `measuredNs`.
  Placement place(int64_t measuredNs, int64_t frames);
  struct Span {
    int64_t startNs = 0;
    int64_t frames = 0;
  };
  // Silence to add so that placed audio reaches `untilNs` (zero frames when it already
  // does). The frames count as placed.
  Span fillSilenceUntil(int64_t untilNs);
  // Host time just after the last placed frame.
  int64_t endNs() const;

 private:
  int64_t framesToNs(int64_t frames) const;
  int64_t nsToFrames(int64_t ns) const;

  int32_t sampleRate_;
  int64_t driftThresholdNs_;
  bool anchored_ = false;
  int64_t anchorNs_;
  int64_t framesSinceAnchor_ = 0;
};

}  // namespace vellmore
