// The MP4 writer over FFmpeg, checked through the files it writes (ffprobe, ffmpeg).
#include <signal.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "platform/ffmpeg/ffmpeg_writer.h"
#include "support/mp4_boxes.h"
#include "support/subprocess.h"
#include "writer_test_support.h"

namespace vellmore::testing {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kFrame30 = kSecond / 30;

// Time of the first sample at or after `fromSeconds` whose level exceeds `threshold`.
double onsetSeconds(const std::vector<float>& audio, double fromSeconds, float threshold = 0.1f) {
  for (auto index = static_cast<size_t>(fromSeconds * 48000); index < audio.size(); ++index) {
    if (std::fabs(audio[index]) > threshold) return static_cast<double>(index) / 48000.0;
  }
  return -1.0;
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

float peakBetween(const std::vector<float>& audio, double fromSeconds, double toSeconds) {
  float peak = 0.0f;
  const auto end = std::min(audio.size(), static_cast<size_t>(toSeconds * 48000));
  for (auto index = static_cast<size_t>(fromSeconds * 48000); index < end; ++index) peak = std::max(peak, std::fabs(audio[index]));
  return peak;
}

TEST(FfmpegWriter, WritesHighProfileVideoOfTheSessionLength) {
  TempDir dir;
  const std::string path = dir.file("video.mp4");
  const int64_t start = 50 * kSecond;  // host-clock times: the file starts at zero
  auto session = WriterUnderTest::start(path, videoSettings(1920, 1080, 30), false, start);
  EXPECT_EQ(session.writer->status(), WriterStatus::Writing);
  const auto grey = solidImage(1920, 1080, {90, 90, 90});
  const auto white = solidImage(1920, 1080, {250, 250, 250});
  for (int frame = 0; frame < 90; ++frame) {
    session.appendWaiting(*session.video, videoSample(frame % 2 == 0 ? grey : white, start + frame * kFrame30));
  }
  const int64_t lastPts = start + 89 * kFrame30;
  ASSERT_TRUE(session.finish(lastPts));
  EXPECT_EQ(session.writer->status(), WriterStatus::Completed);
  EXPECT_FALSE(session.writer->error().has_value());

  const auto probed = probe(path);
  const auto* video = streamOfType(probed, "video");
  ASSERT_NE(video, nullptr) << probed.dump();
  EXPECT_EQ(video->value("codec_name", ""), "h264");
  EXPECT_EQ(video->value("profile", ""), "High");
  EXPECT_EQ(video->value("width", 0), 1920);
  EXPECT_EQ(video->value("height", 0), 1080);
  EXPECT_EQ(video->value("nb_read_frames", ""), "90");
  const double sessionSeconds = static_cast<double>(lastPts - start) / 1e9;
  const double fileSeconds = jsonSeconds(probed["format"]["duration"]);
  EXPECT_GE(fileSeconds, sessionSeconds - 0.001);
  EXPECT_LE(fileSeconds, sessionSeconds + 1.0 / 30 + 0.001);
  EXPECT_EQ(decodeErrors(path), "");
}

// The finished file's header states its length (mvhd, mehd, each tkhd and mdhd), equal to
// what the fragments hold, and it has no random-access index that could point between key
// frames. A killed file keeps the muxer's own header, without a length (tested below).
TEST(FfmpegWriter, HeaderStatesTheLengthTheFragmentsHold) {
  TempDir dir;
  const std::string path = dir.file("length.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(640, 360, 30), true);
  const auto image = solidImage(640, 360, {30, 60, 90});
  // Frames at an uneven rate with a still stretch, audio throughout.
  int64_t ns = 0;
  for (int frame = 0; ns < 5 * kSecond; ++frame, ns += (frame % 40 < 30 ? kFrame30 : kSecond / 7)) {
    session.appendWaiting(*session.video, videoSample(frame % 40 < 30 ? solidImage(640, 360, {static_cast<uint8_t>(frame), 60, 90}) : image, ns));
  }
  for (int64_t audioNs = 0; audioNs < ns; audioNs += kSecond / 100) session.appendWaiting(*session.audio, toneSample(480, audioNs));
  ASSERT_TRUE(session.finish(ns - kFrame30));
  ASSERT_EQ(session.writer->status(), WriterStatus::Completed);

  const Mp4File file = readMp4(path);
  ASSERT_EQ(file.error, "");
  ASSERT_EQ(file.tracks.size(), 2u);
  EXPECT_EQ(headerLengthProblems(file, 1.0 / 30), "");
  EXPECT_FALSE(file.hasMfra);
  const Mp4Track* video = file.trackOfHandler("vide");
  ASSERT_NE(video, nullptr);
  const double stated = static_cast<double>(file.mvhdDuration) / file.movieTimescale;
  EXPECT_NEAR(stated, static_cast<double>(video->fragmentsEnd()) / video->timescale, 0.002);
  EXPECT_NEAR(jsonSeconds(probe(path)["format"]["duration"]), stated, 0.002);
  EXPECT_EQ(decodeErrors(path), "");
}

// The frame grid: one sample per frame interval, each lasting one interval, whatever the
// appended frames' times. Each case appends frames of distinct greys and says which frame
// each interval must show, as runs from an interval on.
struct GridCase {
  const char* name;
  int64_t fps;
  std::vector<double> times;  // of the appended frames, seconds
  std::vector<std::pair<int, int>> runs;  // (first interval, frame index shown from there)
  int intervals;                          // samples in the file
};

class FrameGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(FrameGrid, EveryIntervalHasOneSampleShowingTheNearestFrame) {
  const GridCase& test = GetParam();
  constexpr int kWidth = 64, kHeight = 48;
  TempDir dir;
  const std::string path = dir.file("grid.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(kWidth, kHeight, test.fps), false);
  const auto grey = [](size_t frame) { return static_cast<uint8_t>(20 + 22 * frame); };
  for (size_t frame = 0; frame < test.times.size(); ++frame) {
    const uint8_t level = grey(frame);
    session.appendWaiting(*session.video, videoSample(solidImage(kWidth, kHeight, {level, level, level}),
                                                      static_cast<int64_t>(std::llround(test.times[frame] * 1e9))));
  }
  ASSERT_TRUE(session.finish(static_cast<int64_t>(std::llround(test.times.back() * 1e9))));
  ASSERT_EQ(session.writer->status(), WriterStatus::Completed);
  EXPECT_EQ(decodeErrors(path), "");

  const auto result = runCommand({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                  "packet=pts_time,duration_time", "-of", "csv=p=0", path});
  std::vector<std::pair<double, double>> packets;  // time, duration
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma != std::string::npos) packets.emplace_back(std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1)));
  }
  const double interval = 1.0 / static_cast<double>(test.fps);
  ASSERT_EQ(packets.size(), static_cast<size_t>(test.intervals)) << result.out;
  for (size_t index = 0; index < packets.size(); ++index) {
    EXPECT_NEAR(packets[index].first, static_cast<double>(index) * interval, 1e-4) << index;
    EXPECT_NEAR(packets[index].second, interval, 1e-4) << index;
  }
  EXPECT_EQ(trimmed(runCommand({"mediainfo", "--Inform=Video;%FrameRate_Mode%", path}).out), "CFR");

