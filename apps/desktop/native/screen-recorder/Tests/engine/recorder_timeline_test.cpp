// Sample flow: which frames count, the start of the time line, pause retiming, audio,
// backpressure and the started event.
#include "engine/recorder_rig.h"

namespace vellmore::testing {
namespace {

// These tests push timed screen and sound samples through a recorder built by RecorderRig, then
// check which samples reached the writer's inputs, at what times, and which event lines the host
// received. Each test sets its options before makeAndStart, and touches the audio input only when
// systemAudio is on. The first usable frame opens the writer's session and triggers the started
// event; finish closes the session at the last frame's time and yields the stopped event. Time
// spent paused is subtracted from later samples, so expected times are source times minus the
// pauses so far.
TEST(RecorderTimeline, WorkedTimelineCutsThePauseOutOfTheFile) {
  RecorderRig rig;
  rig.options.systemAudio = true;
  rig.makeAndStart();

  // Read before the first frame, because that frame triggers the started event whose "t" must
  // equal this clock value.
  const int64_t startedMs = rig.clock.nextWallMs();
  rig.frame(100.0);
  rig.sound(100.5);
  rig.pauseAt(110.0);
  rig.frame(111.0);
  rig.sound(111.0);
  rig.resumeAt(114.0);
  rig.frame(114.5);
  rig.sound(114.5);
  rig.frame(130.0);

  // The pause lasts 114 - 110 = 4 s, so 114.5 becomes 110.5 and 130 becomes 126. The samples at
  // 111 fall inside the pause and are dropped.
  EXPECT_EQ(ptsSeconds(rig.video().appended()), (std::vector<double>{100.0, 110.5, 126.0}));
  EXPECT_EQ(ptsSeconds(rig.audio()->appended()), (std::vector<double>{100.5, 110.5}));
  EXPECT_EQ(rig.writer().sessionStart(), hostSeconds(100.0));
  EXPECT_EQ(rig.writer().startWritingCount(), 1);

  const auto started = rig.host.eventsOfType("started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["t"], startedMs);

  EXPECT_EQ(rig.finish(), 0);
  EXPECT_EQ(rig.writer().sessionEnd(), hostSeconds(126.0));
  EXPECT_EQ(rig.types(), (std::vector<std::string>{"started", "stopped"}));
  const auto stopped = rig.host.eventsOfType("stopped").at(0);
  // Measured on the retimed line: 126 - 100 = 26 s, not the 30 s that passed on the host clock.
  EXPECT_EQ(stopped["durationMs"], 26000);
  EXPECT_EQ(stopped["path"], rig.options.output);
  EXPECT_FALSE(stopped.contains("held"));
  EXPECT_TRUE(rig.video().isMarkedFinished());
  EXPECT_TRUE(rig.audio()->isMarkedFinished());
  EXPECT_EQ(rig.writer().finishWritingCount(), 1);
}

TEST(RecorderTimeline, TwoPausesMoveLaterSamplesBackByTheirSum) {
  RecorderRig rig;
  rig.options.systemAudio = true;
  rig.makeAndStart();
  rig.frame(10.0);
  rig.pauseAt(11.0);
  rig.resumeAt(13.0);
  rig.frame(13.5);
  rig.pauseAt(20.0);
  rig.pauseAt(21.0);  // already paused: the pause still counts from 20
  rig.resumeAt(23.0);
  rig.resumeAt(24.0);  // not paused: nothing changes
  rig.frame(30.0);
  rig.sound(30.0);

  // The first pause takes 2 s, so 13.5 becomes 11.5. The second adds 23 - 20 = 3 s, so 30 becomes
  // 25. Counting it from the repeated call at 21 would give 26.
  EXPECT_EQ(ptsSeconds(rig.video().appended()), (std::vector<double>{10.0, 11.5, 25.0}));
  const auto audio = rig.audio()->appended();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0]->presentationTime(), hostSeconds(25.0));
  // A valid decode time must shift with the presentation time, while the duration stays 480
  // samples at 48 kHz, or 10 ms.
  EXPECT_EQ(audio[0]->timingEntries()[0].decode, hostSeconds(25.0));
  EXPECT_EQ(audio[0]->duration(), MediaTime::make(480, 48000));
  EXPECT_EQ(rig.finish(), 0);
  EXPECT_EQ(rig.host.eventsOfType("stopped").at(0)["durationMs"], 15000);
}

TEST(RecorderTimeline, RetimedVideoKeepsItsImageAndDurationAndInvalidDecodeTime) {
  RecorderRig rig;
  rig.makeAndStart();
  rig.frame(1.0);
  rig.pauseAt(2.0);
  rig.resumeAt(3.0);
  const auto pushed = rig.frame(4.0);
  const auto written = rig.video().appended().at(1);
  // Retiming writes a new sample and leaves the pushed one alone, but both refer to the same
  // image, so no pixels are copied.
  EXPECT_NE(written, pushed);
  EXPECT_EQ(written->imageBuffer(), pushed->imageBuffer());
  EXPECT_EQ(written->presentationTime(), hostSeconds(3.0));
  EXPECT_EQ(written->duration(), pushed->duration());
  // The offset must not be applied to an invalid time, which has to stay invalid.
  EXPECT_FALSE(written->timingEntries()[0].decode.isValid());
}

TEST(RecorderTimeline, NoCopyIsMadeWhileNothingWasPaused) {
  RecorderRig rig;
  rig.options.systemAudio = true;
  rig.makeAndStart();
  const auto first = rig.frame(5.0);
  const auto second = rig.frame(5.1);
  const auto sound = rig.sound(5.05);
  // Compares the sample references themselves, so a copy with identical times would fail here.
  EXPECT_EQ(rig.video().appended(), (std::vector<SampleBufferRef>{first, second}));
  EXPECT_EQ(rig.audio()->appended(), (std::vector<SampleBufferRef>{sound}));
}

TEST(RecorderTimeline, OnlyCompleteFramesWithImageAndAttachmentsStartTheRecording) {
  RecorderRig rig;
  rig.makeAndStart();
  auto push = [&](const SampleBufferRef& sample) { rig.stream().push(sample, StreamOutputType::Screen); };
  for (FrameStatus status :
       {FrameStatus::Idle, FrameStatus::Blank, FrameStatus::Suspended, FrameStatus::Started, FrameStatus::Stopped})
    rig.frame(1.0, status);
  // The malformed cases in turn: no attachments at all, an empty list, an entry without a status,
  // and an unknown status value.
  push(videoFrameWithAttachments(1.1, std::nullopt));
  push(videoFrameWithAttachments(1.2, std::vector<FrameInfo>{}));
  push(videoFrameWithAttachments(1.3, std::vector<FrameInfo>{FrameInfo{std::nullopt}}));
  push(videoFrameWithAttachments(1.4, std::vector<FrameInfo>{FrameInfo{7}}));
  push(videoFrameWithoutImage(1.5));
  push(SampleBuffer::makeInvalid());
  push(nullptr);
  // A frame whose second dictionary says complete still counts by its first.
  push(videoFrameWithAttachments(1.6, std::vector<FrameInfo>{FrameInfo{1}, FrameInfo{0}}));

  EXPECT_TRUE(rig.video().appended().empty());
  EXPECT_EQ(rig.writer().startWritingCount(), 0);
  // Rejected frames are silent: they neither open the file nor send the host a line.
  EXPECT_TRUE(rig.host.lines().empty());

  // The mirror of the 1.6 s sample: the first entry says complete, so the second is ignored and
  // the session starts here.
  push(videoFrameWithAttachments(2.0, std::vector<FrameInfo>{FrameInfo{0}, FrameInfo{1}}));
  EXPECT_EQ(ptsSeconds(rig.video().appended()), (std::vector<double>{2.0}));
  EXPECT_EQ(rig.writer().sessionStart(), hostSeconds(2.0));
}

TEST(RecorderTimeline, AudioFlowsOnlyOnceTheFirstFrameIsWritten) {
  RecorderRig rig;
  rig.options.systemAudio = true;
  rig.makeAndStart();
  rig.sound(1.0);
  // An idle frame writes nothing, so it must not open the gate for the sound that follows at 1.6.
  rig.frame(1.5, FrameStatus::Idle);
  rig.sound(1.6);
  EXPECT_TRUE(rig.audio()->appended().empty());
  EXPECT_EQ(rig.writer().startWritingCount(), 0);
  rig.frame(2.0);
  rig.sound(2.01);
  rig.audio()->setReady(false);
  rig.sound(2.02);  // not ready: lost
  EXPECT_EQ(ptsSeconds(rig.audio()->appended()), (std::vector<double>{2.01}));
  EXPECT_EQ(rig.finish(), 0);
  // Audio never moves the end of the file.
  EXPECT_EQ(rig.writer().sessionEnd(), hostSeconds(2.0));
}

TEST(RecorderTimeline, FrameTheWriterIsNotReadyForIsLostButMovesLastPts) {
  RecorderRig rig;
  rig.makeAndStart();
  // The first frame is accepted and the next two are refused.
  rig.video().queueReadiness({true, false, false});
  rig.frame(10.0);
  rig.frame(11.0);
  rig.frame(12.0);
  EXPECT_EQ(ptsSeconds(rig.video().appended()), (std::vector<double>{10.0}));
  EXPECT_EQ(rig.finish(), 0);
  // The end follows the last frame received, not the last one appended: 12 - 10 gives 2000 ms
  // although only the frame at 10 was written.
  EXPECT_EQ(rig.writer().sessionEnd(), hostSeconds(12.0));
  EXPECT_EQ(rig.host.eventsOfType("stopped").at(0)["durationMs"], 2000);
}

TEST(RecorderTimeline, PauseBeforeTheFirstFrameStartsAtTheRetimedTime) {
  RecorderRig rig;
  rig.makeAndStart();
  rig.pauseAt(5.0);
  rig.frame(6.0);
  EXPECT_EQ(rig.writer().startWritingCount(), 0);
  rig.resumeAt(8.0);
  rig.frame(9.0);
  // The pause took 8 - 5 = 3 s, so the frame at 9 lands on 6. The session must start at that
  // retimed value; starting it at 9 would put the first frame 3 s before the session.
  EXPECT_EQ(rig.writer().sessionStart(), hostSeconds(6.0));
  EXPECT_EQ(ptsSeconds(rig.video().appended()), (std::vector<double>{6.0}));
}

TEST(RecorderTimeline, NoSampleReachesTheWriterAfterFinish) {
  RecorderRig rig;
  rig.options.systemAudio = true;
  rig.makeAndStart();
  rig.frame(1.0);
  EXPECT_EQ(rig.finish(), 0);
  rig.frame(2.0);
  rig.sound(2.0);
  EXPECT_EQ(rig.video().appended().size(), 1u);
  EXPECT_TRUE(rig.audio()->appended().empty());
}

// The first four fields are the run's settings and the last three are what the started event must
// report. cursorFree is the opposite of showsCursor, and cropped needs both a requested crop and
// support for it.
struct StartedCase {
  bool showsCursor;
  std::optional<uint32_t> displayId;
  bool crop;
  bool cropIsSupported;
  bool cursorFree;
  // Zero when no display was chosen.
  int64_t displayIdOut;
  bool cropped;
};

class StartedEvent : public ::testing::TestWithParam<StartedCase> {};

TEST_P(StartedEvent, CarriesTheRunSettings) {
  const StartedCase& c = GetParam();
  RecorderRig rig;
  rig.options.showsCursor = c.showsCursor;
  rig.options.displayId = c.displayId;
  if (c.crop) rig.options.crop = Rect{0, 0, 100, 100};
  rig.cropIsSupported = c.cropIsSupported;
  rig.makeAndStart();
  // Stays empty if the hook never runs, which makes the size comparison below fail.
  std::optional<VideoDimensions> hooked;
  size_t linesAtHook = 0;
  // Set after the start but before the first frame, since that frame triggers the hook.
  rig.recorder->onStarted = [&](VideoDimensions d) {
    hooked = d;
    linesAtHook = rig.host.lines().size();
  };
  rig.stream().push(videoFrame(3.0, FrameStatus::Complete, 320, 180), StreamOutputType::Screen);
  // A second complete frame must not send started again.
  rig.stream().push(videoFrame(3.1, FrameStatus::Complete, 320, 180), StreamOutputType::Screen);

  const auto started = rig.host.eventsOfType("started");
  ASSERT_EQ(started.size(), 1u);
  // The reported size is that of the first frame, also in the cases that ask for a 100×100 crop.
  EXPECT_EQ(started[0]["width"], 320);
  EXPECT_EQ(started[0]["height"], 180);
  EXPECT_EQ(started[0]["cursorFree"], c.cursorFree);
  EXPECT_EQ(started[0]["displayId"], c.displayIdOut);
  EXPECT_EQ(started[0]["cropped"], c.cropped);
  EXPECT_EQ(hooked, (VideoDimensions{320, 180}));
  EXPECT_EQ(linesAtHook, 1u);  // the hook runs after the line is out
}

// The last two cases differ only in crop support: the same request reports cropped as true with it
// and false without it, and the recording starts either way.
INSTANTIATE_TEST_SUITE_P(Settings, StartedEvent,
                         ::testing::Values(StartedCase{false, std::nullopt, false, true, true, 0, false},
                                           StartedCase{true, 69733382u, false, true, false, 69733382, false},
                                           StartedCase{false, 2u, true, true, true, 2, true},
                                           StartedCase{false, 2u, true, false, true, 2, false}),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

}  // namespace
}  // namespace vellmore::testing
