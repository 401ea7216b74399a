#pragma once
// H.264 track: BGRA frames converted to I420 (libyuv), scaled to the output size when a
// frame's size differs, encoded with libx264 (High profile, key frames where KeyFrameRule
// puts them, no scene-cut key frames) at a constant frame rate.
//
// The frame grid: the track has exactly one sample per frame interval (1/fps, fps being
// half the key-frame interval), from time zero to the end, each lasting one interval, so
// editors and players that expect a constant rate place every picture right. A frame goes
// into the interval nearest its presentation time (so it is shown within half an interval
// of when it was captured); of two frames in one interval the newer is kept, except that
// the file's first picture (the one "started" announced, or the held frame) stays. An
// interval no frame came for (a still screen between the capture's refreshes, a late or
// dropped frame, the rest of the session after the last frame) repeats the picture before
// it as a skip frame of a few bytes: between x264's pictures (which are then renumbered to
// follow it) while the screen changed less than a second ago, after a drained x264 once it
// has been still for longer. A frame is written once the next one (or the end) shows that
// its interval is complete, so the track trails the appends by one frame, and skip frames
// wait for the x264 packets before them.
//
// Threads: prepare() converts each frame on the appending thread (the capture's delivery
// thread), so the capture slot goes back to its pool at once and the conversion runs
// alongside x264; only the file's first frame, appended to an idle encoder (by "go", among
// others), is converted by the encoding thread, which takes it at once. Everything else
// runs on the input's encoding thread.
//
// Memory: I420 pictures (3 MB at 1080p, 12 MB at 2160p), one per frame in the input's
// queue and the frame waiting for its interval to end (usually the appender's last one,
// which a repeat shares); allocated as needed and reused newest first, so a writer that
// keeps up touches two or three; one BGRA scratch frame only while frames
// need scaling (8 MB at 1080p); and x264's own pictures, a few per frame thread (no
// lookahead with the chosen preset): about 12 MB a thread at 1080p, 40 MB at 2160p
// (X264Tuning::threads).
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/media_writer.h"
#include "platform/ffmpeg/band_runner.h"
#include "platform/ffmpeg/h264_skip_frame.h"
#include "platform/ffmpeg/libav_handles.h"
#include "platform/ffmpeg/track_encoder.h"

namespace vellmore::ffmpeg {

// x264 settings the writer uses; the benchmarks try others (bench/x264_quality.py and
// bench/results.md give the figures). Screen content on two pinned 2 GHz cores, at the
// writer's bit rate: ultrafast with the 8×8 transform (which alone makes it High profile)
// and no B-frames (frames are coded in capture order, and skip frames continue the
// numbering). Deblocking on: it removes the block edges left around moving text (SSIM-Y
// 0.9982 to 0.9985, PSNR-Y +0.14 dB) for 8-14% more CPU per frame; skip frames turn it off
// for themselves.
// No quality floor (qpmin): the bits the rate control has to spare go into the picture
// (PSNR-Y +0.6 to +0.8 dB at the same CPU); the floor was for the key frames of still
// screens, which skip frames no longer need. Left out: subme 2 and hexagon motion search
// (more CPU, or the same, for no gain at this rate), CABAC (its skip frames cost too much
// on a still screen; see bench/results.md).
struct X264Tuning {
  std::string preset = "ultrafast";
  // Overrides applied after the preset (x264-params syntax); the writer appends the
  // key-frame options.
  std::string params = "8x8dct=1:bframes=0:deblock=0,0";
  // Frame threads; 0: one per CPU this process may run on, at least 2 and at most 8. Each
  // holds its own pictures: about 12 MB at 1080p and 40 MB at 2160p. Measured on 2 pinned
  // cores (14 s runs, a moving screen): 2 threads keep every frame of 1080p60 as 4 do, and
  // 97% of 2160p30 against 96-99%, for 95-111 MB instead of 121-137 at 1080p60 and 303 MB
  // instead of 354-387 at 2160p30; on 4 cores 4 threads kept as many 2160p60 frames as 6.
  int threads = 0;
};

// Where the key frames go, decided here and nowhere else: the first frame of each encoder,
// then the first frame x264 codes once `maxFrames` intervals (two seconds) have passed since
// the last key frame. A still stretch of skip frames after a drained encoder needs no key
// frame: its skip frames need only the picture before them, and the change that ends it
// starts a fresh encoder with a key frame.
class KeyFrameRule {
 public:
  explicit KeyFrameRule(int64_t maxFrames) : maxFrames_(std::max<int64_t>(maxFrames, 1)) {}

  // Called for every frame given to the encoder, in order, with its interval; true when it
  // must be a key frame.
  bool takeFrame(int64_t interval) {
    const bool key = fresh_ || interval - lastKey_ >= maxFrames_;
    if (key) lastKey_ = interval;
    fresh_ = false;
    return key;
  }
  // The next frame starts a new encoder, so it is a key frame whatever the count says.
  void restart() { fresh_ = true; }

