// System audio follows what the user hears, end to end: the recorder with its own Xvfb and
// sound server (PulseAudio, or PipeWire with WirePlumber and pipewire-pulse), two outputs
// each playing a tone of its own and a microphone playing a third; halfway through the
// recording the default output changes, the output in use (or every output) goes, the
// server restarts, or a server that was down as the recording began starts.
// Each half of the file's audio must hold the tone of the output the user heard then,
// never the microphone's, and the audio must end with the video.
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pulse/sound_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace vellmore::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kFirstTone = 440;    // plays into output "first", the default at the start
constexpr int kSecondTone = 1000;  // plays into output "second"
constexpr int kMicrophoneTone = 3000;
constexpr int kRate = 48000;

enum class Change { SwitchDefault, UnplugInUse, UnplugEveryOutput, RestartServer, ServerStartsLater };

struct Case {
  const char* name;
  SoundServerKind server;
  Change change;
  bool microphone;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Mono samples (the two channels averaged) of the file's audio, at 48 kHz.
std::vector<float> decodedAudio(const std::string& path) {
  const auto result =
      runCommand({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-ac", "1", "-ar", "48000", "-f", "f32le", "-"});
  std::vector<float> samples(result.out.size() / sizeof(float));
  std::memcpy(samples.data(), result.out.data(), samples.size() * sizeof(float));
  return samples;
}

// The amplitude of the sine of `hz` in samples [from, to) (Goertzel).
double toneAmplitude(const std::vector<float>& samples, size_t from, size_t to, int hz) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
  double previous = 0, beforePrevious = 0;
  for (size_t i = from; i < to; ++i) {
    const double current = samples[i] + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(to - from);
}

// Seconds of each stream type the file holds ("audio", "video").
std::map<std::string, double> streamDurations(const std::string& path) {
  const auto result = runCommand(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "json", path});
  std::map<std::string, double> durations;
  const json streams = json::parse(result.out, nullptr, false).value("streams", json::array());
  for (const auto& stream : streams)
    durations[stream.value("codec_type", "")] = std::stod(stream.value("duration", "0"));
  return durations;
}

class FollowOutput : public ::testing::TestWithParam<Case> {};

TEST_P(FollowOutput, EachHalfHoldsTheToneTheUserHeard) {
  const Case& c = GetParam();
  SoundServer sound(c.server);
  // Both outputs and the microphone play from the start, so each is running when followed.
  sound.addOutput("first");
  sound.addOutput("second");
  sound.setDefaultOutput("first");
  if (c.microphone) sound.addMicrophone(kMicrophoneTone);
  sound.playTone("first", kFirstTone);
  sound.playTone("second", kSecondTone);

  if (c.change == Change::ServerStartsLater) sound.kill();  // down as the recording starts

  Xvfb xvfb;
  TempDir directory("vellmore-follow");
  const std::string output = (directory.path() / "take.mp4").string();
  Subprocess::Options options;
  options.env = sound.clientEnvironment();
  options.env["DISPLAY"] = xvfb.display();
  Subprocess recorder({VELLMORE_RECORDER_PATH, "--output", output, "--system-audio"}, options);
  for (;;) {
    const auto line = recorder.readLine(30s);
    ASSERT_TRUE(line.has_value()) << "no started line";
    if (json::parse(*line, nullptr, false).value("type", "") == "started") break;
  }
  // Each stretch counts from when the server has linked the recorder to the output it
  // follows: a busy server may do that seconds after the recorder asked.
  if (c.change != Change::ServerStartsLater) sound.waitForMonitorRecorded("first");
  std::this_thread::sleep_for(2s);
  switch (c.change) {
    case Change::SwitchDefault:
      sound.setDefaultOutput("second");
      break;
    case Change::UnplugInUse:
      sound.removeOutput("first");
      break;
    case Change::UnplugEveryOutput:
      sound.removeOutput("second");
      sound.removeOutput("first");
      break;
    case Change::RestartServer:
    case Change::ServerStartsLater:
      // The new server's default output is the second one.
      sound.kill();
      sound.start();
      sound.addOutput("second");
      sound.addOutput("first");
      sound.setDefaultOutput("second");
      if (c.microphone) sound.addMicrophone(kMicrophoneTone);
      sound.playTone("first", kFirstTone);
      sound.playTone("second", kSecondTone);
      break;
  }
  if (c.change != Change::UnplugEveryOutput) sound.waitForMonitorRecorded("second");
  std::this_thread::sleep_for(3s);
  recorder.write("stop\n");
  const auto lines = recorder.readAllLines(30s);
  ASSERT_EQ(recorder.wait(30s), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(json::parse(lines.back(), nullptr, false).value("type", ""), "stopped") << lines.back();
  EXPECT_EQ(recorder.stderrText(), "");

  const auto samples = decodedAudio(output);
  ASSERT_GT(samples.size(), size_t{4 * kRate});
  // Before the change: 0.2 s to 1.6 s of the file. After it: its last 1.5 s save the end.
  const size_t firstFrom = kRate / 5, firstTo = kRate * 8 / 5;
  const size_t secondFrom = samples.size() - kRate * 17 / 10, secondTo = samples.size() - kRate / 5;
  const double firstHalf[] = {toneAmplitude(samples, firstFrom, firstTo, kFirstTone),
                              toneAmplitude(samples, firstFrom, firstTo, kSecondTone),
                              toneAmplitude(samples, firstFrom, firstTo, kMicrophoneTone)};
  const double secondHalf[] = {toneAmplitude(samples, secondFrom, secondTo, kFirstTone),
                               toneAmplitude(samples, secondFrom, secondTo, kSecondTone),
                               toneAmplitude(samples, secondFrom, secondTo, kMicrophoneTone)};
  // The tones play at 0.3; a player held up on a busy machine leaves gaps, so a tone
  // counts as heard from a third of that. Unheard ones measure below 0.001.
  if (c.change == Change::ServerStartsLater) {
    EXPECT_LT(std::max(firstHalf[0], firstHalf[1]), 0.02) << "a tone before there was a server";
  } else {
    EXPECT_GT(firstHalf[0], 0.1) << "the first output's tone before the change";
    EXPECT_LT(firstHalf[1], 0.02) << "the second output's tone before the change";
  }
  if (c.change == Change::UnplugEveryOutput) {
    // Nothing left to hear: silence, never the microphone in its place.
    EXPECT_LT(std::max(secondHalf[0], secondHalf[1]), 0.02) << "a tone after the last output went";
  } else {
    EXPECT_GT(secondHalf[1], 0.1) << "the second output's tone after the change";
  }
  // The server moves a player whose output goes, or stops being the default, to the new
  // default, so its tone is heard there; only a new server's players stay put.
  if (c.change == Change::RestartServer || c.change == Change::ServerStartsLater) {
    EXPECT_LT(secondHalf[0], 0.02) << "the first output's tone after the change";
  }
  EXPECT_LT(std::max(firstHalf[2], secondHalf[2]), 0.02) << "the microphone was recorded";

  const auto durations = streamDurations(output);
  ASSERT_EQ(durations.count("audio"), 1u);
  ASSERT_EQ(durations.count("video"), 1u);
  // The audio track ends with the picture, however late the sound came in before the stop;
  // decoded, it runs on to the end of its last AAC frame (1024 samples).
  const double videoSeconds = durations.at("video");
  EXPECT_NEAR(durations.at("audio"), videoSeconds, 0.001);
  const double decodedSeconds = static_cast<double>(samples.size()) / kRate;
  EXPECT_GE(decodedSeconds, videoSeconds - 0.001);
  EXPECT_LE(decodedSeconds, videoSeconds + 1024.0 / kRate + 0.001);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FollowOutput,
    ::testing::Values(
        Case{"PulseAudioSwitchDefault", SoundServerKind::PulseAudio, Change::SwitchDefault, true},
        Case{"PulseAudioUnplugWithMicrophone", SoundServerKind::PulseAudio, Change::UnplugInUse, true},
        Case{"PulseAudioUnplugWithoutMicrophone", SoundServerKind::PulseAudio, Change::UnplugInUse, false},
        Case{"PulseAudioUnplugEveryOutput", SoundServerKind::PulseAudio, Change::UnplugEveryOutput, true},
        Case{"PulseAudioRestart", SoundServerKind::PulseAudio, Change::RestartServer, true},
        Case{"PulseAudioStartsLater", SoundServerKind::PulseAudio, Change::ServerStartsLater, true},
        Case{"PipeWireSwitchDefault", SoundServerKind::PipeWire, Change::SwitchDefault, true},
        Case{"PipeWireUnplugWithMicrophone", SoundServerKind::PipeWire, Change::UnplugInUse, true},
        Case{"PipeWireUnplugWithoutMicrophone", SoundServerKind::PipeWire, Change::UnplugInUse, false},
        Case{"PipeWireUnplugEveryOutput", SoundServerKind::PipeWire, Change::UnplugEveryOutput, true},
        Case{"PipeWireRestart", SoundServerKind::PipeWire, Change::RestartServer, true},
        Case{"PipeWireStartsLater", SoundServerKind::PipeWire, Change::ServerStartsLater, true}),
    caseName);

}  // namespace
}  // namespace vellmore::testing