  const auto rgb = allFramesRgb(path);
  constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 3;
  ASSERT_EQ(rgb.size(), static_cast<size_t>(test.intervals) * kFrameBytes);
  for (size_t run = 0; run < test.runs.size(); ++run) {
    const int end = run + 1 < test.runs.size() ? test.runs[run + 1].first : test.intervals;
    for (int index = test.runs[run].first; index < end; ++index) {
      const uint8_t shown = rgb[static_cast<size_t>(index) * kFrameBytes + (24u * kWidth + 32u) * 3u];
      EXPECT_NEAR(shown, grey(static_cast<size_t>(test.runs[run].second)), 6) << "interval " << index;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    FfmpegWriter, FrameGrid,
    ::testing::Values(
        // Frames up to 12 ms off their interval keep it.
        GridCase{"jitter", 30, {0.0, 0.045, 0.0547, 0.1, 0.1453, 0.1547}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, 6},
        // Drops and a still stretch: the intervals between repeat the frame before.
        GridCase{"gaps", 30, {0.0, 0.0333, 0.1, 0.5, 0.5333, 2.0, 2.1},
                 {{0, 0}, {1, 1}, {3, 2}, {15, 3}, {16, 4}, {60, 5}, {63, 6}}, 64},
        // Two frames nearest one interval: the newer shows, but the file's first picture stays.
        GridCase{"two_in_one_interval", 30, {0.0, 0.010, 0.030, 0.040, 0.0667}, {{0, 0}, {1, 3}, {2, 4}}, 3},
        // A late frame takes the next interval; the one it missed repeats the picture before.
        GridCase{"late", 30, {0.0, 0.0333, 0.085, 0.1333}, {{0, 0}, {1, 1}, {3, 2}, {4, 3}}, 5},
        GridCase{"fps_25", 25, {0.0, 0.04, 0.2}, {{0, 0}, {1, 1}, {5, 2}}, 6},
        GridCase{"fps_60", 60, {0.0, 0.0166, 0.05}, {{0, 0}, {1, 1}, {3, 2}}, 4}),
    [](const ::testing::TestParamInfo<GridCase>& param) { return std::string(param.param.name); });

// Video frame times of a file, in seconds.
std::vector<double> framePtsSeconds(const std::string& path) {
  const auto result = runCommand({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=pts_time", "-of", "csv=p=0", path});
  std::vector<double> written;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) written.push_back(std::stod(line));
  }
  return written;
}

// `image` re-sent every 100 ms from `firstTick` to `lastTick` (tenths of a second), as the
// capture refreshes a still screen.
void appendRefreshes(WriterUnderTest& session, const std::shared_ptr<const ImageBuffer>& image, int firstTick,
                     int lastTick) {
  for (int tick = firstTick; tick <= lastTick; ++tick)
    session.appendWaiting(*session.video, videoSample(image, tick * kSecond / 10));
}

TEST(FfmpegWriter, AStillScreenKeepsASampleEveryIntervalAndItsLength) {
  TempDir dir;
  const std::string path = dir.file("still.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(640, 360, 30), false);
  // A still screen: one picture re-sent every 100 ms for 3 s, as the capture refreshes it.
  appendRefreshes(session, solidImage(640, 360, {40, 40, 40}), 0, 30);
  ASSERT_TRUE(session.finish(3 * kSecond));
  ASSERT_EQ(session.writer->status(), WriterStatus::Completed);

  // The picture, then skip frames (between x264's pictures for a second, after a drained x264
  // later); the last refresh ends the file.
  const auto packets = videoPackets(path);
  ASSERT_EQ(packets.size(), 91u);
  for (size_t index = 0; index < packets.size(); ++index) {
    EXPECT_NEAR(packets[index].seconds, static_cast<double>(index) / 30, 1e-4) << index;
    if (index > 0) {
      EXPECT_LE(packets[index].bytes, 32) << index;
    }
  }
  EXPECT_NEAR(jsonSeconds(probe(path)["format"]["duration"]), 3.0 + 1.0 / 30, 0.002);
}

// A picture, a still stretch, a small change, and another still stretch, as a screen where
// someone reads and then clicks. Every frame must decode to the picture on screen at its
// time in both players, the still stretches must cost a few bytes a frame, and seeking into
// a stretch must land on its picture.
TEST(FfmpegWriter, StillScreenFramesDecodeToTheirPictureAndAChangeShowsAtOnce) {
  constexpr int kWidth = 320, kHeight = 240;
  TempDir dir;
  const std::string path = dir.file("still-change.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(kWidth, kHeight, 30), false);
  // Moving for 0.3 s, still until 3.3 s, then a 32x32 square turns white at 3.4 s and stays.
  std::shared_ptr<const ImageBuffer> shown;
  for (int frame = 0; frame < 10; ++frame) {
    shown = solidImage(kWidth, kHeight, {static_cast<uint8_t>(60 + 10 * frame), 90, 120});
    session.appendWaiting(*session.video, videoSample(shown, frame * kFrame30));
  }
  appendRefreshes(session, shown, 4, 33);
  auto changed = ImageBuffer::allocate(kWidth, kHeight);
  std::memcpy(changed->mutableBgra(), shown->bgra(), static_cast<size_t>(kWidth) * kHeight * 4);
  for (int y = 100; y < 132; ++y) std::memset(changed->mutableBgra() + (y * kWidth + 140) * 4, 255, 32 * 4);
  appendRefreshes(session, changed, 34, 60);
  ASSERT_TRUE(session.finish(6 * kSecond));
  ASSERT_EQ(session.writer->status(), WriterStatus::Completed);
  EXPECT_EQ(decodeErrors(path), "");

  const auto packets = videoPackets(path);
  ASSERT_GE(packets.size(), 16u);
  size_t keyFrames = 0;
  for (const auto& packet : packets) {
    if (packet.key) {
      ++keyFrames;
      // The first frame, and the change after the still stretch.
      EXPECT_TRUE(std::abs(packet.seconds) < 0.001 || std::abs(packet.seconds - 3.4) < 0.001) << packet.seconds;
    }
    // One second into a still stretch, its frames are skip frames of a few bytes.
    const bool stillForASecond = (packet.seconds >= 1.3 && packet.seconds < 3.35) || packet.seconds >= 4.4;
    if (stillForASecond) {
      EXPECT_LE(packet.bytes, 32) << packet.seconds;
    }
  }
  EXPECT_EQ(keyFrames, 2u);

  const auto times = framePtsSeconds(path);
  ASSERT_EQ(times.size(), packets.size());
  const auto* changedTime = std::find_if(times.data(), times.data() + times.size(), [](double t) { return t > 3.39; });
  ASSERT_NE(changedTime, times.data() + times.size());
  EXPECT_NEAR(*changedTime, 3.4, 0.001);  // the change has its own frame, at its own time
  constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 3;
  const auto expectFrames = [&](const std::vector<uint8_t>& rgb, const char* player) {
    SCOPED_TRACE(player);
    ASSERT_EQ(rgb.size(), times.size() * kFrameBytes);
    for (size_t frame = 0; frame < times.size(); ++frame) {
      const uint8_t* pixels = rgb.data() + frame * kFrameBytes;
      const auto at = [&](int x, int y) { return pixels + (static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 3; };
      const bool afterChange = times[frame] > 3.39;
      // Outside the square: the last moving picture from 0.3 s on.
      if (times[frame] >= 0.3) {
        EXPECT_NEAR(at(40, 40)[0], 120, 12) << times[frame];
        EXPECT_NEAR(at(40, 40)[2], 150, 12) << times[frame];
      }
      EXPECT_NEAR(at(156, 116)[1], afterChange ? 255 : 90, 12) << times[frame];
    }
  };
  expectFrames(allFramesRgb(path), "ffmpeg");
  expectFrames(allFramesRgbGstreamer(path), "GStreamer");

  // Seeking into either still stretch shows its picture.
  for (const auto& [seconds, square] : {std::pair{2.2, 90}, std::pair{5.1, 255}}) {
    const std::string frame = path + ".seek.rgb";
    ASSERT_EQ(runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", std::to_string(seconds), "-i", path, "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", frame}).status, 0);
    std::ifstream file(frame, std::ios::binary);
    const std::vector<uint8_t> rgb((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(rgb.size(), kFrameBytes) << seconds;
    EXPECT_NEAR(rgb[(116u * kWidth + 156u) * 3 + 1], square, 12) << seconds;
    EXPECT_NEAR(rgb[(40u * kWidth + 40u) * 3 + 2], 150, 12) << seconds;
  }
}

// Key frames: every two seconds of frames at the nominal rate, and at least every two
// seconds of media time when frames come slower. A still screen gets none after its first:
// its skip frames need only the picture before them.
struct KeyFrameCase {
  const char* name;
  int64_t frameIntervalNs;  // between appended frames
  bool stillPicture;        // one picture refreshed (repeats), else a new picture each time
  double seconds;
  double largestKeyGapSec;  // between key frames
  int64_t largestKeyGapFrames;
};

class KeyFrames : public ::testing::TestWithParam<KeyFrameCase> {};

TEST_P(KeyFrames, ComeEveryTwoSecondsOfFramesAndOfMediaTime) {
  const KeyFrameCase& test = GetParam();
  TempDir dir;
  const std::string path = dir.file("keys.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(320, 240, 30), false);
  const auto still = solidImage(320, 240, {40, 40, 40});
  int64_t lastNs = 0;
  for (int64_t ns = 0; ns <= static_cast<int64_t>(test.seconds * 1e9); ns += test.frameIntervalNs) {
    const auto shade = static_cast<uint8_t>(ns / test.frameIntervalNs % 200);
    session.appendWaiting(*session.video, videoSample(test.stillPicture ? still : solidImage(320, 240, {shade, 60, 90}), ns));
    lastNs = ns;
  }
  ASSERT_TRUE(session.finish(lastNs));
  ASSERT_EQ(session.writer->status(), WriterStatus::Completed);

  const auto result = runCommand({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                  "frame=pts_time,key_frame", "-of", "csv=p=0", path});
  std::vector<double> keyTimes;
  std::vector<int64_t> keyIndices;
  int64_t index = 0;
  double lastTime = 0;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');  // "key_frame,pts_time,"
    if (comma == std::string::npos) continue;
    lastTime = std::stod(line.substr(comma + 1));
    if (line.substr(0, comma) == "1") {
      keyTimes.push_back(lastTime);
      keyIndices.push_back(index);
    }
    ++index;
  }
  ASSERT_FALSE(keyTimes.empty());
  EXPECT_EQ(keyTimes.front(), 0.0);
  keyTimes.push_back(lastTime);  // the end counts: the last stretch obeys the same bound
  keyIndices.push_back(index - 1);
  for (size_t key = 1; key < keyTimes.size(); ++key) {
    EXPECT_LE(keyTimes[key] - keyTimes[key - 1], test.largestKeyGapSec + 0.001) << key << ": " << result.out;
    EXPECT_LE(keyIndices[key] - keyIndices[key - 1], test.largestKeyGapFrames) << key;
  }
  // Not more key frames than the two rules ask for.
  EXPECT_LE(keyTimes.size() - 1, static_cast<size_t>(test.seconds / 2.0 * 1.1) + 2) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    FfmpegWriter, KeyFrames,
    ::testing::Values(KeyFrameCase{"nominal_rate", kFrame30, false, 6.5, 2.0, 60},
                      KeyFrameCase{"slow_frames", kSecond / 12, false, 6.5, 2.0, 60},
                      KeyFrameCase{"still_screen", kSecond / 10, true, 7.5, 7.5, 226}),
    [](const ::testing::TestParamInfo<KeyFrameCase>& param) { return std::string(param.param.name); });

TEST(FfmpegWriter, RepeatsShowThePictureTheyRepeat) {
  // Red, then blue from 0.1 s re-sent for a second and a half: the intervals before 0.1 s
  // repeat red, every later one is blue.
  TempDir dir;
  const std::string path = dir.file("repeats.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(320, 240, 30), false);
  session.appendWaiting(*session.video, videoSample(solidImage(320, 240, {0, 0, 255}), 0));
  appendRefreshes(session, solidImage(320, 240, {255, 0, 0}), 1, 15);
  ASSERT_TRUE(session.finish(15 * kSecond / 10));
  ASSERT_EQ(session.writer->status(), WriterStatus::Completed);

  const auto rgb = allFramesRgb(path);
  constexpr size_t kFrameBytes = 320u * 240u * 3u;
  ASSERT_EQ(rgb.size() % kFrameBytes, 0u);
  const size_t frames = rgb.size() / kFrameBytes;
  ASSERT_EQ(frames, 46u);  // every interval up to the last refresh at 1.5 s
  for (size_t frame = 0; frame < frames; ++frame) {
    const size_t centre = frame * kFrameBytes + (120u * 320u + 160u) * 3u;
    EXPECT_NEAR(rgb[centre], frame < 3 ? 255 : 0, 12) << frame;
    EXPECT_NEAR(rgb[centre + 2], frame < 3 ? 0 : 255, 12) << frame;
  }
}

TEST(FfmpegWriter, TheLastRefreshEndsTheFile) {
  // Ending before the picture was still for a second (x264 still running), and after (x264
  // drained): either way the intervals run up to the last refresh appended.
  for (const int lastTick : {7, 17}) {
    SCOPED_TRACE(lastTick);
    TempDir dir;
    const std::string path = dir.file("still-end.mp4");
    auto session = WriterUnderTest::start(path, videoSettings(640, 360, 30), false);
    appendRefreshes(session, solidImage(640, 360, {40, 40, 40}), 0, lastTick);
    ASSERT_TRUE(session.finish(lastTick * kSecond / 10));

    const auto written = framePtsSeconds(path);
    ASSERT_EQ(written.size(), static_cast<size_t>(lastTick * 3 + 1));
    EXPECT_NEAR(written.back(), lastTick / 10.0, 0.001);
    EXPECT_EQ(decodeErrors(path), "");
  }
}

TEST(FfmpegWriter, WritesAacStereoTrackEndingWithThePicture) {
  TempDir dir;
  const std::string path = dir.file("av.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(640, 360, 30), true);
  const auto image = solidImage(640, 360, {0, 0, 0});
  for (int tick = 0; tick < 300; ++tick) {  // 3 s of 10 ms audio chunks, a frame every 1/30 s
    const int64_t ns = tick * kSecond / 100;
    if (tick % 10 == 0 || tick % 10 == 3 || tick % 10 == 7) {
      session.appendWaiting(*session.video, videoSample(image, tick / 10 * kSecond / 10 + (tick % 10) / 3 * kFrame30));
    }
    session.appendWaiting(*session.audio, toneSample(480, ns));
  }
  const int64_t lastPts = 29 * kSecond / 10 + 2 * kFrame30;
  ASSERT_TRUE(session.finish(lastPts));
  ASSERT_EQ(session.writer->status(), WriterStatus::Completed);

  const auto probed = probe(path);
  const auto* audio = streamOfType(probed, "audio");
  const auto* video = streamOfType(probed, "video");
  ASSERT_NE(audio, nullptr) << probed.dump();
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(audio->value("codec_name", ""), "aac");
  EXPECT_EQ(audio->value("profile", ""), "LC");
  EXPECT_EQ(audio->value("sample_rate", ""), "48000");
  EXPECT_EQ(audio->value("channels", 0), 2);
  const double videoSeconds = jsonSeconds((*video)["duration"]);
  EXPECT_NEAR(jsonSeconds((*audio)["duration"]), videoSeconds, 1024.0 / 48000);
  const auto decoded = decodedAudio(path);
  EXPECT_NEAR(static_cast<double>(decoded.size()) / 48000, videoSeconds, 1024.0 / 48000);
  EXPECT_EQ(decodeErrors(path), "");
}

// Sound keeps coming after the last frame until the capture stops, and the end is known
// only at the finish: what lies past the picture's end is cut, however much of it came.
TEST(FfmpegWriter, AudioPastTheLastFrameIsCutAtThePictureEnd) {
  TempDir dir;
  const std::string path = dir.file("past.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(320, 240, 30), true);
  const auto image = solidImage(320, 240, {0, 0, 0});
  const int64_t lastFrameNs = 2 * kSecond;
  int64_t nextFrameNs = 0;
  // 0.6 s of sound past the last frame: more than the input queue holds, so most of it
  // reaches the encoder before the end is known.
  for (int64_t ns = 0; ns < lastFrameNs + 6 * kSecond / 10; ns += kSecond / 100) {
    for (; nextFrameNs <= std::min(ns, lastFrameNs); nextFrameNs += kFrame30)
      session.appendWaiting(*session.video, videoSample(image, nextFrameNs));
    session.appendWaiting(*session.audio, toneSample(480, ns));
  }
  ASSERT_TRUE(session.finish(nextFrameNs - kFrame30));
  ASSERT_EQ(session.writer->status(), WriterStatus::Completed);

  const auto probed = probe(path);
  const auto* audio = streamOfType(probed, "audio");
  const auto* video = streamOfType(probed, "video");
  ASSERT_NE(audio, nullptr) << probed.dump();
  ASSERT_NE(video, nullptr);
  const double videoSeconds = jsonSeconds((*video)["duration"]);
  EXPECT_NEAR(videoSeconds, 61.0 / 30, 1e-3);
  EXPECT_NEAR(jsonSeconds((*audio)["duration"]), videoSeconds, 1.0 / 48000);
  const auto decoded = decodedAudio(path);
  EXPECT_NEAR(static_cast<double>(decoded.size()) / 48000, videoSeconds, 1024.0 / 48000);
  EXPECT_EQ(decodeErrors(path), "");
}

// Audio placed by its times: holes become silence, overlaps are cut, so a tone starting
// at a given time is heard at that time of the file.
struct TimelineCase {
  const char* name;
  std::vector<std::pair<int64_t, int64_t>> silentChunks;  // (presentationNs, frames) before the marker
  int64_t markerNs;     // a loud tone starts here and runs to the end
  double quietUntil;    // file seconds that must be silent before the marker
};

class AudioTimeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(AudioTimeline, PlacesTheMarkerAtItsTime) {
  const TimelineCase& test = GetParam();
  TempDir dir;
  const std::string path = dir.file("timeline.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(320, 240, 30), true, kSecond);
  const auto image = solidImage(320, 240, {0, 0, 0});
  for (const auto& [ns, frames] : test.silentChunks) {
    auto silence = std::make_shared<AudioData>();
    silence->interleaved.assign(static_cast<size_t>(frames) * 2, 0.0f);
    session.appendWaiting(*session.audio, SampleBuffer::makeAudio(silence, SampleTiming{MediaTime::invalid(), MediaTime::fromNanoseconds(ns), MediaTime::invalid()}));
  }
  for (int64_t ns = test.markerNs; ns < 3 * kSecond; ns += kSecond / 100) session.appendWaiting(*session.audio, toneSample(480, ns));
  for (int frame = 0; frame <= 60; ++frame) session.appendWaiting(*session.video, videoSample(image, kSecond + frame * kFrame30));
  ASSERT_TRUE(session.finish(kSecond + 60 * kFrame30));
  ASSERT_EQ(session.writer->status(), WriterStatus::Completed);

  const auto decoded = decodedAudio(path);
  const double markerSeconds = static_cast<double>(test.markerNs - kSecond) / 1e9;
  EXPECT_LT(peakBetween(decoded, 0.0, test.quietUntil), 0.02f);
  EXPECT_NEAR(onsetSeconds(decoded, 0.0), markerSeconds, 0.005);
  EXPECT_GT(peakBetween(decoded, markerSeconds + 0.05, markerSeconds + 0.5), 0.3f);
  // Continuous to the end of the picture, no more.
  EXPECT_NEAR(static_cast<double>(decoded.size()) / 48000, 61.0 / 30, 1024.0 / 48000);
}

std::vector<std::pair<int64_t, int64_t>> overlappingChunks() {
  std::vector<std::pair<int64_t, int64_t>> chunks;  // 20 ms chunks every 10 ms
  for (int64_t ns = kSecond; ns < kSecond + 800'000'000; ns += 10'000'000) chunks.emplace_back(ns, 960);
  return chunks;
}

std::vector<std::pair<int64_t, int64_t>> chunksBeforeTheStart() {
  // Starts 300 ms before the session: that part is cut, the rest stays in place.
  return {{kSecond - 300'000'000, 48000}};
}

INSTANTIATE_TEST_SUITE_P(
    FfmpegWriter, AudioTimeline,
    ::testing::Values(TimelineCase{"late_first_sample", {}, kSecond + 400'000'000, 0.39},
                      TimelineCase{"hole", {{kSecond, 24000}}, kSecond + 1'000'000'000, 0.99},
                      TimelineCase{"overlaps", overlappingChunks(), kSecond + 810'000'000, 0.8},
                      TimelineCase{"before_start", chunksBeforeTheStart(), kSecond + 700'000'000, 0.69}),
    [](const ::testing::TestParamInfo<TimelineCase>& param) { return std::string(param.param.name); });

TEST(FfmpegWriter, HoleInTheMiddleIsSilence) {
  TempDir dir;
  const std::string path = dir.file("hole.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(320, 240, 30), true);
  const auto image = solidImage(320, 240, {0, 0, 0});
  for (int64_t ns = 0; ns < 3 * kSecond; ns += kSecond / 100) {
    if (ns < kSecond || ns >= kSecond + kSecond / 2) session.appendWaiting(*session.audio, toneSample(480, ns));
  }
  for (int frame = 0; frame < 90; ++frame) session.appendWaiting(*session.video, videoSample(image, frame * kFrame30));
  ASSERT_TRUE(session.finish(89 * kFrame30));
  const auto decoded = decodedAudio(path);
  EXPECT_GT(peakBetween(decoded, 0.5, 0.95), 0.3f);
  EXPECT_LT(peakBetween(decoded, 1.02, 1.48), 0.02f);
  EXPECT_NEAR(onsetSeconds(decoded, 1.2), 1.5, 0.005);
  EXPECT_NEAR(static_cast<double>(decoded.size()) / 48000, 3.0, 1024.0 / 48000);
}

TEST(FfmpegWriter, ConvertsOtherRatesAndMonoOntoTheSameTimeline) {
  TempDir dir;
  const std::string path = dir.file("mono44.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(320, 240, 30), true);
  // 44.1 kHz mono in 10 ms chunks from 0.3 s to 1.8 s.
  for (int chunk = 0; chunk < 150; ++chunk) {
    const int64_t ns = 300'000'000 + chunk * 10'000'000;
    auto pcm = std::make_shared<AudioData>();
    pcm->sampleRate = 44100;
    pcm->channels = 1;
    for (int frame = 0; frame < 441; ++frame) {
      const double seconds = static_cast<double>(ns) / 1e9 + frame / 44100.0;
      pcm->interleaved.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * seconds)));
    }
    session.appendWaiting(*session.audio, SampleBuffer::makeAudio(pcm, SampleTiming{MediaTime::invalid(), MediaTime::fromNanoseconds(ns), MediaTime::invalid()}));
  }
  const auto image = solidImage(320, 240, {0, 0, 0});
  for (int frame = 0; frame < 60; ++frame) session.appendWaiting(*session.video, videoSample(image, frame * kFrame30));
  ASSERT_TRUE(session.finish(59 * kFrame30));
  ASSERT_EQ(session.writer->status(), WriterStatus::Completed);
  const auto decoded = decodedAudio(path);
  EXPECT_NEAR(onsetSeconds(decoded, 0.0), 0.3, 0.005);
  EXPECT_GT(peakBetween(decoded, 0.5, 1.7), 0.3f);
  EXPECT_LT(peakBetween(decoded, 1.82, 1.98), 0.02f);
  EXPECT_NEAR(static_cast<double>(decoded.size()) / 48000, 2.0, 1024.0 / 48000);
}

struct ColourCase {
  const char* name;
  int32_t frameWidth, frameHeight;  // the output is 320×240
  Bgra colour;
  uint8_t red, green, blue;  // expected at the centre
};

class ColourConversion : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourConversion, CentreDecodesToTheFrameColour) {
  const ColourCase& test = GetParam();
  TempDir dir;
  const std::string path = dir.file("colour.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(320, 240, 30), false);
  session.appendWaiting(*session.video, videoSample(solidImage(test.frameWidth, test.frameHeight, test.colour), 0));
  ASSERT_TRUE(session.finish(0));
  ASSERT_EQ(session.writer->status(), WriterStatus::Completed);
  const auto rgb = firstFrameRgb(path);
  ASSERT_EQ(rgb.size(), 320u * 240u * 3u);
  const size_t centre = (120u * 320u + 160u) * 3u;
  EXPECT_NEAR(rgb[centre], test.red, 12);
  EXPECT_NEAR(rgb[centre + 1], test.green, 12);
  EXPECT_NEAR(rgb[centre + 2], test.blue, 12);
  if (test.frameWidth * 240 != test.frameHeight * 320) {
    // A frame of another shape is letterboxed: the first row is black (400×200 fits as 320×160).
    EXPECT_LT(rgb[160 * 3], 20);
    EXPECT_LT(rgb[160 * 3 + 1], 20);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FfmpegWriter, ColourConversion,
    ::testing::Values(ColourCase{"red", 320, 240, {0, 0, 255}, 255, 0, 0},
                      ColourCase{"green", 320, 240, {0, 255, 0}, 0, 255, 0},
                      ColourCase{"blue", 320, 240, {255, 0, 0}, 0, 0, 255},
                      ColourCase{"larger_same_shape", 640, 480, {0, 0, 255}, 255, 0, 0},
                      ColourCase{"wider_letterboxed", 400, 200, {0, 0, 255}, 255, 0, 0}),
    [](const ::testing::TestParamInfo<ColourCase>& param) { return std::string(param.param.name); });

// Large frames are converted in two bands at once: stripes of colour across the whole
// height, the band border among them, must each decode to their own colour.
TEST(FfmpegWriter, LargeFramesConvertEveryRowToItsColour) {
  constexpr int kWidth = 2560, kHeight = 1440, kStripe = 90;
  TempDir dir;
  const std::string path = dir.file("bands.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(kWidth, kHeight, 30), false);
  const auto stripeColour = [](int stripe) {
    return Bgra{static_cast<uint8_t>(40 + 13 * stripe), static_cast<uint8_t>(200 - 11 * stripe),
                static_cast<uint8_t>(stripe % 2 == 0 ? 60 : 190)};
  };
  auto image = ImageBuffer::allocate(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    const Bgra colour = stripeColour(y / kStripe);
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* pixel = image->mutableBgra() + (static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 4;
      pixel[0] = colour.b;
      pixel[1] = colour.g;
      pixel[2] = colour.r;
      pixel[3] = 255;
    }
  }
  session.appendWaiting(*session.video, videoSample(image, 0));
  ASSERT_TRUE(session.finish(kFrame30));
  const auto rgb = firstFrameRgb(path);
  ASSERT_EQ(rgb.size(), static_cast<size_t>(kWidth) * kHeight * 3);
  for (int stripe = 0; stripe < kHeight / kStripe; ++stripe) {
    const Bgra colour = stripeColour(stripe);
    for (const int y : {stripe * kStripe + 8, stripe * kStripe + kStripe / 2, stripe * kStripe + kStripe - 8}) {
      const uint8_t* pixel = rgb.data() + (static_cast<size_t>(y) * kWidth + 1280u) * 3;
      EXPECT_NEAR(pixel[0], colour.r, 12) << "row " << y;
      EXPECT_NEAR(pixel[1], colour.g, 12) << "row " << y;
      EXPECT_NEAR(pixel[2], colour.b, 12) << "row " << y;
    }
  }
}

TEST(FfmpegWriter, FramesOfAnySizeAreScaledToTheOutput) {
  TempDir dir;
  const std::string path = dir.file("resized.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(640, 360, 30), false);
  const std::vector<std::pair<int32_t, int32_t>> sizes = {{640, 360}, {1, 1}, {1920, 1080}, {333, 777}, {641, 359}, {7, 3000}};
  for (size_t index = 0; index < sizes.size(); ++index) {
    session.appendWaiting(*session.video,
                          videoSample(solidImage(sizes[index].first, sizes[index].second, {40, 80, 160}), static_cast<int64_t>(index) * kFrame30));
  }
  ASSERT_TRUE(session.finish(static_cast<int64_t>(sizes.size() - 1) * kFrame30));
  ASSERT_EQ(session.writer->status(), WriterStatus::Completed);
  const auto probed = probe(path);
  const auto* video = streamOfType(probed, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->value("width", 0), 640);
  EXPECT_EQ(video->value("height", 0), 360);
  EXPECT_EQ(video->value("nb_read_frames", ""), std::to_string(sizes.size()));
  EXPECT_EQ(decodeErrors(path), "");
}

TEST(FfmpegWriter, RefusesSamplesWhileItsQueueIsFullAndFillsTheirIntervals) {
  TempDir dir;
  const std::string path = dir.file("busy.mp4");
  auto session = WriterUnderTest::start(path, videoSettings(1920, 1080, 60), false);
  std::vector<std::shared_ptr<const ImageBuffer>> images;  // distinct pictures, made up front
  for (int frame = 0; frame < 40; ++frame) images.push_back(solidImage(1920, 1080, {1, 2, 3}));
  int taken = 0, refused = 0;
  // Far faster than a 1080p encoder runs. (Whether the input said it was ready just before
  // tells nothing for sure: the encoding thread may free room in between.)
  for (int frame = 0; frame < 40; ++frame) {
    const bool appended =
        session.video->appendSample(videoSample(images[static_cast<size_t>(frame)], frame * kSecond / 60));
    (appended ? taken : refused)++;
  }
  ASSERT_TRUE(session.finish(39 * kSecond / 60));
  EXPECT_GT(refused, 0);
  EXPECT_GE(taken, 3);
  const auto probed = probe(path);
  const auto* video = streamOfType(probed, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->value("nb_read_frames", ""), "40");  // every interval, refused frames repeating the one before
}

// The capture's frames live in a small pool: the writer must not keep them while they wait
// for a busy encoder, or it would starve the capture of slots. Only a frame handed to an
// idle encoder, which converts it at once, may still be held when its append returns.
TEST(FfmpegWriter, KeepsNoCapturedImageWaitingForABusyEncoder) {
  TempDir dir;
  auto session = WriterUnderTest::start(dir.file("slots.mp4"), videoSettings(1920, 1080, 60), false);
  const size_t frameBytes = size_t{1920} * 1080 * 4;
  std::vector<uint8_t> pixels(frameBytes, 0x40);
  std::atomic<int> released{0};
  int taken = 0;
  for (int frame = 0; frame < 12; ++frame) {  // faster than a 1080p encoder runs
    pixels[static_cast<size_t>(frame)] = static_cast<uint8_t>(frame);
    std::shared_ptr<const void> storage(pixels.data(), [&released](const void*) { ++released; });
    auto image = std::make_shared<const ImageBuffer>(1920, 1080, 1920 * 4, pixels.data(), std::move(storage));
    if (session.video->appendSample(videoSample(std::move(image), frame * kSecond / 60))) ++taken;
    EXPECT_LE(frame + 1 - released.load(), 1) << "after frame " << frame;
  }
  ASSERT_TRUE(session.finish(11 * kSecond / 60));
  EXPECT_EQ(released.load(), 12);
  EXPECT_GE(taken, 3);
  const auto probed = probe(dir.file("slots.mp4"));
  const auto* video = streamOfType(probed, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->value("nb_read_frames", ""), "12");
}

TEST(FfmpegWriter, FinishReturnsAtOnceAndCompletesOnAWriterThread) {
  TempDir dir;
  auto session = WriterUnderTest::start(dir.file("finish.mp4"), videoSettings(320, 240, 30), true);
  session.appendWaiting(*session.video, videoSample(solidImage(320, 240, {1, 1, 1}), 0));
  session.writer->endTimelineAt(MediaTime::zero());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> completions;
  auto record = [&] {
    std::lock_guard lock(mutex);
    completions.push_back(std::this_thread::get_id());
    changed.notify_all();
  };
  session.writer->finishWriting(record);  // the inputs are finished by the writer itself
  session.writer->finishWriting(record);  // a second request is answered, not repeated
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return completions.size() == 2; }));
  for (const auto& id : completions) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(session.writer->status(), WriterStatus::Completed);
  EXPECT_FALSE(session.video->appendSample(videoSample(solidImage(320, 240, {1, 1, 1}), kSecond)));
}

TEST(FfmpegWriter, CreationFailsForAMissingFolderAndLeavesNothingBeforeWriting) {
  TempDir dir;
  const std::string missing = dir.file("no-such-folder/out.mp4");
  auto factory = makeFfmpegWriterFactory();
  try {
    factory->createWriter(missing, FileType::MPEG4);
    FAIL() << "created a writer for " << missing;
  } catch (const PlatformException& failure) {
    EXPECT_EQ(failure.error().message, "cannot create \"" + missing + "\": No such file or directory");
    EXPECT_NE(failure.error().code, 0);
  }
  // A writer that is never started (a cancelled hold) leaves no file behind.
  const std::string path = dir.file("never.mp4");
  auto writer = factory->createWriter(path, FileType::MPEG4);
  EXPECT_EQ(writer->status(), WriterStatus::Unknown);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FfmpegWriter, FullDiskFailsTheWriterWithItsReason) {
  TempDir dir;
  const std::string mountPoint = dir.file("tiny");
  std::filesystem::create_directory(mountPoint);
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};

  auto session = WriterUnderTest::start(mountPoint + "/full.mp4", VideoOutputSettings{1280, 720, 40'000'000, 60}, false);
  std::mt19937 random(7);
  std::vector<std::shared_ptr<const ImageBuffer>> noise;
  for (int index = 0; index < 4; ++index) {
    auto image = ImageBuffer::allocate(1280, 720);
    for (int64_t byte = 0; byte < 1280 * 720 * 4; ++byte) image->mutableBgra()[byte] = static_cast<uint8_t>(random());
    noise.push_back(std::move(image));
  }
  for (int frame = 0; frame < 600 && session.writer->status() == WriterStatus::Writing; ++frame) {
    session.appendWaiting(*session.video, videoSample(noise[static_cast<size_t>(frame) % noise.size()], frame * kSecond / 30));
  }
  ASSERT_EQ(session.writer->status(), WriterStatus::Failed);
  ASSERT_TRUE(session.writer->error().has_value());
  EXPECT_NE(session.writer->error()->message.find("No space left on device"), std::string::npos)
      << session.writer->error()->message;
  EXPECT_FALSE(session.video->isReadyForSample());
  EXPECT_FALSE(session.video->appendSample(videoSample(noise[0], 1000 * kSecond)));
  ASSERT_TRUE(session.finish(20 * kSecond));
  EXPECT_EQ(session.writer->status(), WriterStatus::Failed);
}

TEST(FfmpegWriter, FileRemovedWhileWritingIsAFailure) {
  TempDir dir;
  const std::string folder = dir.file("vanishing");
  std::filesystem::create_directory(folder);
  auto session = WriterUnderTest::start(folder + "/out.mp4", videoSettings(320, 240, 30), false);
  const auto image = solidImage(320, 240, {9, 9, 9});
  for (int frame = 0; frame < 10; ++frame) session.appendWaiting(*session.video, videoSample(image, frame * kFrame30));
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(session.finish(9 * kFrame30));
  EXPECT_EQ(session.writer->status(), WriterStatus::Failed);
  ASSERT_TRUE(session.writer->error().has_value());
  EXPECT_NE(session.writer->error()->message.find("No such file or directory"), std::string::npos);
}

TEST(FfmpegWriter, KilledWriterLeavesEveryCompleteFragmentPlayable) {
  TempDir dir;
  const std::string path = dir.file("killed.mp4");
  Subprocess helper({VELLMORE_WRITER_KILL_HELPER_PATH, path});
  ASSERT_EQ(helper.readLine(), "writing");
  // Killed once three fragments reached the disk (about 6 s of recording; longer on a slow
  // machine, where the encoder takes its time).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (readMp4(path).fragments < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  helper.signal(SIGKILL);
  ASSERT_EQ(helper.wait(), 128 + SIGKILL);

  const auto probed = probe(path);
  ASSERT_TRUE(probed.is_object()) << "ffprobe could not read the killed file";
  EXPECT_GE(jsonSeconds(probed["format"]["duration"]), 4.0);
  const auto* video = streamOfType(probed, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_GE(std::stoi(video->value("nb_read_frames", "0")), 100);  // a frame every 30 ms, some may be dropped
  const auto* audio = streamOfType(probed, "audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_GE(jsonSeconds((*audio)["duration"]), 3.9);
  EXPECT_EQ(decodeErrors(path), "");
  // The header tells the length of the whole fragments (each of about 2 s), never more
  // than the fragments hold: players show a finite length and seek within it.
  const Mp4File file = readMp4(path);
  ASSERT_EQ(file.error, "");
  EXPECT_GE(file.fragments, 2);
  double held = 0;
  for (const auto& track : file.tracks) held = std::max(held, static_cast<double>(track.fragmentsEnd()) / track.timescale);
  const double stated = static_cast<double>(file.mvhdDuration) / file.movieTimescale;
  EXPECT_LE(stated, held + 0.001);
  EXPECT_GE(stated, held - 2.5);
  EXPECT_GE(stated, 4.0);
  ASSERT_TRUE(file.mehdDuration.has_value());
  EXPECT_EQ(*file.mehdDuration, file.mvhdDuration);
  for (const auto& track : file.tracks) {
    SCOPED_TRACE(track.handler);
    EXPECT_GE(static_cast<double>(track.mdhdDuration) / track.timescale, stated - 2.5);
    EXPECT_LE(static_cast<double>(track.mdhdDuration) / track.timescale, stated + 0.001);
  }
}

}  // namespace
}  // namespace vellmore::testing
