// Audio/video sync of a recording with system audio: a window flashes white while a beep
// plays at the same host moment; in the file, each flash and its beep must start together
// (within 30 ms), also after pauses, and a flash made while paused must not be there.
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "avsync/av_sync_analysis.h"
#include "avsync/sync_rig.h"
#include "support/subprocess.h"

namespace vellmore::testing::avsync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kToleranceMs = 30.0;
// Each pair's error holds up to half a frame of sampling (the flash lands anywhere between
// two captures); over the pairs that averages out, so a constant offset shows in the mean.
constexpr double kMeanToleranceMs = 12.0;
constexpr int64_t kFps = 60;  // finer sampling of the flash than the default 30

class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (fs::temp_directory_path() / "vellmore-avsync-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The measuring instrument on a file made by ffmpeg with known times: a flash that starts
// at a frame and beeps a known distance from it, in a plain and a fragmented MP4.
struct KnownFile {
  const char* name;
  std::vector<const char*> muxerOptions;
};

class SyncInstrument : public ::testing::TestWithParam<KnownFile> {};

TEST_P(SyncInstrument, ReadsKnownFlashAndBeepTimes) {
  TempDirectory directory;
  const std::string file = (directory.path() / "known.mp4").string();
  // Flashes from 1.0 s and 2.0 s (frame-aligned at 30 fps); beeps at 1.020 s and 1.985 s.
  std::vector<std::string> command = {
      "ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
      "color=black:s=320x240:r=30:d=3,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:"
      "enable='between(t,1,1.29)+between(t,2,2.29)'",
      "-f", "lavfi", "-i",
      "aevalsrc='0.5*sin(2*PI*1000*t)*(between(t,1.02,1.07)+between(t,1.985,2.035))':s=48000:d=3",
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "160k"};
  for (const char* option : GetParam().muxerOptions) command.emplace_back(option);
  command.push_back(file);
  ASSERT_EQ(runCommand(command).status, 0);

  const auto frames = frameLevels(file, Region{40, 40, 240, 160});
  ASSERT_GE(frames.size(), 85u);
  const auto video = videoOnsets(frames, 128.0, 1.0 / 30);
  const auto audio = audioOnsets(decodedAudio(file), 48000, 0.1f, 0.1);
  ASSERT_EQ(video.size(), 2u);
  ASSERT_EQ(audio.size(), 2u);
  // A fragmented file shifts both tracks by the AAC priming; what counts is that they
  // stay together. The estimate puts each change half a frame before its first bright frame.
  const double shift = video[0].firstBrightPtsSec - 1.0;
  EXPECT_NEAR(video[1].firstBrightPtsSec - shift, 2.0, 0.001);
  EXPECT_NEAR(video[0].estimateSec - shift, 1.0 - 1.0 / 60, 0.001);
  EXPECT_NEAR(audio[0] - shift, 1.020, 0.002);
  EXPECT_NEAR(audio[1] - shift, 1.985, 0.002);
}

INSTANTIATE_TEST_SUITE_P(Files, SyncInstrument,
                         ::testing::Values(KnownFile{"Plain", {}},
                                           KnownFile{"Fragmented", {"-movflags", "+frag_keyframe+empty_moov+default_base_moof"}}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(AvSync, FlashesAndBeepsStayTogetherAcrossPauses) {
  const auto rig = SyncRig::make(RigSettings{});
  TempDirectory directory;
  const std::string output = (directory.path() / "sync.mp4").string();
  const auto started = rig->startRecording(output, {"--fps", std::to_string(kFps)});
  const int64_t width = started.value("width", int64_t{0});
  const int64_t height = started.value("height", int64_t{0});
  ASSERT_GT(width, 0);

  std::vector<Cue> recorded;
  auto flashes = [&](int count) {
    for (int i = 0; i < count; ++i) {
      recorded.push_back(rig->flash(300ms));
      std::this_thread::sleep_for(700ms);
    }
  };
  std::this_thread::sleep_for(1s);
  flashes(2);
  // A flash while paused: cut from the file with the rest of the pause.
  rig->pause();
  std::this_thread::sleep_for(300ms);
  rig->flash(300ms);
  std::this_thread::sleep_for(500ms);
  rig->resume();
  std::this_thread::sleep_for(700ms);
  flashes(2);
  rig->pause();
  std::this_thread::sleep_for(600ms);
  rig->resume();
  std::this_thread::sleep_for(700ms);
  flashes(2);
  rig->stop();

  const SyncReport report = measureSync(output, rig->windowRegion(width, height), kFps, recorded);
  const std::string table = describe(report, recorded);
  std::cout << table;
  EXPECT_EQ(report.problem, "") << table;
  double sumMs = 0;
  for (size_t i = 0; i < report.pairs.size(); ++i) {
    EXPECT_LE(std::fabs(report.pairs[i].errorMs), kToleranceMs) << "pair " << i + 1 << "\n" << table;
    sumMs += report.pairs[i].errorMs;
  }
  if (!report.pairs.empty()) {
    EXPECT_LE(std::fabs(sumMs / static_cast<double>(report.pairs.size())), kMeanToleranceMs) << "mean error\n" << table;
  }
}

}  // namespace
}  // namespace vellmore::testing::avsync
