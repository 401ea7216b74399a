// Finishing: the endings and their exit statuses, bounded waits, the stream stopping by
// itself, and endings racing samples and each other.
#include <atomic>
#include <latch>
#include <thread>

#include "engine/recorder_rig.h"

namespace vellmore::testing {
namespace {

using std::chrono::steady_clock;

// Drives a Recorder on fakes and checks what each ending leaves behind: the events sent to the
// host, the calls made on the writer and stream, and the exit status. An ending that really ends
// the run throws ProcessEnded, which exitStatusOf turns into a status; nullopt means the call
// simply returned. Writer behaviour wanted from the start has to be scripted through
// factory.onCreate before makeAndStart, because the writer is created during construction, while
// forceStatus changes it mid-run. Times come from the samples, so durations are exact. The last
// test drops the fixed order and lets threads compete for the ending.
TEST(RecorderFinish, SecondStopHasNoEffect) {
  RecorderRig rig;
  rig.makeAndStart();
  rig.frame(1.0);
  EXPECT_EQ(rig.finish(), 0);
  EXPECT_EQ(rig.finish(), std::nullopt);
  EXPECT_EQ(rig.types(), (std::vector<std::string>{"started", "stopped"}));
  EXPECT_EQ(rig.writer().finishWritingCount(), 1);
  EXPECT_EQ(rig.stream().stopCount(), 1);
}

// "held" in the event means that nothing was written, not that hold mode was on: both rounds
// expect true, and both exit with 1 because there is no recording to keep.
TEST(RecorderFinish, StopBeforeAnyFrameReportsHeldAndFails) {
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold);
    RecorderRig rig;
    rig.options.hold = hold;
    rig.makeAndStart();
    // An idle frame carries no new picture, so it neither starts the file nor becomes a held
    // frame.
    rig.frame(1.0, FrameStatus::Idle);
    if (hold) rig.frame(2.0);  // held, never written
    EXPECT_EQ(rig.finish(), 1);
    EXPECT_EQ(rig.types(), (std::vector<std::string>{"stopped"}));
    const auto stopped = rig.host.eventsOfType("stopped").at(0);
    EXPECT_EQ(stopped["held"], true);
    EXPECT_EQ(stopped["durationMs"], 0);
    EXPECT_EQ(stopped["path"], rig.options.output);
    EXPECT_EQ(rig.writer().startWritingCount(), 0);
    EXPECT_EQ(rig.writer().finishWritingCount(), 0);
  }
}

TEST(RecorderFinish, StartedButWriterNotWritingReportsHeldFalse) {
  RecorderRig rig;
  rig.makeAndStart();
  rig.frame(1.0);
  rig.frame(2.0);
  // Forced after both frames were taken, so the recorder meets the status at finish. It then
  // leaves the writer and its inputs alone and reports 0 ms, although the frames lie 1 s apart.
  rig.writer().forceStatus(WriterStatus::Cancelled);
  EXPECT_EQ(rig.finish(), 0);
  const auto stopped = rig.host.eventsOfType("stopped").at(0);
  EXPECT_EQ(stopped["held"], false);
  EXPECT_EQ(stopped["durationMs"], 0);
  EXPECT_EQ(rig.writer().finishWritingCount(), 0);
  EXPECT_FALSE(rig.video().isMarkedFinished());
}

// A writer that failed while recording (before the finish) makes the run a failed one.
TEST(RecorderFinish, WriterFailedBeforeFinishIsReported) {
  RecorderRig rig;
  rig.makeAndStart();
  rig.frame(1.0);
  // The "started" event is already out at this point, so the failure shows up as an "error" in
  // place of "stopped", and finishWriting is not called on the failed writer.
  rig.writer().forceStatus(WriterStatus::Failed);
  EXPECT_EQ(rig.finish(), 1);
  EXPECT_EQ(rig.types(), (std::vector<std::string>{"started", "error"}));
  const auto error = rig.host.eventsOfType("error").at(0);
  EXPECT_EQ(error["code"], "write-failed");
  EXPECT_EQ(error["message"], "the file could not be written");
  EXPECT_EQ(rig.writer().finishWritingCount(), 0);
}

