#pragma once
// H.264 track: BGRA frames converted to I420 (libyuv), scaled to the output size when a
// frame's size differs, encoded with libx264 (High profile, key frames where KeyFrameRule
// puts them, no scene-cut key frames) at the frames' own presentation times (variable
// frame rate).
//
// Threads: prepare() converts each frame on the appending thread (the capture's delivery
// thread), so the capture slot goes back to its pool at once and the conversion runs
// alongside x264; only the file's first frame, appended to an idle encoder (by "go", among
// others), is converted by the encoding thread, which takes it at once. Everything else
// runs on the input's encoding thread.
//
// Memory: I420 pictures (3 MB at 1080p, 12 MB at 2160p), one per frame in the input's
// queue and in hand, plus the last one (a repeat reuses it), allocated as needed and
// reused newest first, so a writer that keeps up touches two or three; one BGRA scratch
// frame only while frames need scaling (8 MB at 1080p); and x264's own pictures, a few
// per frame thread (no lookahead with the chosen preset): about 12 MB a thread at 1080p,
// 40 MB at 2160p (X264Tuning::threads).
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/asset_writer.h"
#include "platform/ffmpeg/band_runner.h"
#include "platform/ffmpeg/h264_skip_frame.h"
#include "platform/ffmpeg/libav_handles.h"
#include "platform/ffmpeg/track_encoder.h"

namespace vellmore::ffmpeg {

// x264 settings the writer uses; the benchmark tries others. Measured on two pinned 2 GHz
// cores with scrolling 1080p content: ultrafast with the 8×8 transform (which alone makes
// it High profile) encodes about 82 fps and keeps every frame of 1080p60 in real time;
// adding CABAC costs about a quarter more CPU per frame (63 fps, 98% kept), superfast 43.
struct X264Tuning {
  std::string preset = "ultrafast";
  // Overrides applied after the preset (x264-params syntax); the writer appends the
  // key-frame options. qpmin: on a still screen the rate control has bits to spare and
  // would make each two-second key frame near lossless (a detailed 1080p still: 200 KB,
  // luma PSNR 56 dB); at 20 it is 92 KB and 52.5 dB, which halves what a still minute
  // costs (6.1 to 2.8 MB). It binds only where bits are plentiful (still or small
  // pictures), where QP 20 is still visually lossless.
  std::string params = "8x8dct=1:bframes=0:qpmin=20";
  // Frame threads; 0: one per CPU this process may run on, at least 2 and at most 8. Each
  // holds its own pictures: about 12 MB at 1080p and 40 MB at 2160p. Measured on 2 pinned
  // cores (14 s runs, a moving screen): 2 threads keep every frame of 1080p60 as 4 do, and
  // 97% of 2160p30 against 96-99%, for 95-111 MB instead of 121-137 at 1080p60 and 303 MB
  // instead of 354-387 at 2160p30; on 4 cores 4 threads kept as many 2160p60 frames as 6.
  int threads = 0;
};

// Where the key frames go, decided here and nowhere else: the first frame, then the first
// frame once `maxFrames` frames were encoded since the last key frame (two seconds at the
// nominal rate), or once two seconds of media time have passed since it, whichever comes
// first. The time rule keeps a slow or still recording seekable: a player decodes at most
// about two seconds of the file to show any moment. A frame within half a nominal frame of
// the two seconds counts as on time (frame times jitter; at the nominal rate the frame
// count decides).
class KeyFrameRule {
 public:
  static constexpr int64_t kMaxIntervalTicks = 2 * 90'000;  // two seconds, in VideoEncoder ticks

  KeyFrameRule(int64_t maxFrames, int64_t nominalFrameTicks)
      : maxFrames_(std::max<int64_t>(maxFrames, 1)), dueTicks_(kMaxIntervalTicks - nominalFrameTicks / 2) {}

  // Called for every frame given to the encoder, in order, with its time in ticks; true
  // when that frame must be a key frame.
  bool takeFrame(int64_t pts) {
    const bool key = isDue(pts);
    if (key) {
      framesSinceKey_ = 0;
      lastKeyPts_ = pts;
    }
    ++framesSinceKey_;
    return key;
  }
  // The next frame starts a new encoder, so it is a key frame whatever the rules say.
  void restart() { framesSinceKey_ = -1; }
  // Whether a frame at `pts` would be a key frame; a repeat that would be left out is
  // encoded when it is, so a still screen gets its key frames on time.
  bool isDue(int64_t pts) const {
    return framesSinceKey_ < 0 || framesSinceKey_ >= maxFrames_ || pts - lastKeyPts_ >= dueTicks_;
  }

