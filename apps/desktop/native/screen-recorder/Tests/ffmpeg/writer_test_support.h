#pragma once
// Helpers for the MP4 writer tests: a temporary folder, synthetic samples, a writer
// driven to the end, and ffprobe/ffmpeg readings of the file.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/media_writer.h"

namespace vellmore::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Bgra {
  uint8_t b, g, r;
};
std::shared_ptr<const ImageBuffer> solidImage(int32_t width, int32_t height, Bgra colour);
SampleBufferRef videoSample(std::shared_ptr<const ImageBuffer> image, int64_t presentationNs);
// `frames` frames of a stereo sine tone at 48 kHz, starting at `presentationNs`.
SampleBufferRef toneSample(int64_t frames, int64_t presentationNs, double frequencyHz = 440.0);

VideoOutputSettings videoSettings(int64_t width, int64_t height, int64_t fps);

// A writer with a video input and, optionally, an audio input, started at session time
// `startNs`.
struct WriterUnderTest {
  std::shared_ptr<MediaWriter> writer;
  std::shared_ptr<MediaWriterInput> video;
  std::shared_ptr<MediaWriterInput> audio;

  static WriterUnderTest start(const std::string& path, const VideoOutputSettings& settings, bool withAudio,
                               int64_t startNs = 0);
  // Appends, waiting while the input is not ready (tests want every sample in).
  void appendWaiting(MediaWriterInput& input, const SampleBufferRef& sample);
  // endSession at `endNs`, endInput, finishWriting; true when the completion ran.
  bool finish(std::optional<int64_t> endNs, std::chrono::seconds timeout = std::chrono::seconds(30));
};

// ffprobe's streams and format of `path` (with counted frames); null on failure.
nlohmann::json probe(const std::string& path);
const nlohmann::json* streamOfType(const nlohmann::json& probed, const std::string& codecType);
double jsonSeconds(const nlohmann::json& value);
// The first video frame as packed RGB24, `width`×`height`.
std::vector<uint8_t> firstFrameRgb(const std::string& path);
// Every video frame decoded to RGB24 at the track's size, in order.
std::vector<uint8_t> allFramesRgb(const std::string& path);
// The same through GStreamer (qtdemux, avdec_h264, videoconvert); empty when the pipeline
// fails.
std::vector<uint8_t> allFramesRgbGstreamer(const std::string& path);
// The video track's packets in file order: time, size and whether it is a key frame.
struct PacketInfo {
  double seconds;
  int64_t bytes;
  bool key;
};
std::vector<PacketInfo> videoPackets(const std::string& path);
// The audio track decoded to mono 48 kHz float.
std::vector<float> decodedAudio(const std::string& path);
// What `ffmpeg -v error -i path -f null -` prints (empty for a clean decode).
std::string decodeErrors(const std::string& path);

}  // namespace vellmore::testing