// Here the writer is healthy until finishWriting, which then ends in Failed. The run exits with 1
// and sends "error" where "stopped" would have been.
TEST(RecorderFinish, WriterFailureAtFinishIsReported) {
  struct Case {
    std::optional<PlatformError> error;
    std::string message;
  };
  // The writer's own message is passed on when it has text. A missing error and an error with an
  // empty message both fall back to the general sentence, so the host gets a readable reason in
  // all three cases.
  const std::vector<Case> cases = {
      {PlatformError{"ffmpeg", -28, "No space left on device"}, "No space left on device"},
      {std::nullopt, "the file could not be written"},
      {PlatformError{"ffmpeg", -1, ""}, "the file could not be written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RecorderRig rig;
    rig.factory.onCreate([&](FakeMediaWriter& writer) { writer.setFinishOutcome(WriterStatus::Failed, c.error); });
    rig.makeAndStart();
    rig.frame(1.0);
    EXPECT_EQ(rig.finish(), 1);
    EXPECT_EQ(rig.types(), (std::vector<std::string>{"started", "error"}));
    const auto error = rig.host.eventsOfType("error").at(0);
    EXPECT_EQ(error["code"], "write-failed");
    EXPECT_EQ(error["message"], c.message);
  }
}

TEST(RecorderFinish, CallsTheWriterInOrder) {
  RecorderRig rig;
  rig.options.systemAudio = true;
  rig.makeAndStart();
  rig.frame(1.0);
  rig.frame(1.5);
  EXPECT_EQ(rig.finish(), 0);
  const auto calls = rig.writer().calls();
  // The last two calls are enough to fix the order: the session must be closed at its end time
  // before the file is finalised.
  const std::vector<std::string> tail(calls.end() - 2, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"endSession", "finishWriting"}));
  // The end is the time of the last frame, not the host clock, which this test never moves from 0.
  EXPECT_EQ(rig.writer().sessionEnd(), hostSeconds(1.5));
  EXPECT_TRUE(rig.video().isMarkedFinished());
  EXPECT_TRUE(rig.audio()->isMarkedFinished());
}

