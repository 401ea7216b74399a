// The Recorder with the real FFmpeg writer: 1080p frames and stereo audio paced at 30 fps
// through the fake stream, then finish; ffprobe reads the file back.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <thread>

#include "engine/recorder_rig.h"
#include "platform/ffmpeg/ffmpeg_writer.h"
#include "support/subprocess.h"

namespace vellmore::testing {
namespace {

TEST(RecorderWithFfmpegWriter, WritesH264HighAndAacForTheMeasuredDuration) {
  RecorderRig rig;
  rig.options.systemAudio = true;
  rig.options.fps = 30;
  auto factory = makeFfmpegWriterFactory();
  RecorderEnvironment environment{*factory, rig.clock, rig.host.channel(), false, std::chrono::seconds(5),
                                  std::chrono::seconds(30)};
  auto recorder = std::make_shared<Recorder>(rig.options, 1920, 1080, environment);
  recorder->start(ContentFilter{}, StreamConfiguration{}, rig.service);

  constexpr int kFrames = 60;
  constexpr int64_t kAudioFramesPerChunk = 1600;  // 1/30 s at 48 kHz
  const double firstSecond = 500.0;
  // Paced like a real source, so the real-time inputs see a frame every 1/30 s.
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_until(begin + std::chrono::microseconds(33'333) * i);
    const double at = firstSecond + i / 30.0;
    auto image = ImageBuffer::allocate(1920, 1080);
    // A bright band that moves down the picture.
    const int32_t band = (i * 16) % 1000;
    std::memset(image->mutableBgra() + static_cast<size_t>(band) * static_cast<size_t>(image->strideBytes()), 0xff,
                static_cast<size_t>(image->strideBytes()) * 80);
    rig.stream().push(SampleBuffer::makeVideo(image,
                                              SampleTiming{hostSeconds(1.0 / 30.0), hostSeconds(at), MediaTime::invalid()},
                                              FrameStatus::Complete),
                      StreamOutputType::Screen);

    auto audio = std::make_shared<AudioData>();
    audio->interleaved.resize(static_cast<size_t>(kAudioFramesPerChunk * 2));
    for (int64_t f = 0; f < kAudioFramesPerChunk; ++f) {
      const float value = 0.2f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(f) / 48000.0));
      audio->interleaved[static_cast<size_t>(f * 2)] = value;
      audio->interleaved[static_cast<size_t>(f * 2 + 1)] = value;
    }
    rig.stream().push(SampleBuffer::makeAudio(audio, SampleTiming{MediaTime::make(kAudioFramesPerChunk, 48000),
                                                                  hostSeconds(at), hostSeconds(at)}),
                      StreamOutputType::Audio);
  }

  EXPECT_EQ(RecorderRig::exitStatusOf([&] { recorder->finish(); }), 0);
  const auto stopped = rig.host.eventsOfType("stopped");
  ASSERT_EQ(stopped.size(), 1u) << rig.host.lines().back();
  const int64_t durationMs = stopped[0]["durationMs"];
  EXPECT_EQ(durationMs, 1966);  // 59 frame intervals of 1/30 s

  const auto probe = runCommand({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json",
                                 rig.options.output});
  ASSERT_EQ(probe.status, 0);
  const auto info = nlohmann::json::parse(probe.out);
  const nlohmann::json* video = nullptr;
  const nlohmann::json* audio = nullptr;
  for (const auto& stream : info["streams"]) {
    if (stream["codec_type"] == "video") video = &stream;
    if (stream["codec_type"] == "audio") audio = &stream;
  }
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["profile"], "High");
  EXPECT_EQ((*video)["width"], 1920);
  EXPECT_EQ((*video)["height"], 1080);
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_EQ((*audio)["sample_rate"], "48000");
  EXPECT_EQ((*audio)["channels"], 2);
  const double fileSeconds = std::stod(info["format"]["duration"].get<std::string>());
  // The last frame is shown for one frame interval past durationMs; audio may run a
  // chunk longer.
  EXPECT_NEAR(fileSeconds * 1000.0, static_cast<double>(durationMs), 120.0);
}

}  // namespace
}  // namespace vellmore::testing
