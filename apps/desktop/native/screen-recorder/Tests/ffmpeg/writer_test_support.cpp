/*
 * Builds synthetic pictures and tones, drives a writer from start to finish, and reads the
 * resulting file back through external command-line tools. A test starts a WriterUnderTest on a
 * path, usually inside a TempDir, appends samples with appendWaiting, then calls finish before it
 * inspects the file. The readers share no state with the writer: they run ffprobe, ffmpeg or
 * GStreamer on the path and turn the output into JSON, packets, pixels or samples. Most report a
 * failed command as a null or empty result instead of throwing, so a test has to check for that
 * before it indexes.
 */
#include "writer_test_support.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/ffmpeg/ffmpeg_writer.h"
#include "support/subprocess.h"

namespace vellmore::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/ffmpeg-writer-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::shared_ptr<const ImageBuffer> solidImage(int32_t width, int32_t height, Bgra colour) {
  auto image = ImageBuffer::allocate(width, height);
  uint8_t* pixels = image->mutableBgra();
  // The cast makes the product 64-bit, so large sizes do not overflow int32_t.
  for (int64_t index = 0; index < static_cast<int64_t>(width) * height; ++index) {
    uint8_t* pixel = pixels + 4 * index;
    pixel[0] = colour.b;
    pixel[1] = colour.g;
    pixel[2] = colour.r;
    pixel[3] = 255;
  }
  return image;
}

SampleBufferRef videoSample(std::shared_ptr<const ImageBuffer> image, int64_t presentationNs) {
  return SampleBuffer::makeVideo(std::move(image),
                                 SampleTiming{MediaTime::invalid(), MediaTime::fromNanoseconds(presentationNs), MediaTime::invalid()},
                                 FrameStatus::Complete);
}

// The sample carries its own duration, frames/48000: 480 frames last 10 ms, so the next sample
// should start 10,000,000 ns later to join without a gap.
SampleBufferRef toneSample(int64_t frames, int64_t presentationNs, double frequencyHz) {
  auto audio = std::make_shared<AudioData>();
  audio->interleaved.resize(static_cast<size_t>(frames) * 2);
  // Phase follows the presentation time, so consecutive samples join smoothly.
  const double startSeconds = static_cast<double>(presentationNs) / 1e9;
  for (int64_t frame = 0; frame < frames; ++frame) {
    const double seconds = startSeconds + static_cast<double>(frame) / 48000.0;
    const auto value = static_cast<float>(0.5 * std::sin(2.0 * M_PI * frequencyHz * seconds));
    audio->interleaved[static_cast<size_t>(2 * frame)] = value;
    audio->interleaved[static_cast<size_t>(2 * frame + 1)] = value;
  }
  return SampleBuffer::makeAudio(
      audio, SampleTiming{MediaTime::make(frames, 48000), MediaTime::fromNanoseconds(presentationNs), MediaTime::invalid()});
}

// The third value is a tenth of the pixels per second, held between 2 and 40 million. 1280×720 at
// 30 fps gives 2,764,800; 320×240 at 30 gives 230,400 and is raised to 2,000,000; 3840×2160 at 60
// gives 49,766,400 and is cut to 40,000,000.
VideoOutputSettings videoSettings(int64_t width, int64_t height, int64_t fps) {
  return VideoOutputSettings{width, height, std::clamp<int64_t>(width * height * fps / 10, 2'000'000, 40'000'000), fps * 2,
                             H264ProfileLevel::HighAutoLevel};
}

// Inputs are added before startWriting and the timeline is opened after it. A refused input or a
// failed start throws, so a returned object is ready for samples. Without audio, the audio pointer
// stays null.
WriterUnderTest WriterUnderTest::start(const std::string& path, const VideoOutputSettings& settings, bool withAudio,
                                       int64_t startNs) {
  static auto factory = makeFfmpegWriterFactory();
  WriterUnderTest result;
  result.writer = factory->createWriter(path, FileType::MPEG4);
  result.writer->setFragmentInterval(MediaTime::fromSeconds(2.0, 600));
  result.video = result.writer->makeInput(MediaType::Video, settings);
  result.video->setRealTime(true);
  if (!result.writer->canAddInput(result.video)) throw std::runtime_error("video input refused");
  result.writer->addInput(result.video);
  if (withAudio) {
    result.audio = result.writer->makeInput(MediaType::Audio, AudioOutputSettings{});
    if (!result.writer->canAddInput(result.audio)) throw std::runtime_error("audio input refused");
    result.writer->addInput(result.audio);
  }
  if (!result.writer->startWriting()) throw std::runtime_error("startWriting failed");
  result.writer->startTimelineAt(MediaTime::fromNanoseconds(startNs));
  return result;
}

