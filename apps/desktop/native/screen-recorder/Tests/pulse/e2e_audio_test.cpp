// System audio in the recorder's file, end to end: own Xvfb, own PulseAudio, a tone.
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pulse/pulse_daemon.h"
#include "support/subprocess.h"
#include "support/xvfb.h"

namespace vellmore::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets its own display, sound server and temporary directory. record() has to finish
// first, because audioStreams() and decodedAudio() read the file it leaves at output.
class AudioEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable string that then
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "vellmore-audio-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory = pattern;
    output = (directory / "take.mp4").string();
    daemon.keepSinkRunning();
  }
  void TearDown() override { fs::remove_all(directory); }

  // Records while `during` runs after "started"; returns the recorder's exit status.
  int record(const std::vector<std::string>& extra, const std::function<void()>& during) {
    std::vector<std::string> args = {VELLMORE_RECORDER_PATH, "--output", output};
    args.insert(args.end(), extra.begin(), extra.end());
    Subprocess::Options options;
    options.env = daemon.clientEnvironment();
    options.env["DISPLAY"] = xvfb.display();
    Subprocess recorder(args, options);
    for (;;) {
      const auto line = recorder.readLine(20s);
      if (!line) {
        ADD_FAILURE() << "no started line";
        return -1;
      }
      if (json::parse(*line, nullptr, false).value("type", "") == "started") break;
    }
    during();
    // Recording ends only on this request. The remaining output is read before the wait, and a
    // missing exit status becomes -1, which the callers' comparison with 0 rejects.
    recorder.write("stop\n");
    recorder.readAllLines(30s);
    return recorder.wait(30s).value_or(-1);
  }
  json audioStreams() {
    const auto result = runCommand({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                    "stream=codec_name,sample_rate,channels", "-of", "json", output});
    // Without this check a failed probe could pass for a file without audio, since a missing
    // "streams" entry reads as null, which also counts as empty.
    EXPECT_EQ(result.status, 0);
    return json::parse(result.out, nullptr, false)["streams"];
  }
  // The audio track decoded to interleaved stereo float samples at 48 kHz.
  std::vector<float> decodedAudio() {
    const auto result = runCommand({"ffmpeg", "-v", "error", "-i", output, "-map", "0:a", "-ac", "2", "-ar", "48000",
                                    "-f", "f32le", "-"});
    // The division drops any trailing bytes that don't make up a whole float, which keeps the copy
    // within both buffers.
    std::vector<float> samples(result.out.size() / sizeof(float));
    std::memcpy(samples.data(), result.out.data(), samples.size() * sizeof(float));
    return samples;
  }

  Xvfb xvfb;
  PulseDaemon daemon;
  fs::path directory;
  std::string output;
};

// Both from and count are in interleaved values, not frames. The sum stops at the end of the
// samples but is still divided by count, so a range running past the end reads too low.
double rms(const std::vector<float>& samples, size_t from, size_t count) {
  double squares = 0;
  for (size_t i = from; i < from + count && i < samples.size(); ++i) squares += double(samples[i]) * samples[i];
  return std::sqrt(squares / static_cast<double>(count));
}

TEST_F(AudioEndToEnd, ToneIsRecordedAtItsLevelWithSilenceAround) {
  const std::string tone = (directory / "tone.wav").string();
  ASSERT_EQ(runCommand({"sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "1.0", "sine", "440", "vol", "0.5"})
                .status,
            0);
  ASSERT_EQ(record({"--system-audio"},
                   [&] {
                     std::this_thread::sleep_for(600ms);
                     EXPECT_EQ(daemon.run({"paplay", tone}), 0);
                     std::this_thread::sleep_for(600ms);
                   }),
            0);
  const json streams = audioStreams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], "aac");
  EXPECT_EQ(streams[0]["sample_rate"], "48000");
  EXPECT_EQ(streams[0]["channels"], 2);

  const auto samples = decodedAudio();
  // One second of stereo values, 96000, also keeps the subtraction of 28800 for the closing check
  // from wrapping below zero.
  ASSERT_GT(samples.size(), size_t{48000 * 2});
  constexpr size_t kWindow = 9600;  // 100 ms of stereo values
  double loudest = 0;
  size_t loudWindows = 0;
  for (size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    const double level = rms(samples, at, kWindow);
    loudest = std::max(loudest, level);
    // A full window of tone measures about 0.354, so one needs roughly 72% tone to count. A
    // one-second tone fills at least nine windows wherever it starts.
    if (level > 0.3) ++loudWindows;
  }
  EXPECT_NEAR(loudest, 0.5 / std::sqrt(2.0), 0.04);
  EXPECT_GE(loudWindows, 8u);  // about a second of tone
  // These 400 ms lie within the 600 ms pause before playback.
  EXPECT_LT(rms(samples, 0, 4 * kWindow), 0.005) << "before the tone";
  EXPECT_LT(rms(samples, samples.size() - 3 * kWindow, 3 * kWindow), 0.005) << "after the tone";
}

TEST_F(AudioEndToEnd, NoAudioTrackWithoutTheOption) {
  ASSERT_EQ(record({}, [] { std::this_thread::sleep_for(800ms); }), 0);
  EXPECT_TRUE(audioStreams().empty());
}

}  // namespace
}  // namespace vellmore::testing
