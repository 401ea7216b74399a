// Recorder construction (old file, writer, inputs and their settings) and start.
#include <fstream>

#include "engine/recorder_rig.h"

namespace vellmore::testing {
namespace {

namespace fs = std::filesystem;

// Checks what a Recorder asks of its platform while it is built and started, by reading back the
// settings and calls that the fakes recorded. Construction clears the output path, creates the
// writer and then adds its inputs; start adds the stream outputs and then starts the capture.
// Failures reach the caller as PlatformException, so a failed start sends nothing to the host.
// Scripts for the writer go in through factory.onCreate before make, those for the stream before
// start. Each row of the table pairs a capture size and frame rate with the settings expected from
// it.
struct BitRateCase {
  double width, height;
  int64_t fps;
  int64_t bitRate;
  int64_t keyFrameInterval;
  int64_t writtenWidth, writtenHeight;
};

// The fixture holds no state; each test builds its own rig from its row.
class WriterSettings : public ::testing::TestWithParam<BitRateCase> {};

TEST_P(WriterSettings, VideoInputGetsSizeBitRateAndKeyFrameInterval) {
  const BitRateCase& c = GetParam();
  RecorderRig rig;
  rig.options.fps = c.fps;
  rig.make(c.width, c.height);

  EXPECT_EQ(rig.writer().path(), rig.options.output);
  EXPECT_EQ(rig.writer().fileType(), FileType::MPEG4);
  const auto interval = rig.writer().fragmentInterval();
  ASSERT_TRUE(interval);
  // 1200 units at 600 per second make a fragment of 2 s.
  EXPECT_EQ(interval->value, 1200);
  EXPECT_EQ(interval->timescale, 600);

  // std::get throws if the input was made with audio settings, so a mix-up of the two kinds fails
  // the test here.
  const auto& settings = std::get<VideoOutputSettings>(rig.video().settings());
  EXPECT_EQ(settings.width, c.writtenWidth);
  EXPECT_EQ(settings.height, c.writtenHeight);
  EXPECT_EQ(settings.averageBitRate, c.bitRate);
  // The interval is counted in frames and the rows keep it at twice the frame rate, a key frame at
  // least every 2 s: 30 fps gives 60, 1 fps gives 2.
  EXPECT_EQ(settings.maxKeyFrameInterval, c.keyFrameInterval);
  EXPECT_EQ(settings.profileLevel, H264ProfileLevel::HighAutoLevel);
  EXPECT_TRUE(rig.video().expectsRealTime());
  EXPECT_EQ(rig.audio(), nullptr);
  // Nothing starts before the first frame.
  EXPECT_EQ(rig.writer().startWritingCount(), 0);
}

// The expected bit rate is a tenth of width x height x fps, kept between 2,000,000 and 40,000,000.
// 1920 x 1080 x 30 / 10 = 6,220,800 is used as it is; 1280 x 720 x 15 / 10 = 1,382,400 is raised
// to the lower limit; 3840 x 2160 x 60 / 10 = 49,766,400 is cut to the upper one. Fractional sizes
// are truncated, not rounded, so 1919.9 becomes 1919.
INSTANTIATE_TEST_SUITE_P(Sizes, WriterSettings,
                         ::testing::Values(BitRateCase{1920, 1080, 30, 6'220'800, 60, 1920, 1080},
                                           BitRateCase{1280, 720, 15, 2'000'000, 30, 1280, 720},
                                           BitRateCase{3840, 2160, 60, 40'000'000, 120, 3840, 2160},
                                           BitRateCase{640, 360, 60, 2'000'000, 120, 640, 360},
                                           BitRateCase{1919.9, 1079.5, 1, 2'000'000, 2, 1919, 1079},
                                           // 2,000,000 pixels x 10 fps sits exactly on the threshold.
                                           BitRateCase{2000, 1000, 10, 2'000'000, 20, 2000, 1000}),
                         [](const auto& param) {
                           const BitRateCase& c = param.param;
                           // GoogleTest wants unique names of letters, digits and underscores, so
                           // rows need different size and rate pairs. The first is named
                           // 1920x1080at30.
                           return std::to_string(c.writtenWidth) + "x" + std::to_string(c.writtenHeight) + "at" +
                                  std::to_string(c.fps);
                         });

TEST(RecorderSetup, SystemAudioAddsARealTimeAacInputAndStartAddsAnAudioOutput) {
  RecorderRig rig;
  rig.options.systemAudio = true;
  rig.makeAndStart();
  ASSERT_NE(rig.audio(), nullptr);
  const auto& settings = std::get<AudioOutputSettings>(rig.audio()->settings());
  EXPECT_EQ(settings.formatId, 0x61616320u);
  EXPECT_EQ(settings.numberOfChannels, 2);
  EXPECT_EQ(settings.sampleRate, 48000);
  EXPECT_EQ(settings.encoderBitRate, 160000);
  EXPECT_TRUE(rig.audio()->expectsRealTime());
  EXPECT_TRUE(rig.stream().hasOutput(StreamOutputType::Screen));
  EXPECT_TRUE(rig.stream().hasOutput(StreamOutputType::Audio));
}

TEST(RecorderSetup, RefusedAudioInputIsDroppedSilently) {
  // Two ways to be refused: the writer makes no input at all, or makes one that it will not
  // accept. The recorder must handle both alike.
  for (const bool inputIsNull : {false, true}) {
    RecorderRig rig;
    rig.options.systemAudio = true;
    rig.factory.onCreate([&](FakeMediaWriter& writer) {
      if (inputIsNull)
        writer.setMakeInputReturnsNull(MediaType::Audio, true);
      else
        writer.setCanAddInput(MediaType::Audio, false);
    });
    rig.makeAndStart();
    EXPECT_EQ(rig.audio(), nullptr);
    // With no input to take the sound, the stream is not asked for it either; the recording goes
    // on with video alone.
    EXPECT_FALSE(rig.stream().hasOutput(StreamOutputType::Audio));
    EXPECT_TRUE(rig.host.lines().empty());
  }
}

TEST(RecorderSetup, RefusedVideoInputFailsConstructionAfterRemovingTheOldFile) {
  for (const bool inputIsNull : {false, true}) {
    RecorderRig rig;
    // The temporary stream closes at the end of the statement, so the old file is complete on disk
    // before make runs.
    std::ofstream(rig.options.output) << "old";
    rig.factory.onCreate([&](FakeMediaWriter& writer) {
      if (inputIsNull)
        writer.setMakeInputReturnsNull(MediaType::Video, true);
      else
        writer.setCanAddInput(MediaType::Video, false);
    });
    try {
      rig.make();
      // FAIL returns from the test at once, so the second round is skipped if the first one builds
      // a recorder.
      FAIL() << "construction succeeded";
    } catch (const PlatformException& e) {
      EXPECT_EQ(e.error().domain, "recorder");
      EXPECT_EQ(e.error().code, 1);
      EXPECT_EQ(e.error().message, "the video encoder could not be created");
    }
    // The old file is gone even though construction failed, because it is removed before the
    // inputs are tried.
    EXPECT_FALSE(fs::exists(rig.options.output));
  }
}

TEST(RecorderSetup, WriterCreationErrorPassesThroughUnchanged) {
  RecorderRig rig;
  rig.factory.failCreation(PlatformError{"ffmpeg", -13, "Permission denied"});
  try {
    rig.make();
    FAIL() << "construction succeeded";
  } catch (const PlatformException& e) {
    // The domain stays that of the writer. The recorder uses its own "recorder" domain for the
    // refusal of a video input, not for errors it passes on.
    EXPECT_EQ(e.error().domain, "ffmpeg");
    EXPECT_EQ(e.error().code, -13);
    EXPECT_STREQ(e.what(), "Permission denied");
  }
}

TEST(RecorderSetup, OldOutputFileIsRemovedBeforeTheWriterIsCreated) {
  RecorderRig rig;
  std::ofstream(rig.options.output) << "old recording";
  // Starts as true so that the test also fails if the hook never runs.
  bool existedAtCreation = true;
  rig.factory.onCreate([&](FakeMediaWriter& writer) { existedAtCreation = fs::exists(writer.path()); });
  rig.make();
  EXPECT_FALSE(existedAtCreation);
}

TEST(RecorderSetup, SymbolicLinkAtOutputIsRemovedButNotItsTarget) {
  RecorderRig rig;
  const fs::path target = rig.dir.path() / "precious.mp4";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, rig.options.output);
  rig.make();
  // symlink_status looks at the link itself. A plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(rig.options.output)));
  ASSERT_TRUE(fs::exists(target));
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST(RecorderSetup, DirectoryAtOutputIsLeftAloneAndConstructionFails) {
  RecorderRig rig;
  fs::create_directory(rig.options.output);
  // The file inside shows that the directory was not emptied on the way to the error.
  std::ofstream(fs::path(rig.options.output) / "inside.txt") << "x";
  try {
    rig.make();
    FAIL() << "construction succeeded";
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.error().message, rig.options.output + " is a directory");
  }
  EXPECT_TRUE(fs::is_directory(rig.options.output));
  EXPECT_TRUE(fs::exists(fs::path(rig.options.output) / "inside.txt"));
  // The path is checked before the writer is created, so a refused path never reaches the factory.
  EXPECT_EQ(rig.factory.createCount(), 0);
}

TEST(RecorderSetup, MissingOldFileIsNoError) {
  RecorderRig rig;
  EXPECT_NO_THROW(rig.make());
}

TEST(RecorderStart, StartsCaptureAndWaitsForTheCompletionOnAnotherThread) {
  RecorderRig rig;
  // The completion arrives on another thread with no error, so start has to block until it is
  // signalled and then return normally.
  rig.stream().setStartOutcome(std::nullopt, FakeCaptureStream::CompletionThread::Other);
  rig.makeAndStart();
  EXPECT_EQ(rig.stream().startCount(), 1);
  EXPECT_TRUE(rig.stream().hasOutput(StreamOutputType::Screen));
  EXPECT_FALSE(rig.stream().hasOutput(StreamOutputType::Audio));
}

TEST(RecorderStart, FailuresThrowTheServiceError) {
  struct Case {
    const char* name;
    std::function<void(FakeCaptureStream&)> script;
    bool expectStarted;
  };
  // The scripts capture this by reference, so it has to outlive the loop that runs them.
  const PlatformError error{"capture", 7, "the display went away"};
  const std::vector<Case> cases = {
      {"start completion error",
       [&](FakeCaptureStream& s) { s.setStartOutcome(error, FakeCaptureStream::CompletionThread::Other); }, true},
      {"screen output refused", [&](FakeCaptureStream& s) { s.failAddOutput(StreamOutputType::Screen, error); }, false},
      {"audio output refused", [&](FakeCaptureStream& s) { s.failAddOutput(StreamOutputType::Audio, error); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderRig rig;
    // Needed for the audio case: without system audio no audio output is added, and its refusal
    // would go unnoticed.
    rig.options.systemAudio = true;
    c.script(rig.stream());
    // Kept outside the try block, so an exception from construction is not mistaken for the one
    // expected from start.
    rig.make();
    try {
      rig.recorder->start(ContentFilter{}, StreamConfiguration{}, rig.service);
      // Unlike FAIL, this records the failure and lets the remaining cases run.
      ADD_FAILURE() << "start succeeded";
    } catch (const PlatformException& e) {
      EXPECT_EQ(e.error().message, "the display went away");
      EXPECT_EQ(e.error().code, 7);
    }
    // Outputs are added before the capture starts, so a refused one leaves the count at 0. A
    // completion error comes after the start call, which has been counted by then.
    EXPECT_EQ(rig.stream().startCount(), c.expectStarted ? 1 : 0);
    EXPECT_TRUE(rig.host.lines().empty());
  }
}

}  // namespace
}  // namespace vellmore::testing