void WriterUnderTest::appendWaiting(MediaWriterInput& input, const SampleBufferRef& sample) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A refused append is retried every millisecond. The loop gives up silently after 20 seconds or
  // once the writer leaves the Writing state, so a sample can be absent without an exception here.
  while (!input.appendSample(sample)) {
    if (writer->status() != WriterStatus::Writing || std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The timeline end comes first, then the end of the inputs, then finishWriting. Without endNs the
// timeline is not ended explicitly.
bool WriterUnderTest::finish(std::optional<int64_t> endNs, std::chrono::seconds timeout) {
  if (endNs) writer->endTimelineAt(MediaTime::fromNanoseconds(*endNs));
  video->endInput();
  if (audio) audio->endInput();
  // The completion shares ownership of the promise: if the wait times out and this function
  // returns, a late completion still has a live promise to set.
  auto done = std::make_shared<std::promise<void>>();
  writer->finishWriting([done] { done->set_value(); });
  return done->get_future().wait_for(timeout) == std::future_status::ready;
}

nlohmann::json probe(const std::string& path) {
  const auto result = runCommand({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-count_frames", "-of", "json", path});
  if (result.status != 0) return nullptr;
  // With exceptions turned off, malformed output gives a discarded value. Like the null above it
  // is not an object, so streamOfType returns nullptr for both.
  return nlohmann::json::parse(result.out, nullptr, false);
}

// Returns the first match as a pointer into `probed`, which must outlive it; do not pass a
// temporary.
const nlohmann::json* streamOfType(const nlohmann::json& probed, const std::string& codecType) {
  if (!probed.is_object() || !probed.contains("streams")) return nullptr;
  for (const auto& stream : probed["streams"]) {
    if (stream.value("codec_type", "") == codecType) return &stream;
  }
  return nullptr;
}

double jsonSeconds(const nlohmann::json& value) {
  // ffprobe writes times as JSON strings such as "2.000000", hence the conversion. Other kinds,
  // null included, give -1, which no real duration can equal.
  if (value.is_string()) return std::stod(value.get<std::string>());
  if (value.is_number()) return value.get<double>();
  return -1.0;
}

namespace {

// runCommand reads text lines: binary output goes through a file next to the input.
std::string decodeToFile(const std::string& path, const std::vector<std::string>& outputOptions) {
  const std::string output = path + ".raw";
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path};
  argv.insert(argv.end(), outputOptions.begin(), outputOptions.end());
  argv.push_back(output);
  // A failed decode gives an empty string, the same as a decode without output.
  if (runCommand(argv).status != 0) return {};
  std::ifstream file(output, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::filesystem::remove(output);
  return bytes;
}

}  // namespace

std::vector<uint8_t> firstFrameRgb(const std::string& path) {
  const std::string bytes = decodeToFile(path, {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24"});
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> allFramesRgb(const std::string& path) {
  // Passthrough keeps ffmpeg from duplicating or dropping frames to even out the rate, so the byte
  // count divided by width × height × 3 is the number of decoded frames.
  const std::string bytes = decodeToFile(path, {"-map", "0:v", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24"});
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> allFramesRgbGstreamer(const std::string& path) {
  const std::string output = path + ".gst.raw";
  const auto result = runCommand({"gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "qtdemux", "!", "avdec_h264", "!",
                                  "videoconvert", "!", "video/x-raw,format=RGB", "!", "filesink", "location=" + output});
  std::ifstream file(output, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::filesystem::remove(output);
  // A pipeline can fail after writing some frames; clearing them keeps a partial decode from
  // passing for a full one. The raw file is removed either way.
  if (result.status != 0) bytes.clear();
  return bytes;
}

std::vector<PacketInfo> videoPackets(const std::string& path) {
  const auto result = runCommand({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time,size,flags",
                                  "-of", "csv=p=0", path});
  std::vector<PacketInfo> packets;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string time, size, flags;
    // A line such as "0.033333,1500,K__" gives 0.033333 s, 1500 bytes and a key frame. Lines with
    // fewer than three fields, blank ones included, are skipped.
    if (!std::getline(fields, time, ',') || !std::getline(fields, size, ',') || !std::getline(fields, flags, ',')) continue;
    packets.push_back(PacketInfo{std::stod(time), std::stoll(size), flags.find('K') != std::string::npos});
  }
  return packets;
}

std::vector<float> decodedAudio(const std::string& path) {
  const std::string bytes = decodeToFile(path, {"-map", "0:a", "-ac", "1", "-f", "f32le"});
  // The division drops a trailing partial sample, and the copy below takes only whole floats.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::string decodeErrors(const std::string& path) {
  // runCommand gives stdout only: send ffmpeg's messages there.
  const auto result = runCommand({"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -f null - 2>&1", path});
  // A non-zero status always yields text, even if ffmpeg printed nothing, so an empty string means
  // both a zero status and no messages.
  return result.status == 0 ? result.out : "exit status " + std::to_string(result.status) + ": " + result.out;
}

}  // namespace vellmore::testing
