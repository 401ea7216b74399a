// Encoding speed of the MP4 writer: feeds synthetic moving BGRA frames either as fast as
// the writer takes them (encode fps) or paced in real time (share of frames kept, as the
// recorder drops what the writer is not ready for).
// Usage: writer_bench WIDTH HEIGHT FPS SECONDS max|realtime [PRESET [X264PARAMS [THREADS]]]
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/ffmpeg/ffmpeg_writer.h"
#include "platform/ffmpeg/video_encoder.h"

using namespace vellmore;
using Clock = std::chrono::steady_clock;

namespace {

// Screen-like motion: a page of text-like strokes scrolling by 6 rows a frame, a photo-like
// gradient panel, and a window-sized block moving across it.
std::vector<std::shared_ptr<const ImageBuffer>> makeFrames(int width, int height, int count) {
  // One grey byte per pixel, drawn once; each frame below copies it at a different scroll offset
  // instead of redrawing the strokes.
  std::vector<uint8_t> page(static_cast<size_t>(width) * static_cast<size_t>(height));
  uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Unsigned wraparound is intended. The generator steps on every pixel, blank ones included,
      // and starts from a fixed seed, so a given size gets the same page on every run.
      seed = seed * 1664525u + 1013904223u;
      const bool inLine = (y % 24) >= 4 && (y % 24) < 18;
      const bool stroke = inLine && (x % 9) < 6 && ((seed >> 24) & 3) != 0 && ((x / 60 + y / 24) % 7) != 0;
      page[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = stroke ? 30 : 245;
    }
  }
  std::vector<std::shared_ptr<const ImageBuffer>> frames;
  for (int index = 0; index < count; ++index) {
    auto image = ImageBuffer::allocate(width, height);
    uint8_t* pixels = image->mutableBgra();
    const int scroll = index * 6;
    // The block wraps at half the width and is a quarter wide, so it never reaches the panel that
    // starts at three quarters. At width 1920, frame 11 puts it at 440.
    const int blockX = (index * 40) % (width / 2), blockY = height / 4;
    for (int y = 0; y < height; ++y) {
      uint8_t* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(image->strideBytes());
      // The page wraps vertically: at height 1080, frame 11 scrolls by 66, so row 1079 shows page
      // row 65.
      const uint8_t* source = page.data() + static_cast<size_t>((y + scroll) % height) * static_cast<size_t>(width);
      for (int x = 0; x < width; ++x) {
        uint8_t* pixel = row + 4 * x;
        if (x >= width * 3 / 4) {  // a still gradient panel
          // The cast keeps the low 8 bits, so the ramp repeats: x = 1440 gives 360, stored as 104.
          pixel[0] = static_cast<uint8_t>(x / 4);
          pixel[1] = static_cast<uint8_t>(y / 5);
          pixel[2] = static_cast<uint8_t>((x + y) / 8);
        } else if (x >= blockX && x < blockX + width / 4 && y >= blockY && y < blockY + height / 3) {
          // Shaded relative to the block's own corner, so its pattern travels with it.
          pixel[0] = static_cast<uint8_t>(200 - (y - blockY) / 3);
          pixel[1] = static_cast<uint8_t>(90 + (x - blockX) / 5);
          pixel[2] = 60;
        } else {
          pixel[0] = pixel[1] = pixel[2] = source[x];
        }
        pixel[3] = 255;
      }
    }
    frames.push_back(std::move(image));
  }
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT FPS SECONDS max|realtime [PRESET [PARAMS [THREADS]]]\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]), fps = std::atoi(argv[3]);
  const int seconds = std::atoi(argv[4]);
  const bool realtime = std::strcmp(argv[5], "realtime") == 0;
  ffmpeg::X264Tuning tuning;
  if (argc > 6) tuning.preset = argv[6];
  if (argc > 7) tuning.params = argv[7];
  if (argc > 8) tuning.threads = std::atoi(argv[8]);

  // Drawn before the clock starts, so the cost of making pictures stays out of the result.
  const auto frames = makeFrames(width, height, 12);
  char directory[] = "/tmp/writer-bench-XXXXXX";
  // Fills in the X characters in place, so the path can only be built afterwards.
  if (mkdtemp(directory) == nullptr) return 1;
  const std::string path = std::string(directory) + "/bench.mp4";
  auto factory = ffmpeg::makeTunedWriterFactory(tuning);
  auto writer = factory->createWriter(path, FileType::MPEG4);
  writer->setFragmentInterval(MediaTime::make(2, 1));
  const int64_t pixels = static_cast<int64_t>(width) * height;
  // The third value follows pixels per second within limits: 1920x1080 at 60 gives 12,441,600,
  // while 3840x2160 at 60 is capped at 40,000,000.
  VideoOutputSettings settings{width, height, std::clamp<int64_t>(pixels * fps / 10, 2'000'000, 40'000'000), fps * 2,
                               H264ProfileLevel::HighAutoLevel};
  auto input = writer->makeInput(MediaType::Video, settings);
  writer->addInput(input);
  writer->startWriting();
  writer->startTimelineAt(MediaTime::zero());

  const int total = fps * seconds;
  int kept = 0;
  const auto begin = Clock::now();
  int64_t lastNs = 0;
  for (int index = 0; index < total; ++index) {
    // Computed from the index, not summed, so rounding never builds up: at 60 fps frame 1 is at
    // 16,666,666 ns and frame 3 at exactly 50,000,000.
    const int64_t ns = static_cast<int64_t>(index) * 1'000'000'000 / fps;
    if (realtime) {
      // An absolute deadline: a late frame does not delay the ones after it.
      std::this_thread::sleep_until(begin + std::chrono::nanoseconds(ns));
    } else {
      while (!input->isReadyForSample()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto sample = SampleBuffer::makeVideo(frames[static_cast<size_t>(index) % frames.size()],
                                          SampleTiming{MediaTime::make(1, fps), MediaTime::fromNanoseconds(ns), MediaTime::invalid()},
                                          FrameStatus::Complete);
    // In real time nothing waits for the writer, so a frame it is not ready for is skipped and its
    // time slot stays empty.
    if (input->isReadyForSample() && input->appendSample(sample)) ++kept;
    lastNs = ns;
  }
  writer->endTimelineAt(MediaTime::fromNanoseconds(lastNs));
  input->endInput();
  std::promise<void> done;
  writer->finishWriting([&] { done.set_value(); });
  // The callback refers to a local promise, so main must stay here until it runs. The elapsed time
  // therefore includes finishing the file.
  done.get_future().wait();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("%dx%d@%d %s preset=%s params=%s threads=%d: %s %.1f fps, kept %d/%d (%.1f%%), status %d\n", width, height,
              fps, realtime ? "realtime" : "max", tuning.preset.c_str(), tuning.params.c_str(), tuning.threads,
              realtime ? "offered" : "encoded", kept / elapsed, kept, total, 100.0 * kept / total,
              static_cast<int>(writer->status()));
  // The file goes first, since rmdir only removes an empty directory.
  std::remove(path.c_str());
  rmdir(directory);
  return writer->status() == WriterStatus::Completed ? 0 : 1;
}
