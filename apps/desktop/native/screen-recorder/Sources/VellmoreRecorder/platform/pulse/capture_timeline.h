#pragma once
// Places captured audio on the host clock. Each chunk comes with a measured host time of
// its first sample; the timeline stamps chunks from a running frame counter anchored on
// the first measurement, so stamps are continuous and never overlap, and follows the
// measurement only when it drifts beyond a threshold.
//
// Measurements err late, never early: a sound server that was held up delivers its
// backlog in pieces, and the first pieces look late by up to the delay. So a late
// measurement is taken (a new anchor, leaving a gap the writer fills with silence) only
// once measurements have stayed late for `lateConfirmNs` of arrival time, by the least
// lateness seen; shorter runs keep the stamps contiguous and lose nothing. Right after
// silence from fillSilenceUntil (the source delivered nothing), or for the first chunk, a
// new stretch of sound begins and is placed where it was measured at once; callers give
// its first pieces together (startsAStretch). An early measurement drops the chunk's
// leading frames that overlap what was already placed.
#include <cstdint>

namespace vellmore {

class CaptureTimeline {
 public:
  struct Placement {
    int64_t startNs = 0;     // host time of the first kept frame
    int64_t skipFrames = 0;  // leading frames of the chunk to drop (already covered)
  };

  // `startNs`: host time from which silence is counted before any chunk arrives.
  CaptureTimeline(int32_t sampleRate, int64_t startNs, int64_t driftThresholdNs, int64_t lateConfirmNs);

  // Places a chunk of `frames` frames whose first sample was measured at `measuredNs`;
  // `arrivalNs` is the host time the chunk was read.
  Placement place(int64_t measuredNs, int64_t frames, int64_t arrivalNs);
  struct Span {
    int64_t startNs = 0;
    int64_t frames = 0;
  };
  // Silence to add so that placed audio reaches `untilNs` (zero frames when it already
  // does). The frames count as placed.
  Span fillSilenceUntil(int64_t untilNs);
  // Host time just after the last placed frame.
  int64_t endNs() const;
  // True before the first chunk and after filled silence. A stretch's first pieces may
  // arrive as a backlog, each measured as if just captured; the best estimate of its start
  // is the earliest over them of the measured time less the frames before it, so callers
  // hold them briefly and place them as one chunk.
  bool startsAStretch() const { return !anchored_ || afterSilence_; }

 private:
  int64_t framesToNs(int64_t frames) const;
  int64_t nsToFrames(int64_t ns) const;
  void reanchor(int64_t anchorNs);

  int32_t sampleRate_;
  int64_t driftThresholdNs_;
  int64_t lateConfirmNs_;
  bool anchored_ = false;
  bool afterSilence_ = false;  // the last placement was filled silence
  int64_t anchorNs_;
  int64_t framesSinceAnchor_ = 0;
  // The current run of late measurements: when it began (arrival time) and its least
  // lateness; both meaningful only while inLateRun_.
  bool inLateRun_ = false;
  int64_t lateRunStartNs_ = 0;
  int64_t lateRunMinNs_ = 0;
};

}  // namespace vellmore
