// Writes 1280×720 video (a frame every 30 ms) and a tone in real time to the file named by argv[1]
// until it is killed; prints "writing" once the file has been started.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ffmpeg/ffmpeg_writer.h"

using namespace vellmore;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto factory = makeFfmpegWriterFactory();
  auto writer = factory->createWriter(argv[1], FileType::MPEG4);
  // Nothing here ends the inputs or calls finishWriting, so what a reader finds after the kill is
  // whatever the writer had put in the file by then.
  writer->setFragmentInterval(MediaTime::fromSeconds(2.0, 600));
  auto video = writer->makeInput(MediaType::Video, VideoOutputSettings{1280, 720, 2'764'800, 60, H264ProfileLevel::HighAutoLevel});
  auto audio = writer->makeInput(MediaType::Audio, AudioOutputSettings{});
  writer->addInput(video);
  writer->addInput(audio);
  if (!writer->startWriting()) return 1;
  writer->startTimelineAt(MediaTime::zero());
  std::printf("writing\n");
  // Stdout is normally block-buffered on a pipe; without the flush the line would sit in the
  // buffer, as the loop below never returns.
  std::fflush(stdout);

  std::vector<std::shared_ptr<ImageBuffer>> images;
  // The eight images are built before the clock starts, so filling pixels takes no time from the
  // real-time loop.
  for (int shade = 0; shade < 8; ++shade) {
    auto image = ImageBuffer::allocate(1280, 720);
    uint8_t* pixels = image->mutableBgra();
    for (int y = 0; y < 720; ++y) {
      for (int x = 0; x < 1280; ++x) {
        uint8_t* pixel = pixels + (y * 1280 + x) * 4;
        pixel[0] = static_cast<uint8_t>(x + shade * 16);
        pixel[1] = static_cast<uint8_t>(y + shade * 8);
        pixel[2] = static_cast<uint8_t>(shade * 30);
        pixel[3] = 255;
      }
    }
    images.push_back(std::move(image));
  }
  const auto begin = std::chrono::steady_clock::now();
  for (int64_t tick = 0;; ++tick) {  // 10 ms ticks: audio each tick, video every third
    const int64_t ns = tick * 10'000'000;
    // Waiting for an absolute time keeps delays from adding up: a late tick runs at once and the
    // schedule catches up.
    std::this_thread::sleep_until(begin + std::chrono::nanoseconds(ns));
    const SampleTiming timing{MediaTime::invalid(), MediaTime::fromNanoseconds(ns), MediaTime::invalid()};
    // A frame that meets a busy input is dropped, not retried. Tick 27 is frame 9 and shows image
    // 1.
    if (tick % 3 == 0 && video->isReadyForSample()) {
      video->appendSample(SampleBuffer::makeVideo(images[static_cast<size_t>(tick / 3) % images.size()], timing, FrameStatus::Complete));
    }
    auto pcm = std::make_shared<AudioData>();
    // 10 ms at 48 kHz is 480 frames, times two channels.
    pcm->interleaved.resize(960);
    for (size_t frame = 0; frame < 480; ++frame) {
      const double seconds = static_cast<double>(ns) / 1e9 + static_cast<double>(frame) / 48000.0;
      pcm->interleaved[2 * frame] = pcm->interleaved[2 * frame + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * seconds));
    }
    if (audio->isReadyForSample()) audio->appendSample(SampleBuffer::makeAudio(pcm, timing));
  }
}