TEST(RecorderFinish, StreamThatStopsByItselfReportsThenFinishes) {
  RecorderRig rig;
  rig.makeAndStart();
  rig.frame(1.0);
  rig.frame(3.25);
  // The fake stream reports its stop on the calling thread, so the ending it triggers can be
  // caught here like a direct call to finish.
  const auto status =
      RecorderRig::exitStatusOf([&] { rig.stream().stopWithError(PlatformError{"x11", 3, "the window was closed"}); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rig.types(), (std::vector<std::string>{"started", "error", "stopped"}));
  const auto error = rig.host.eventsOfType("error").at(0);
  EXPECT_EQ(error["code"], "stream-stopped");
  EXPECT_EQ(error["message"], "the window was closed");
  // From the first frame at 1.0 s to the last at 3.25 s is 2.25 s, so 2250 ms. The file is
  // complete, which is why the status is 0 in spite of the error event.
  EXPECT_EQ(rig.host.eventsOfType("stopped").at(0)["durationMs"], 2250);
  // A report after the run ended adds nothing.
  EXPECT_EQ(RecorderRig::exitStatusOf([&] { rig.stream().stopWithError(PlatformError{"x11", 3, "again"}); }),
            std::nullopt);
  EXPECT_EQ(rig.host.lines().size(), 3u);
}

TEST(RecorderFinish, StreamStoppingWhileHeldEndsAsStopBeforeAnyFrame) {
  RecorderRig rig;
  rig.options.hold = true;
  rig.makeAndStart();
  rig.frame(1.0);
  // A held frame does not count as a recording, so the status is 1 here, where the same stream
  // error after a written frame gives 0.
  EXPECT_EQ(RecorderRig::exitStatusOf([&] { rig.stream().stopWithError(PlatformError{"x11", 1, "gone"}); }), 1);
  EXPECT_EQ(rig.types(), (std::vector<std::string>{"error", "stopped"}));
  EXPECT_EQ(rig.host.eventsOfType("stopped").at(0)["held"], true);
}

TEST(RecorderFinish, WaitsAtMostTheStopBoundForAStreamThatNeverConfirms) {
  for (const bool streamStored : {true, false}) {
    SCOPED_TRACE(streamStored);
    RecorderRig rig;
    // The stream object exists before start, so its behaviour can be set for both rounds,
    // including the one that never hands it to the recorder.
    rig.stream().setStopBehaviour(FakeCaptureStream::StopBehaviour::NeverComplete);
    if (streamStored) {
      rig.makeAndStart();
      rig.frame(1.0);
    } else {
      rig.make();  // no stream: the wait runs its full length
    }
    const auto before = steady_clock::now();
    // The wait running out does not itself fail the run. The status depends on whether a frame was
    // written: one was with the stream started, none without it.
    EXPECT_EQ(rig.finish(), streamStored ? 0 : 1);
    EXPECT_GE(steady_clock::now() - before, RecorderRig::kBound);
    EXPECT_EQ(rig.host.eventsOfType("stopped").size(), 1u);
  }
}

// A writer that gives no answer within the bound is not treated as failed: the run reports
// "stopped" with 2.0 - 1.0 = 1000 ms and exits with 0.
TEST(RecorderFinish, WriterThatNeverCompletesStillEndsAfterTheWriterBound) {
  RecorderRig rig;
  rig.factory.onCreate([](FakeMediaWriter& writer) { writer.setFinishBehaviour(FakeMediaWriter::FinishBehaviour::Never); });
  rig.makeAndStart();
  rig.frame(1.0);
  rig.frame(2.0);
  const auto before = steady_clock::now();
  EXPECT_EQ(rig.finish(), 0);
  EXPECT_GE(steady_clock::now() - before, RecorderRig::kBound);
  EXPECT_EQ(rig.host.eventsOfType("stopped").at(0)["durationMs"], 1000);
}

TEST(RecorderFinish, LateWriterCompletionIsAwaitedAndItsFailureSeen) {
  RecorderRig rig;
  rig.factory.onCreate([](FakeMediaWriter& writer) {
    // The 30 ms delay is well inside the 200 ms bound, so the failure arrives while finish is
    // still waiting. The outcome has to be read after that wait, or this run would pass as a good
    // one.
    writer.setFinishBehaviour(FakeMediaWriter::FinishBehaviour::Late, std::chrono::milliseconds(30));
    writer.setFinishOutcome(WriterStatus::Failed, PlatformError{"ffmpeg", -5, "I/O error"});
  });
  rig.makeAndStart();
  rig.frame(1.0);
  EXPECT_EQ(rig.finish(), 1);
  EXPECT_EQ(rig.host.eventsOfType("error").at(0)["message"], "I/O error");
}

// Several delivery threads push frames and audio while others race to end the run.
TEST(RecorderConcurrency, EndingsRacingSamplesEndOnceAndNothingIsAppendedAfterFinish) {
  for (int round = 0; round < 20; ++round) {
    RecorderRig rig;
    rig.options.systemAudio = true;
    // Odd rounds begin in hold mode, so go and expireHold have a hold to act on; in even rounds
    // the first complete frame starts the file.
    rig.options.hold = round % 2 == 1;
    rig.makeAndStart();

    constexpr int kPushers = 4, kEnders = 5;
    // The count must match the threads created below, 4 pushers and 5 made by ender; with fewer
    // arrivals, arrive_and_wait would block for good.
    std::latch go(kPushers + kEnders);  // lets every thread begin at the same moment
    std::atomic<int> endings{0};
    std::atomic<int> lastStatus{-1};
    std::vector<std::thread> threads;
    for (int t = 0; t < kPushers; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int i = 0; i < 200; ++i) {
          // Each thread's times step by 10 ms and are shifted by 1 ms per thread, so no two
          // threads push the same time, but the recorder may well see them out of order.
          const double at = 10.0 + i * 0.01 + t * 0.001;
          rig.stream().push(videoFrame(at), StreamOutputType::Screen);
          rig.stream().push(audioChunk(at), StreamOutputType::Audio);
        }
      });
    }
    auto ender = [&](std::function<void()> ending) {
      // The ending is copied into the thread because the parameter dies when ender returns. The
      // references to the rig, latch and counters stay valid until the joins below.
      return std::thread([&, ending] {
        go.arrive_and_wait();
        if (auto status = RecorderRig::exitStatusOf(ending)) {
          ++endings;
          lastStatus = *status;
        }
      });
    };
    // go and setPaused do not end a run; they race here to change the state under the real
    // endings, and their threads add nothing to the count.
    threads.push_back(ender([&] { rig.recorder->go(); }));
    threads.push_back(ender([&] { rig.recorder->finish(); }));
    threads.push_back(ender([&] { rig.recorder->finish(); }));
    threads.push_back(ender([&] { rig.recorder->expireHold(); }));
    threads.push_back(ender([&] { rig.recorder->setPaused(true); }));
    for (auto& thread : threads) thread.join();

    SCOPED_TRACE(round);
    EXPECT_EQ(endings.load(), 1);
    const auto types = rig.types();
    ASSERT_FALSE(types.empty());
    // An expired hold closes with "error" and no "stopped" after it, so either type may come last,
    // depending on which ending wins.
    EXPECT_TRUE(types.back() == "stopped" || types.back() == "error") << types.back();
    EXPECT_LE(rig.host.eventsOfType("started").size(), 1u);
    EXPECT_EQ(rig.video().appendsAfterFinished(), 0);
    EXPECT_EQ(rig.audio()->appendsAfterFinished(), 0);
    // Zero is allowed as well: an ending that wins before any frame is written has no file to
    // finish.
    EXPECT_LE(rig.writer().finishWritingCount(), 1);
  }
}

}  // namespace
}  // namespace vellmore::testing
