// Hold mode: the held frame, go, early frames, cancel and expiry.
#include "engine/recorder_rig.h"

namespace vellmore::testing {
namespace {

// Checks how a recording held back at the start gets its first frame, and how a hold ends without
// one. The go time comes from the host clock, so tests set it before calling go. A held frame is
// written at once with the go time; with nothing held, the first frame captured before go is
// restamped, and a frame at or after go keeps its own time. Wall readings advance in fixed steps,
// so the "started" time shows which reading was used. Samples pushed while holding write nothing
// and send no event.
TEST(RecorderHold, GoWritesTheNewestHeldFrameRestampedToGoTime) {
  RecorderRig rig;
  rig.options.hold = true;
  rig.options.systemAudio = true;
  rig.makeAndStart();
  EXPECT_TRUE(rig.recorder->isHolding());

  rig.frame(100.0);
  // The explicit 0.05 s duration lets the check below show that restamping changes the time and
  // keeps the duration.
  const auto newest = videoFrame(101.0, FrameStatus::Complete, 64, 36, 0.05);
  rig.stream().push(newest, StreamOutputType::Screen);
  // An idle frame is newer but has no picture, so it must not replace the held one.
  rig.frame(101.5, FrameStatus::Idle);
  rig.sound(101.2);
  rig.pauseAt(101.6);  // ignored while holding
  EXPECT_TRUE(rig.video().appended().empty());
  EXPECT_EQ(rig.writer().startWritingCount(), 0);
  EXPECT_TRUE(rig.host.lines().empty());

  rig.clock.setHost(102.0);
  // go reads the wall clock for goEpochMs, then again for the started time.
  const int64_t startedMs = rig.clock.nextWallMs(1);
  rig.recorder->go();
  EXPECT_FALSE(rig.recorder->isHolding());

  const auto appended = rig.video().appended();
  ASSERT_EQ(appended.size(), 1u);
  const auto& restamped = appended[0];
  ASSERT_EQ(restamped->timingEntries().size(), 1u);
  EXPECT_EQ(restamped->presentationTime(), hostSeconds(102.0));
  EXPECT_EQ(restamped->duration(), hostSeconds(0.05));
  // The decode time is cleared, since an old one would no longer fit the new presentation time.
  EXPECT_FALSE(restamped->timingEntries()[0].decode.isValid());
  // The picture itself is shared, not copied: a new sample is built around the same image.
  EXPECT_EQ(restamped->imageBuffer(), newest->imageBuffer());
  EXPECT_EQ(rig.writer().sessionStart(), hostSeconds(102.0));
  const auto started = rig.host.eventsOfType("started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["t"], startedMs);

  rig.frame(101.9);  // captured before go: its picture is already in the file
  // Sound from before the go time would lie ahead of the session start at 102.0, so it is dropped
  // and the first chunk kept is the one at 102.2.
  rig.sound(101.95);
  rig.sound(102.2);
  rig.frame(102.5);  // not paused: the pause while holding changed nothing
  EXPECT_EQ(ptsSeconds(rig.video().appended()), (std::vector<double>{102.0, 102.5}));
  EXPECT_EQ(ptsSeconds(rig.audio()->appended()), (std::vector<double>{102.2}));
  EXPECT_EQ(rig.finish(), 0);
  // Counted from the go time and not from the capture at 101.0: 102.5 - 102.0 = 0.5 s.
  EXPECT_EQ(rig.host.eventsOfType("stopped").at(0)["durationMs"], 500);
}

TEST(RecorderHold, RecordingOfOnlyTheHeldFrameLastsZero) {
  RecorderRig rig;
  rig.options.hold = true;
  rig.makeAndStart();
  rig.frame(100.0);
  rig.clock.setHost(101.0);
  rig.recorder->go();
  EXPECT_EQ(rig.finish(), 0);
  const auto stopped = rig.host.eventsOfType("stopped").at(0);
  // The restamped frame is both first and last, so the length is 0. The absent "held" key is what
  // tells this written file from a hold that was stopped, which also reports 0.
  EXPECT_EQ(stopped["durationMs"], 0);
  EXPECT_FALSE(stopped.contains("held"));
}

TEST(RecorderHold, GoAfterAnIdleHoldRestampsTheFirstEarlyFrameOnly) {
  RecorderRig rig;
  rig.options.hold = true;
  rig.makeAndStart();
  rig.frame(100.0, FrameStatus::Idle);
  rig.clock.setHost(102.0);
  // Taken just before go, so this is the value go itself will read from the wall clock.
  const int64_t goEpochMs = rig.clock.nextWallMs();
  rig.recorder->go();
  // With nothing held, go just remembers its time; the file and the "started" event wait for a
  // frame with a picture.
  EXPECT_EQ(rig.writer().startWritingCount(), 0);
  EXPECT_TRUE(rig.host.lines().empty());

  const auto early = rig.frame(101.9);
  // Restamping this one too would put two frames at 102.0.
  rig.frame(101.95);  // a later early frame: dropped
  rig.frame(102.1);

  const auto appended = rig.video().appended();
  ASSERT_EQ(appended.size(), 2u);
  EXPECT_EQ(appended[0]->presentationTime(), hostSeconds(102.0));
  EXPECT_FALSE(appended[0]->timingEntries()[0].decode.isValid());
  EXPECT_EQ(appended[0]->imageBuffer(), early->imageBuffer());
  EXPECT_EQ(appended[1]->presentationTime(), hostSeconds(102.1));
  EXPECT_EQ(rig.writer().sessionStart(), hostSeconds(102.0));
  EXPECT_EQ(rig.writer().startWritingCount(), 1);
  // The restamped frame stands for the moment of go, so the event carries the wall time read
  // there, not one read when the frame arrived.
  EXPECT_EQ(rig.host.eventsOfType("started").at(0)["t"], goEpochMs);
}

TEST(RecorderHold, GoAfterAnIdleHoldThenALaterFrameStartsAtItsOwnTime) {
  // 102.0 is the boundary: a frame exactly at the go time is not early and keeps its own time, as
  // the one at 103.0 does.
  for (const double frameAt : {102.0, 103.0}) {
    SCOPED_TRACE(frameAt);
    RecorderRig rig;
    rig.options.hold = true;
    rig.options.systemAudio = true;
    rig.makeAndStart();
    rig.clock.setHost(102.0);
    const int64_t goEpochMs = rig.clock.nextWallMs();
    rig.recorder->go();
    // go has used up one wall reading, so this is the next one, taken when the frame starts the
    // file.
    const int64_t startedMs = rig.clock.nextWallMs();
    rig.frame(frameAt);
    rig.sound(101.99);
    rig.sound(frameAt);
    EXPECT_EQ(rig.writer().sessionStart(), hostSeconds(frameAt));
    EXPECT_EQ(ptsSeconds(rig.video().appended()), (std::vector<double>{frameAt}));
    EXPECT_EQ(ptsSeconds(rig.audio()->appended()), (std::vector<double>{frameAt}));
    const auto started = rig.host.eventsOfType("started").at(0);
    EXPECT_EQ(started["t"], startedMs);
    // One step is 1/512 s, about 1.95 ms, so two readings in a row differ by at least one whole
    // millisecond.
    EXPECT_NE(started["t"], goEpochMs);
  }
}

TEST(RecorderHold, SecondGoAndGoWithoutHoldChangeNothing) {
  {
    RecorderRig rig;
    rig.options.hold = true;
    rig.makeAndStart();
    rig.frame(100.0);
    rig.clock.setHost(101.0);
    rig.recorder->go();
    rig.clock.setHost(105.0);
    // A second go that took effect would start again at 105.0; the single frame at 101.0 shows
    // that it did not.
    rig.recorder->go();
    EXPECT_EQ(rig.writer().startWritingCount(), 1);
    EXPECT_EQ(rig.host.eventsOfType("started").size(), 1u);
    EXPECT_EQ(ptsSeconds(rig.video().appended()), (std::vector<double>{101.0}));
  }
  {
    RecorderRig rig;
    rig.makeAndStart();
    rig.clock.setHost(50.0);
    // Without a hold no go time may be kept. If 50.0 were remembered, the frame at 5.0 would count
    // as early and be restamped to 50.0.
    rig.recorder->go();
    EXPECT_TRUE(rig.host.lines().empty());
    rig.frame(5.0);  // no go time exists: an ordinary start
    EXPECT_EQ(rig.writer().sessionStart(), hostSeconds(5.0));
  }
}

TEST(RecorderHold, CancelWhileHoldingDiscardsTheRecording) {
  RecorderRig rig;
  rig.options.hold = true;
  rig.makeAndStart();
  rig.frame(100.0);
  const int64_t stoppedMs = rig.clock.nextWallMs();
  // Cancelling a hold is a wanted outcome and exits with 0, while a plain stop in the same state
  // exits with 1.
  EXPECT_EQ(RecorderRig::exitStatusOf([&] { rig.recorder->cancelHold(); }), 0);
  EXPECT_EQ(rig.types(), (std::vector<std::string>{"stopped"}));
  const auto stopped = rig.host.eventsOfType("stopped").at(0);
  EXPECT_EQ(stopped["held"], true);
  EXPECT_EQ(stopped["durationMs"], 0);
  EXPECT_EQ(stopped["t"], stoppedMs);
  EXPECT_EQ(stopped["path"], rig.options.output);
  EXPECT_EQ(rig.stream().stopCount(), 1);
  EXPECT_EQ(rig.writer().startWritingCount(), 0);
  EXPECT_FALSE(rig.recorder->isHolding());

  // Nothing afterwards revives it.
  rig.recorder->go();
  // The end of the hold is final: go, expiry, new frames and a second cancel all find the run
  // over, so the host still has one line and the writer was never started.
  rig.recorder->expireHold();
  rig.frame(101.0);
  EXPECT_EQ(RecorderRig::exitStatusOf([&] { rig.recorder->cancelHold(); }), std::nullopt);
  EXPECT_EQ(rig.host.lines().size(), 1u);
  EXPECT_EQ(rig.writer().startWritingCount(), 0);
}

TEST(RecorderHold, CancelWithoutAHoldInProgressEndsLikeStop) {
  {
    RecorderRig rig;
    rig.options.hold = true;
    rig.makeAndStart();
    rig.frame(100.0);
    rig.clock.setHost(101.0);
    rig.recorder->go();
    rig.frame(102.0);
    // The hold ended with go, so cancel keeps the file: 102.0 - 101.0 = 1000 ms, finished
    // normally.
    EXPECT_EQ(RecorderRig::exitStatusOf([&] { rig.recorder->cancelHold(); }), 0);
    EXPECT_EQ(rig.types(), (std::vector<std::string>{"started", "stopped"}));
    const auto stopped = rig.host.eventsOfType("stopped").at(0);
    EXPECT_EQ(stopped["durationMs"], 1000);
    EXPECT_FALSE(stopped.contains("held"));
    EXPECT_EQ(rig.writer().finishWritingCount(), 1);
  }
  {
    RecorderRig rig;  // no hold, nothing written: as stop before any frame
    rig.makeAndStart();
    EXPECT_EQ(RecorderRig::exitStatusOf([&] { rig.recorder->cancelHold(); }), 1);
    EXPECT_EQ(rig.host.eventsOfType("stopped").at(0)["held"], true);
  }
}

TEST(RecorderHold, ExpiryWhileHoldingReportsAndStopsTheStream) {
  RecorderRig rig;
  rig.options.hold = true;
  rig.makeAndStart();
  rig.frame(100.0);
  // The status is 0 although the one event sent is an error, and no "stopped" follows it.
  EXPECT_EQ(RecorderRig::exitStatusOf([&] { rig.recorder->expireHold(); }), 0);
  const auto events = rig.host.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "error");
  EXPECT_EQ(events[0]["code"], "hold-expired");
  EXPECT_EQ(events[0]["message"], "nothing started the recording in time");
  EXPECT_EQ(rig.stream().stopCount(), 1);
  EXPECT_EQ(rig.writer().startWritingCount(), 0);
  rig.recorder->go();
  // Expiry has already ended the run, so finish returns without a status.
  EXPECT_EQ(rig.finish(), std::nullopt);
  EXPECT_EQ(rig.host.lines().size(), 1u);
}

TEST(RecorderHold, ExpiryAfterGoOrWithoutHoldDoesNothing) {
  for (const bool hold : {true, false}) {
    RecorderRig rig;
    rig.options.hold = hold;
    rig.makeAndStart();
    rig.frame(100.0);
    rig.clock.setHost(101.0);
    rig.recorder->go();
    EXPECT_EQ(RecorderRig::exitStatusOf([&] { rig.recorder->expireHold(); }), std::nullopt);
    EXPECT_EQ(rig.types(), (std::vector<std::string>{"started"}));
    EXPECT_EQ(rig.stream().stopCount(), 0);
    rig.frame(102.0);
    // Recording goes on in both rounds. With hold, the frames are the held one written by go and
    // this one; without it, the one at 100.0 and this one.
    EXPECT_EQ(rig.video().appended().size(), 2u);
  }
}

}  // namespace
}  // namespace vellmore::testing