 private:
  int64_t maxFrames_;
  bool fresh_ = true;
  int64_t lastKey_ = 0;
};

// Sets `context` and gives the x264 options exactly as the writer opens its encoder, for
// a `width`×`height` output; the benchmark opens x264 alone with the same.
DictionaryPtr configureX264(AVCodecContext* context, const VideoOutputSettings& settings, const X264Tuning& tuning,
                            int width, int height, bool globalHeader);

class VideoEncoder final : public TrackEncoder {
 public:
  static constexpr int64_t kQueueDepth = 3;  // frames
  // A still screen: once the picture has not changed for a second, x264 is drained (the
  // frames its threads still hold, and the skip frames waiting behind them, reach the file)
  // and replaced by a fresh encoder. The next change starts with a key frame (the fresh
  // encoder's first). Shorter pauses (a blinking cursor, typing) stay with the running
  // encoder, which codes a change as a small P frame.
  static constexpr int64_t kStillDrainSeconds = 1;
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
  // Frames per second of the grid; the track's time base is its interval.
  int frameRate() const { return fps_; }

 private:
  // Opens x264 into codec_ (the stream's settings).
  void openCodec();
  class Picture;
  class PicturePool;

  // The grid interval nearest `relativeNs` (nanoseconds from time zero).
  int64_t intervalAt(int64_t relativeNs) const;
  // Writes the waiting frame into its interval and repeats it through `throughInterval`.
  void flushPending(int64_t throughInterval);
  // Writes `picture` as the sample of `interval`: a repeat of the picture coded last
  // becomes a skip frame once the screen is still, anything else goes to x264.
  void writeInterval(const std::shared_ptr<const PreparedData>& picture, int64_t interval);
  // Drains x264 into the file and puts a fresh encoder in its place.
  void drainAndReopen();
  // A skip frame for `interval`, written now or after the x264 packets still to come.
  void queueSkipFrame(int64_t interval);
  // Writes a skip frame for `interval`, repeating the previous picture.
  void sendSkipFrame(int64_t interval);
  // After a drain: writes the skip frames still queued (x264 has no packets left to give).
  void flushOutputOrder();
  // Fills `target` from `image`, scaling (letterboxed) when the sizes differ. Either
  // thread, under convertMutex_.
  void convert(const ImageBuffer& image, AVFrame* target);
  void sendFrame(AVFrame* frame);
  // Writes one packet of one interval.
  void writePacket(AVPacket* packet);
  // Writes an x264 packet (renumbered after skip frames before it), then the skip frames
  // queued behind it.
  void writeEncodedPacket(AVPacket* packet);

  VideoOutputSettings settings_;
  X264Tuning tuning_;
  int width_ = 0, height_ = 0;  // even output size
  int fps_ = 30;                // frames per second of the grid

  // The appending thread's state (prepare).
  std::shared_ptr<PicturePool> pictures_;
  std::weak_ptr<const ImageBuffer> lastSource_;   // the image prepared last, while the capture holds it
  std::shared_ptr<const Picture> lastPrepared_;  // its picture
  // Conversion, on whichever thread converts.
  std::mutex convertMutex_;
  std::vector<uint8_t> scaled_;  // guarded by convertMutex_: BGRA at the output size, only for mis-sized frames
  std::unique_ptr<BandRunner> bands_;  // guarded by convertMutex_: started at the first large frame

  // The encoding thread's state. Intervals count from time zero of the file.
  WriterCore* core_ = nullptr;
  AVStream* stream_ = nullptr;
  CodecContextPtr codec_;
  FramePtr sent_;  // refers to the picture being handed to x264 (x264 copies it in)
  PacketPtr packet_;
  PacketPtr renumbered_;  // an x264 packet with its frame numbers moved on
  std::vector<uint8_t> rewritten_;
  // The intervals sent to x264 whose packets have not come back (false) and the skip frames
  // queued behind them (true), in interval order.
  std::deque<std::pair<int64_t, bool>> outputOrder_;
  // The newest frame, waiting until a later frame (or the end) closes its interval.
  std::optional<QueuedSample> pending_;
  int64_t pendingInterval_ = 0;
  int64_t lastInterval_ = -1;        // the last interval written; -1: none yet
  int64_t lastChangeInterval_ = 0;   // the last interval with a new picture
  std::weak_ptr<const PreparedData> lastPicture_;  // the picture written last, while someone holds it
  KeyFrameRule keyFrames_;
  // Skip frames for this stream's parameter sets; absent when they rule them out.
  std::optional<H264SkipFrames> skipFrames_;
  bool encoderFresh_ = true;  // codec_ has been given no frame yet (its next is an IDR frame)
};

}  // namespace vellmore::ffmpeg
