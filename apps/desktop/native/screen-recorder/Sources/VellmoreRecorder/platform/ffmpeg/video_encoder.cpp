#include "platform/ffmpeg/video_encoder.h"

#include <libyuv.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/diagnostic_log.h"
#include "platform/spare_memory.h"
#include "platform/ffmpeg/libav_error.h"
#include "platform/ffmpeg/writer_core.h"

namespace vellmore::ffmpeg {
namespace {

int frameThreads(int requested) {
  if (requested > 0) return requested;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 2;
  return std::clamp(cpus, 2, 8);
}

// The key-frame interval is two seconds of frames, so it gives the frame rate.
int gridFrameRate(const VideoOutputSettings& settings) {
  return static_cast<int>(std::clamp<int64_t>(settings.maxKeyFrameInterval / 2, 1, 240));
}

int evenDimension(int64_t value) {
  const int64_t clamped = std::clamp<int64_t>(value, 2, 16384);
  return static_cast<int>(clamped - clamped % 2);
}

}  // namespace

DictionaryPtr configureX264(AVCodecContext* context, const VideoOutputSettings& settings, const X264Tuning& tuning,
                            int width, int height, bool globalHeader) {
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick per frame interval: frame times are the intervals of the grid.
  const int fps = gridFrameRate(settings);
  context->time_base = AVRational{1, fps};
  context->framerate = AVRational{fps, 1};
  context->sample_aspect_ratio = AVRational{1, 1};
  // libyuv's ARGBToI420 gives BT.601 limited range.
  context->color_range = AVCOL_RANGE_MPEG;
  context->colorspace = AVCOL_SPC_SMPTE170M;
  context->color_primaries = AVCOL_PRI_SMPTE170M;
  context->color_trc = AVCOL_TRC_SMPTE170M;
  context->bit_rate = std::max<int64_t>(settings.averageBitRate, 100'000);
  // A VBV of one second at twice the average keeps bursts (a full-screen change)
  // bounded without starving static scenes.
  context->rc_max_rate = 2 * context->bit_rate;
  context->rc_buffer_size = static_cast<int>(std::min<int64_t>(2 * context->bit_rate, INT32_MAX));
  // KeyFrameRule forces every key frame; x264's own interval is the same frame count, which
  // the forced key frames restart, so it never adds one.
  const int keyInterval = static_cast<int>(std::clamp<int64_t>(settings.maxKeyFrameInterval, 1, 10'000));
  context->gop_size = keyInterval;
  context->keyint_min = keyInterval;
  context->max_b_frames = 0;
  context->thread_count = frameThreads(tuning.threads);
  if (globalHeader) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  // No sync lookahead: without B-frames or rate-control lookahead it only delays each
  // packet by a frame (x264 then trails by exactly its frame threads).
  const std::string params = tuning.params + ":keyint=" + std::to_string(keyInterval) +
                             ":min-keyint=" + std::to_string(keyInterval) + ":scenecut=0:sync-lookahead=0";
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", tuning.preset.c_str(), 0);
  av_dict_set(&options, "profile", "high", 0);
  av_dict_set(&options, "forced-idr", "1", 0);  // a forced key frame is an IDR frame
  av_dict_set(&options, "x264-params", params.c_str(), 0);
  logLine("encoder", "video: libx264 ", tuning.preset, ", High, ", width, "x", height, " on a grid of ", fps,
          " fps, ", context->bit_rate, " bit/s (at most ", context->rc_max_rate, " over a buffer of ",
          context->rc_buffer_size, " bits), a key frame every ", keyInterval, " frames, ", context->thread_count,
          " frame threads, x264-params ", params);
  return DictionaryPtr(options);
}

// I420 frames at the output size, reused newest first so a writer that keeps up touches
// only a few. A frame left free for kSpareAfterNs is spare (a burst needed it, the writer
// no longer does; a still screen needs only the one shown; platform/spare_memory.h): its
// pages go back to the system, and come back zeroed if it is taken again. Any thread:
// pictures are given back wherever their last holder lets go.
class VideoEncoder::PicturePool {
 public:
  PicturePool(int width, int height) : width_(width), height_(height) {}

  // A frame to convert into: a free one, else a new one. Throws LibavError.
  FramePtr take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        FramePtr frame = std::move(free_.back().frame);
        free_.pop_back();
        return frame;
      }
    }
    FramePtr frame(av_frame_alloc());
    if (!frame) throw LibavError("cannot allocate a video frame", AVERROR(ENOMEM));
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width_;
    frame->height = height_;
    checkAv(av_frame_get_buffer(frame.get(), 0), "cannot allocate a video frame");
    std::lock_guard lock(mutex_);
    logLine("encoder", "video: writer picture ", ++allocated_, " allocated (", width_, "x", height_, " I420)");
    return frame;
  }
  void giveBack(FramePtr frame) {
    const int64_t now = hostTimeNanoseconds();
    std::lock_guard lock(mutex_);
    free_.push_back(Free{std::move(frame), now, true});
  }
  // Gives back the memory of the spare frames. Encoding thread, once per frame.
  void discardSpare() {
    const int64_t now = hostTimeNanoseconds();
    std::lock_guard lock(mutex_);
    bool any = false;
    for (Free& spare : free_) {
      if (isSpare(spare.resident, spare.freedAtNs, now)) {
        discardPages(spare);
        any = true;
      }
    }
    // Those that kept their memory go out first.
    if (any) std::stable_partition(free_.begin(), free_.end(), [](const Free& entry) { return !entry.resident; });
  }

 private:
  struct Free {
    FramePtr frame;
    int64_t freedAtNs = 0;  // when it came back
    bool resident = true;   // its pages hold memory
  };
  // The whole pages inside the frame's buffers go; the heap keeps the allocation, so the
  // frame stays valid, and a write faults fresh zeroed pages in.
  static void discardPages(Free& spare) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (AVBufferRef* buffer : spare.frame->buf) {
      if (buffer == nullptr) continue;
      const auto begin = (reinterpret_cast<uintptr_t>(buffer->data) + page - 1) / page * page;
      const auto end = (reinterpret_cast<uintptr_t>(buffer->data) + buffer->size) / page * page;
      if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);  // NOLINT(performance-no-int-to-ptr)
    }
    spare.resident = false;
  }

  const int width_, height_;
  std::mutex mutex_;
  std::vector<Free> free_;  // guarded by mutex_; the back goes out first
  uint64_t allocated_ = 0;  // guarded by mutex_
};

