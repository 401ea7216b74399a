// The floor under the recorder's cost per frame: the same frames, encoded by x264 alone
// with exactly the writer's settings from I420 frames already in memory, paced in real
// time; and the writer's BGRA→I420 conversion (libyuv) measured on its own. Reads COUNT
// raw BGRA frames of WIDTH×HEIGHT from stdin (e.g. ffmpeg's testsrc2), cycles through
// them, and prints one JSON line: CPU milliseconds per frame of the conversion, of x264
// (the whole process over the encoding phase, all its threads), frames encoded and the
// frames per second x264 kept up with.
// Usage: x264_floor WIDTH HEIGHT FPS SECONDS COUNT < frames.bgra
#include <libyuv.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/ffmpeg/libav_error.h"
#include "platform/ffmpeg/video_encoder.h"

using namespace vellmore;
using namespace vellmore::ffmpeg;
using Clock = std::chrono::steady_clock;

namespace {

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT FPS SECONDS COUNT < frames.bgra\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]), fps = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const int count = std::max(1, std::atoi(argv[5]));
  av_log_set_level(AV_LOG_QUIET);
  const size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;

  std::vector<std::vector<uint8_t>> bgra;
  for (int index = 0; index < count; ++index) {
    std::vector<uint8_t> frame(frameBytes);
    if (std::fread(frame.data(), 1, frameBytes, stdin) != frameBytes) break;
    bgra.push_back(std::move(frame));
  }
  if (bgra.empty()) {
    std::fprintf(stderr, "no frames on stdin\n");
    return 1;
  }

  // The writer's frame: one refcounted I420 picture per source frame, converted once
  // each (the first pass warms the caches; the conversion time is the median of later ones).
  std::vector<FramePtr> frames;
  std::vector<double> convertSeconds;
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t index = 0; index < bgra.size(); ++index) {
      if (pass == 0) {
        frames.emplace_back(av_frame_alloc());
        AVFrame* frame = frames.back().get();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        checkAv(av_frame_get_buffer(frame, 0), "cannot allocate a frame");
      }
      AVFrame* frame = frames[index].get();
      const double begin = threadCpuSeconds();
      libyuv::ARGBToI420(bgra[index].data(), width * 4, frame->data[0], frame->linesize[0], frame->data[1],
                         frame->linesize[1], frame->data[2], frame->linesize[2], width, height);
      if (pass > 0) convertSeconds.push_back(threadCpuSeconds() - begin);
    }
  }
  std::nth_element(convertSeconds.begin(), convertSeconds.begin() + static_cast<long>(convertSeconds.size() / 2),
                   convertSeconds.end());
  const double convertMs = 1000 * convertSeconds[convertSeconds.size() / 2];
  bgra.clear();
  bgra.shrink_to_fit();

  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  CodecContextPtr context(avcodec_alloc_context3(codec));
  const int64_t pixels = static_cast<int64_t>(width) * height;
  const VideoOutputSettings settings{width, height, std::clamp<int64_t>(pixels * fps / 10, 2'000'000, 40'000'000),
                                     fps * 2, H264ProfileLevel::HighAutoLevel};
  // The MP4 muxer wants global headers, as in the writer.
  DictionaryPtr options = configureX264(context.get(), settings, X264Tuning{}, width, height, true);
  AVDictionary* raw = options.release();
  const int opened = avcodec_open2(context.get(), codec, &raw);
  av_dict_free(&raw);
  checkAv(opened, "cannot open x264");
  PacketPtr packet(av_packet_alloc());

  const int total = static_cast<int>(seconds * fps);
  int64_t bytes = 0;
  auto drain = [&] {
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      bytes += packet->size;
      av_packet_unref(packet.get());
    }
  };
  const double cpuBegin = processCpuSeconds();
  const auto begin = Clock::now();
  for (int index = 0; index < total; ++index) {
    std::this_thread::sleep_until(begin + std::chrono::nanoseconds(static_cast<int64_t>(index) * 1'000'000'000 / fps));
    AVFrame* frame = frames[static_cast<size_t>(index) % frames.size()].get();
    frame->pts = static_cast<int64_t>(index);  // one tick per frame interval
    checkAv(avcodec_send_frame(context.get(), frame), "cannot encode");
    drain();
  }
  checkAv(avcodec_send_frame(context.get(), nullptr), "cannot flush");
  drain();
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  const double cpu = processCpuSeconds() - cpuBegin;
  std::printf("{\"convertMs\": %.3f, \"encodeMs\": %.3f, \"frames\": %d, \"keptFps\": %.2f, \"threads\": %d, "
              "\"bitRate\": %.0f}\n",
              convertMs, 1000 * cpu / total, total, total / wall, context->thread_count, 8.0 * static_cast<double>(bytes) / wall);
  return 0;
}