 private:
  int64_t maxFrames_;
  int64_t dueTicks_;
  int64_t framesSinceKey_ = -1;  // -1: no frame yet
  int64_t lastKeyPts_ = 0;
};

// Sets `context` and gives the x264 options exactly as the writer opens its encoder, for
// a `width`×`height` output; the benchmark opens x264 alone with the same.
DictionaryPtr configureX264(AVCodecContext* context, const VideoOutputSettings& settings, const X264Tuning& tuning,
                            int width, int height, bool globalHeader);

class VideoEncoder final : public TrackEncoder {
 public:
  static constexpr int64_t kQueueDepth = 3;  // frames
  static constexpr int kTimeBase = 90'000;   // ticks per second
  // A frame that repeats the picture encoded last (a still screen's periodic refresh) is
  // written only when this long has passed since the last frame written: the file keeps
  // its length and its fragments keep coming, for a fraction of the cost.
  static constexpr int64_t kRepeatIntervalTicks = kTimeBase / 2;
  // A still screen: once the picture has not changed for this long, x264 is drained (the
  // frames its threads still hold reach the file) and replaced by a fresh encoder, and the
  // repeats become skip frames, which cost next to nothing. The next change starts with a
  // key frame (the fresh encoder's first); a still stretch needs no key frame of its own,
  // since its skip frames need only the picture before them. Shorter pauses (a blinking
  // cursor, typing) stay with the running encoder, which codes a change as a small P frame.
  static constexpr int64_t kStillDrainTicks = kTimeBase;
  // x264 gives a frame's packet back only after about as many further frames as it runs
  // frame threads, so on a slowly changing screen the file trails the screen by that many
  // frames. A repeat is also encoded, sooner than the interval above, once the oldest frame
  // x264 still holds is this far behind: what a killed recording can lose stays bounded
  // whatever the thread count.
  static constexpr int64_t kStillTrailTicks = kTimeBase * 23 / 10;
  // A packet that lasts at least this long (a still picture) ends its movie fragment at
  // once, so a killed recording keeps it instead of up to a fragment interval of stillness.
  static constexpr int64_t kStillFragmentTicks = kTimeBase / 4;
  // From this size on (1440p and up) the colour conversion runs in two bands at once: at
  // 2160p it is 5-6 ms of this thread's time per frame, which otherwise limits 60 fps.
  static constexpr int64_t kBandedConversionPixels = 3'500'000;

  explicit VideoEncoder(const VideoOutputSettings& settings, X264Tuning tuning = {});

  ~VideoEncoder() override;

  void open(WriterCore& core) override;
  int64_t queueCost(const SampleBuffer&) const override { return 1; }
  int64_t queueCapacity() const override { return kQueueDepth; }
  size_t queueSlots() const override { return kQueueDepth; }
  // Appending thread: gives the frame its I420 picture at the output size (a repeat of the
  // picture prepared last shares it), converted now, or for the first frame by the idle
  // encoding thread; a converted frame no longer holds the capture's image.
  QueuedSample prepare(SampleBufferRef sample) override;
  void encode(QueuedSample item, int64_t sessionStartNs) override;
  void finish(TrackEnd& end) override;

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  // Opens x264 into codec_ (the stream's settings).
  void openCodec();
  class Picture;
  class PicturePool;

  // Handles a repeat of the picture written last where skip frames are possible; false
  // when the repeat is to be encoded by x264 after all.
  bool handleStillRepeat(QueuedSample& item, int64_t pts);
  // Drains x264 into the file and puts a fresh encoder in its place.
  void drainAndReopen();
  // Writes a skip frame at `pts`, repeating the previous picture.
  void sendSkipFrame(int64_t pts);
  // Fills `target` from `image`, scaling (letterboxed) when the sizes differ. Either
  // thread, under convertMutex_.
  void convert(const ImageBuffer& image, AVFrame* target);
  void sendFrame(AVFrame* frame);
  // Writes `packet` now when the frame sent after it gives its duration, else holds it
  // until the next frame is sent (or the end).
  void emitPacket(AVPacket* packet);
  void writeHeld(int64_t durationTicks);

  VideoOutputSettings settings_;
  X264Tuning tuning_;
  int width_ = 0, height_ = 0;          // even output size
  int64_t nominalFrameTicks_ = 3'000;   // one frame interval at the nominal rate

  // The appending thread's state (prepare).
  std::shared_ptr<PicturePool> pictures_;
  std::weak_ptr<const ImageBuffer> lastSource_;   // the image prepared last, while the capture holds it
  std::shared_ptr<const Picture> lastPrepared_;  // its picture
  // Conversion, on whichever thread converts.
  std::mutex convertMutex_;
  std::vector<uint8_t> scaled_;  // guarded by convertMutex_: BGRA at the output size, only for mis-sized frames
  std::unique_ptr<BandRunner> bands_;  // guarded by convertMutex_: started at the first large frame

  // The encoding thread's state.
  WriterCore* core_ = nullptr;
  AVStream* stream_ = nullptr;
  CodecContextPtr codec_;
  FramePtr sent_;  // refers to the picture being handed to x264 (x264 copies it in)
  PacketPtr packet_;
  PacketPtr held_;  // the newest packet, written once the next frame's time is known
  bool holding_ = false;
  // Times of the frames sent to x264 whose packets have not come back, oldest first
  // (ticks; at most about one per frame thread).
  std::deque<int64_t> inFlight_;
  int64_t lastPts_ = INT64_MIN;  // ticks
  int64_t lastChangePts_ = INT64_MIN;  // ticks of the last frame with a new picture
  KeyFrameRule keyFrames_;
  // Skip frames for this stream's parameter sets; absent when they rule them out.
  std::optional<H264SkipFrames> skipFrames_;
  bool encoderFresh_ = true;  // codec_ has been given no frame yet (its next is an IDR frame)
  std::weak_ptr<const PreparedData> lastEncoded_;  // the picture encoded last, while someone holds it
  // The newest repeat left out; encoded at the end, so the file's last frame is the last one
  // appended.
  std::optional<QueuedSample> skippedRepeat_;
  int64_t sessionStartNs_ = 0;
};

}  // namespace vellmore::ffmpeg