// One picture, shared by the queued frames that show it; its frame goes back to the pool
// with the last of them. Converted before it is shared, or else it keeps its source image
// until the encoding thread converts it on first use (the only thread that touches it
// once it is shared).
class VideoEncoder::Picture final : public PreparedData {
 public:
  Picture(FramePtr frame, std::shared_ptr<PicturePool> pool, std::shared_ptr<const ImageBuffer> source)
      : frame_(std::move(frame)), pool_(std::move(pool)), source_(std::move(source)) {}
  ~Picture() override { pool_->giveBack(std::move(frame_)); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  AVFrame* frame() const { return frame_.get(); }
  // Encoding thread: the image still to convert, handed over once (then released).
  std::shared_ptr<const ImageBuffer> takeSource() const { return std::move(source_); }

 private:
  FramePtr frame_;
  std::shared_ptr<PicturePool> pool_;
  mutable std::shared_ptr<const ImageBuffer> source_;
};

VideoEncoder::VideoEncoder(const VideoOutputSettings& settings, X264Tuning tuning)
    : settings_(settings), tuning_(std::move(tuning)), width_(evenDimension(settings.width)),
      height_(evenDimension(settings.height)), fps_(gridFrameRate(settings)),
      pictures_(std::make_shared<PicturePool>(width_, height_)),
      keyFrames_(std::clamp<int64_t>(settings.maxKeyFrameInterval, 1, 10'000)) {}

VideoEncoder::~VideoEncoder() = default;

void VideoEncoder::open(WriterCore& core) {
  core_ = &core;
  openCodec();
  AVCodecContext* context = codec_.get();
  stream_ = avformat_new_stream(core.formatContext(), nullptr);
  if (stream_ == nullptr) throw LibavError("cannot add the video track", AVERROR(ENOMEM));
  stream_->time_base = context->time_base;
  checkAv(avcodec_parameters_from_context(stream_->codecpar, context), "cannot describe the video track");
  skipFrames_ = H264SkipFrames::fromParameterSets(context->extradata, static_cast<size_t>(std::max(context->extradata_size, 0)));

  sent_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  renumbered_.reset(av_packet_alloc());
  if (!sent_ || !packet_ || !renumbered_) throw LibavError("cannot allocate video buffers", AVERROR(ENOMEM));
}

void VideoEncoder::openCodec() {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) throw LibavError(PlatformError{kErrorDomain, AVERROR_ENCODER_NOT_FOUND, "the H.264 encoder (libx264) is missing"});
  codec_.reset(avcodec_alloc_context3(codec));
  if (!codec_) throw LibavError("cannot allocate the H.264 encoder", AVERROR(ENOMEM));
  AVCodecContext* context = codec_.get();
  const bool globalHeader = (core_->formatContext()->oformat->flags & AVFMT_GLOBALHEADER) != 0;
  DictionaryPtr options = configureX264(context, settings_, tuning_, width_, height_, globalHeader);
  AVDictionary* rawOptions = options.release();
  const int opened = avcodec_open2(context, codec, &rawOptions);
  DictionaryPtr leftOver(rawOptions);
  checkAv(opened, "cannot open the H.264 encoder");
  encoderFresh_ = true;
}

QueuedSample VideoEncoder::prepare(SampleBufferRef sample) {
  QueuedSample item{nullptr, sample->presentationTime(), 0, nullptr};
  const std::shared_ptr<const ImageBuffer>& image = sample->imageBuffer();
  if (!image || image->bgra() == nullptr || image->width() <= 0 || image->height() <= 0 ||
      image->strideBytes() / 4 < image->width()) {
    return item;  // nothing usable to convert: encode() passes it over
  }
  if (image != lastSource_.lock() || !lastPrepared_) {
    FramePtr frame = pictures_->take();
    std::shared_ptr<const ImageBuffer> pending;
    // The file's first picture goes unconverted to the encoding thread, which has nothing
    // else to do yet: it is appended by "go", whose started line should not wait for it.
    // Later ones are converted here even when the encoder is idle: on its thread the
    // conversion would lengthen the serial path before x264 and hold the next append on
    // the conversion lock (measured at 2160p: a third capture slot touched, frames lost).
    if (!lastPrepared_)
      pending = image;
    else
      convert(*image, frame.get());
    lastPrepared_ = std::make_shared<const Picture>(std::move(frame), pictures_, std::move(pending));
    lastSource_ = image;
  }
  item.prepared = lastPrepared_;
  return item;
}

int64_t VideoEncoder::intervalAt(int64_t relativeNs) const {
  return av_rescale_rnd(relativeNs, fps_, 1'000'000'000, AV_ROUND_NEAR_INF);
}

void VideoEncoder::encode(QueuedSample item, int64_t sessionStartNs) {
  pictures_->discardSpare();  // a still screen's refreshes come here too
  const MediaTime time = item.presentation;
  if (!item.prepared || !time.isValid()) return;  // nothing usable
  const int64_t relativeNs = time.nanoseconds() - sessionStartNs;
  if (relativeNs < 0) return;
  const int64_t endNs = core_->sessionEndNs.load();
  if (endNs != WriterCore::kUnset && time.nanoseconds() > endNs) return;
  const int64_t interval = intervalAt(relativeNs);
  if (interval <= lastInterval_) return;  // its interval is written already
  if (pending_) {
    if (interval < pendingInterval_) return;  // older than the frame waiting
    // Two frames in one interval: the newer shows, but the file's first picture stays.
    if (interval == pendingInterval_ && lastInterval_ < 0) return;
    if (interval > pendingInterval_) flushPending(interval - 1);
  }
  // The frame may wait for a while (a still screen's next refresh): convert now a picture
  // that still holds a captured image, so the capture gets its slot back.
  const auto& picture = static_cast<const Picture&>(*item.prepared);
  if (auto source = picture.takeSource()) convert(*source, picture.frame());
  pending_ = std::move(item);
  pendingInterval_ = interval;
}

void VideoEncoder::flushPending(int64_t throughInterval) {
  if (!pending_) return;
  const std::shared_ptr<const PreparedData> picture = std::move(pending_->prepared);
  pending_.reset();
  // The file's first picture is shown from time zero, even when its own frame came later.
  const int64_t first = lastInterval_ < 0 ? 0 : pendingInterval_;
  for (int64_t interval = first; interval <= throughInterval && core_->isWriting(); ++interval)
    writeInterval(picture, interval);
}

void VideoEncoder::writeInterval(const std::shared_ptr<const PreparedData>& picture, int64_t interval) {
  const bool repeat = picture == lastPicture_.lock();
  if (repeat && skipFrames_) {
    if (!encoderFresh_ && interval - lastChangeInterval_ >= kStillDrainSeconds * fps_) drainAndReopen();
    if (encoderFresh_ ? skipFrames_->hasPicture() : skipFrames_->fitsBetweenPictures()) {
      queueSkipFrame(interval);
      lastInterval_ = interval;
      return;
    }
  }
  if (!repeat) lastChangeInterval_ = interval;
  lastPicture_ = picture;
  lastInterval_ = interval;

  // x264 copies the picture in while the frame is sent, so the picture is free again after.
  const auto& shown = static_cast<const Picture&>(*picture);
  if (auto source = shown.takeSource()) convert(*source, shown.frame());
  checkAv(av_frame_ref(sent_.get(), shown.frame()), "cannot hand over a video frame");
  sent_->pts = interval;
  sent_->pict_type = keyFrames_.takeFrame(interval) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  encoderFresh_ = false;
  outputOrder_.emplace_back(interval, false);
  try {
    sendFrame(sent_.get());
  } catch (...) {
    av_frame_unref(sent_.get());
    throw;
  }
  av_frame_unref(sent_.get());
}

void VideoEncoder::drainAndReopen() {
  sendFrame(nullptr);
  flushOutputOrder();
  codec_.reset();  // its pictures go before the new encoder allocates its own
  openCodec();
  // The stream has one set of parameter sets (in the track's header): the new encoder
  // must code with the same, as x264 does for the same settings.
  const AVCodecParameters* described = stream_->codecpar;
  const AVCodecContext* context = codec_.get();
  if (context->extradata_size != described->extradata_size ||
      std::memcmp(context->extradata, described->extradata, static_cast<size_t>(described->extradata_size)) != 0) {
    throw LibavError("the H.264 encoder changed its parameter sets", AVERROR_BUG);
  }
  keyFrames_.restart();
}

void VideoEncoder::flushOutputOrder() {
  for (const auto& [interval, skip] : outputOrder_) {
    if (skip) sendSkipFrame(interval);
  }
  outputOrder_.clear();
}

void VideoEncoder::queueSkipFrame(int64_t interval) {
  if (outputOrder_.empty()) {
    sendSkipFrame(interval);
  } else {
    outputOrder_.emplace_back(interval, true);
  }
}

void VideoEncoder::sendSkipFrame(int64_t interval) {
  const std::vector<uint8_t> unit = skipFrames_->next();
  checkAv(av_new_packet(packet_.get(), static_cast<int>(unit.size())), "cannot allocate a video packet");
  std::memcpy(packet_->data, unit.data(), unit.size());
  packet_->pts = packet_->dts = interval;
  writePacket(packet_.get());
}

void VideoEncoder::convert(const ImageBuffer& image, AVFrame* frame) {
  std::lock_guard lock(convertMutex_);
  const uint8_t* source = image.bgra();
  int sourceStride = image.strideBytes();
  int sourceWidth = image.width(), sourceHeight = image.height();
  if (sourceWidth != width_ || sourceHeight != height_) {
    // Fit the frame into the output size, centred on black, keeping its aspect ratio.
    const size_t scaledStride = static_cast<size_t>(width_) * 4;
    scaled_.resize(scaledStride * static_cast<size_t>(height_));
    int fitWidth = width_;
    int fitHeight = static_cast<int>(static_cast<int64_t>(sourceHeight) * width_ / sourceWidth);
    if (fitHeight > height_) {
      fitHeight = height_;
      fitWidth = static_cast<int>(static_cast<int64_t>(sourceWidth) * height_ / sourceHeight);
    }
    fitWidth = std::max(fitWidth, 1);
    fitHeight = std::max(fitHeight, 1);
    const int left = (width_ - fitWidth) / 2, top = (height_ - fitHeight) / 2;
    if (fitWidth != width_ || fitHeight != height_) std::memset(scaled_.data(), 0, scaled_.size());
    uint8_t* target = scaled_.data() + static_cast<size_t>(top) * scaledStride + static_cast<size_t>(left) * 4;
    libyuv::ARGBScale(source, sourceStride, sourceWidth, sourceHeight, target, static_cast<int>(scaledStride), fitWidth,
                      fitHeight, libyuv::kFilterBilinear);
    source = scaled_.data();
    sourceStride = static_cast<int>(scaledStride);
  }
  // libyuv's "ARGB" is B, G, R, A in memory: our BGRA. Bands start on even rows, as the
  // chroma planes have one row for two.
  const auto convertRows = [&](int first, int rows) {
    libyuv::ARGBToI420(source + static_cast<ptrdiff_t>(first) * sourceStride, sourceStride,
                       frame->data[0] + static_cast<ptrdiff_t>(first) * frame->linesize[0], frame->linesize[0],
                       frame->data[1] + static_cast<ptrdiff_t>(first / 2) * frame->linesize[1], frame->linesize[1],
                       frame->data[2] + static_cast<ptrdiff_t>(first / 2) * frame->linesize[2], frame->linesize[2],
                       width_, rows);
  };
  if (static_cast<int64_t>(width_) * height_ < kBandedConversionPixels) {
    convertRows(0, height_);
    return;
  }
  if (!bands_) bands_ = std::make_unique<BandRunner>();
  bands_->run(height_, height_ / 4 * 2, convertRows);
}

void VideoEncoder::sendFrame(AVFrame* frame) {
  checkAv(avcodec_send_frame(codec_.get(), frame), "cannot encode a video frame");
  while (true) {
    const int received = avcodec_receive_packet(codec_.get(), packet_.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    checkAv(received, "cannot encode a video frame");
    writeEncodedPacket(packet_.get());
  }
}

void VideoEncoder::writeEncodedPacket(AVPacket* packet) {
  // No B-frames: packets come back in the order their frames went in, so the front is this
  // packet's frame (anything before it would have been written already).
  while (!outputOrder_.empty() && outputOrder_.front().first <= packet->pts) {
    const auto [interval, skip] = outputOrder_.front();
    outputOrder_.pop_front();
    if (skip) sendSkipFrame(interval);
  }
  AVPacket* written = packet;
  if (skipFrames_ && skipFrames_->renumber(packet->data, static_cast<size_t>(packet->size), rewritten_)) {
    checkAv(av_new_packet(renumbered_.get(), static_cast<int>(rewritten_.size())), "cannot allocate a video packet");
    std::memcpy(renumbered_->data, rewritten_.data(), rewritten_.size());
    checkAv(av_packet_copy_props(renumbered_.get(), packet), "cannot allocate a video packet");
    av_packet_unref(packet);
    written = renumbered_.get();
  }
  writePacket(written);
  while (!outputOrder_.empty() && outputOrder_.front().second) {
    sendSkipFrame(outputOrder_.front().first);
    outputOrder_.pop_front();
  }
}

void VideoEncoder::writePacket(AVPacket* packet) {
  // Every sample lasts one interval; no B-frames, so packets come in the order of their frames.
  packet->duration = 1;
  packet->stream_index = stream_->index;
  av_packet_rescale_ts(packet, codec_->time_base, stream_->time_base);
  core_->writePacket(packet);  // a failure is recorded in the core
  av_packet_unref(packet);
}

void VideoEncoder::finish(TrackEnd& end) {
  if (!codec_) return;
  // The last picture stays up to the end of the session: the intervals after the last
  // frame (appended but not taken, say) repeat it.
  int64_t through = pendingInterval_;
  if (end.sessionEndNs) through = std::max(through, intervalAt(*end.sessionEndNs));
  flushPending(through);
  sendFrame(nullptr);
  flushOutputOrder();
  if (lastInterval_ >= 0) end.pictureEndNs = av_rescale(lastInterval_ + 1, 1'000'000'000, fps_);
}

}  // namespace vellmore::ffmpeg
