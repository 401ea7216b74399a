/*
 * Places captured sound on a 48 kHz timeline whose zero is the session start, and encodes it to
 * AAC. encode() compares a sample's time with the end of the placed audio, pads or trims, converts
 * into the scratch buffer and queues the result in the FIFO. encodeFifo() then takes frames out as
 * far as encodeLimit() allows, and sendFrame() passes the packets to the WriterCore. open() has to
 * run before encode(), since it creates the codec, FIFO and buffers; finish() settles the track's
 * end and drains the encoder.
 */
#include "platform/ffmpeg/audio_encoder.h"

#include <algorithm>

#include "platform/diagnostic_log.h"
#include "platform/ffmpeg/libav_error.h"
#include "platform/ffmpeg/writer_core.h"

namespace vellmore::ffmpeg {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds to the nearest sample, so 10 ms gives 480; a time before the session start gives a
// negative position.
int64_t toSamples(int64_t nanoseconds) {
  return av_rescale_rnd(nanoseconds, AudioEncoder::kSampleRate, kNanosPerSecond, AV_ROUND_NEAR_INF);
}

}  // namespace

// The clamp to 1 or 2 channels is what lets the plane arrays below have just two entries.
AudioEncoder::AudioEncoder(const AudioOutputSettings& settings)
    : settings_(settings), channels_(std::clamp(settings.numberOfChannels, 1, 2)) {}

// Costs are counted in 48 kHz frames whatever the input rate, so the queue's capacity stands for a
// fixed duration: 441 frames at 44.1 kHz cost 480. A sample without usable audio still costs 1.
int64_t AudioEncoder::queueCost(const SampleBuffer& sample) const {
  const auto& audio = sample.audioData();
  if (!audio || audio->sampleRate <= 0) return 1;
  return std::max<int64_t>(1, av_rescale(audio->frameCount(), kSampleRate, audio->sampleRate));
}

void AudioEncoder::open(WriterCore& core) {
  core_ = &core;
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) throw LibavError(PlatformError{kErrorDomain, AVERROR_ENCODER_NOT_FOUND, "the AAC encoder is missing"});
  codec_.reset(avcodec_alloc_context3(codec));
  if (!codec_) throw LibavError("cannot allocate the AAC encoder", AVERROR(ENOMEM));
  AVCodecContext* context = codec_.get();
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->sample_rate = kSampleRate;
  av_channel_layout_default(&context->ch_layout, channels_);
  context->bit_rate = settings_.encoderBitRate > 0 ? settings_.encoderBitRate : 160'000;
  context->profile = FF_PROFILE_AAC_LOW;
  context->time_base = AVRational{1, kSampleRate};
  // Containers with this flag keep the codec configuration in their header; the encoder must be
  // told before it is opened.
  if ((core.formatContext()->oformat->flags & AVFMT_GLOBALHEADER) != 0) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  checkAv(avcodec_open2(context, codec, nullptr), "cannot open the AAC encoder");
  // The encoder sets its frame size while opening, so it can be read only from here on.
  frameSize_ = context->frame_size > 0 ? context->frame_size : 1024;
  // A fragmented file has no edit list to hide the encoder's priming samples, and players
  // start the track with them: the first input sample is heard `initial_padding` samples
  // into the file, so that is where the timeline is taken up (its first 21 ms are lost).
  placedSamples_ = encodedSamples_ = std::max(0, context->initial_padding);
  logLine("encoder", "audio: AAC LC, ", kSampleRate, " Hz, ", channels_, " channels, ", context->bit_rate,
          " bit/s, ", frameSize_, " samples a frame, ", context->initial_padding, " samples of priming");

  stream_ = avformat_new_stream(core.formatContext(), nullptr);
  if (stream_ == nullptr) throw LibavError("cannot add the audio track", AVERROR(ENOMEM));
  stream_->time_base = context->time_base;
  checkAv(avcodec_parameters_from_context(stream_->codecpar, context), "cannot describe the audio track");

  fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels_, 4 * frameSize_));
  frame_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  if (!fifo_ || !frame_ || !packet_) throw LibavError("cannot allocate audio buffers", AVERROR(ENOMEM));
  frame_->format = AV_SAMPLE_FMT_FLTP;
  frame_->sample_rate = kSampleRate;
  frame_->nb_samples = frameSize_;
  checkAv(av_channel_layout_copy(&frame_->ch_layout, &context->ch_layout), "cannot set up an audio frame");
  checkAv(av_frame_get_buffer(frame_.get(), 0), "cannot allocate an audio frame");
  convertedCapacity_ = kSampleRate / 10;
  converted_.assign(static_cast<size_t>(convertedCapacity_) * static_cast<size_t>(channels_), 0.0f);
}

// Keeps the converter while the input format stays the same, because it carries samples over
// between calls. A change of format drops those held samples; they were not yet counted in
// placedSamples_.
void AudioEncoder::configureResampler(int rate, int channels) {
  if (resampler_ && rate == resamplerRate_ && channels == resamplerChannels_) return;
  resampler_.reset();
  AVChannelLayout inLayout{}, outLayout{};
  av_channel_layout_default(&inLayout, channels);
  av_channel_layout_default(&outLayout, channels_);
  SwrContext* raw = nullptr;
  const int allocated = swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLTP, kSampleRate, &inLayout,
                                            AV_SAMPLE_FMT_FLT, rate, 0, nullptr);
  // Owned before the checks, so a throw frees it; the members change only once the converter is
  // initialised.
  ResamplerPtr resampler(raw);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  checkAv(allocated, "cannot set up the audio converter");
  checkAv(swr_init(resampler.get()), "cannot set up the audio converter");
  resampler_ = std::move(resampler);
  resamplerRate_ = rate;
  resamplerChannels_ = channels;
}

void AudioEncoder::encode(QueuedSample item, int64_t sessionStartNs) {
  const auto& audio = item.sample->audioData();
  const MediaTime time = item.presentation;
  if (!audio || audio->channels <= 0 || audio->channels > 8 || audio->sampleRate < 8'000 ||
      audio->sampleRate > 384'000 || !time.isValid()) {
    return;
  }
  const int64_t frames = audio->frameCount();
  if (frames <= 0) return;
  const int64_t endNs = core_->sessionEndNs.load();
  const int64_t endPosition = endNs == WriterCore::kUnset ? INT64_MAX : toSamples(endNs - sessionStartNs);
  // Negative for sound from before the session start, which the overlap branch below then cuts.
  const int64_t startPosition = toSamples(time.nanoseconds() - sessionStartNs);
  // Audio well past the end is never written; this also bounds the FIFO while finishing.
  if (endPosition != INT64_MAX && startPosition > endPosition + kSampleRate) return;

  configureResampler(audio->sampleRate, audio->channels);
  // Where this sample lands compared with where the track is now.
  const int64_t expected = placedSamples_ + swr_get_delay(resampler_.get(), kSampleRate);
  // With 48,000 samples expected, a sample at 1.010 s lands at 48,480 and is preceded by 480
  // samples of silence. One at 0.990 s lands at 47,520 and loses its first 480 samples, which are
  // 441 input frames at 44.1 kHz.
  const int64_t offset = startPosition - expected;
  int64_t skipFrames = 0;
  if (offset > kJitterSamples) {
    appendSilence(offset);
  } else if (offset < -kJitterSamples) {
    skipFrames = av_rescale(-offset, audio->sampleRate, kSampleRate);
    if (skipFrames >= frames) return;  // all of it was written already
  }

  const float* input = audio->interleaved.data() + skipFrames * audio->channels;
  // The bound leaves room for the largest growth: 8 kHz input becomes six times as many frames,
  // which still fits an int.
  const int inputFrames = static_cast<int>(std::min<int64_t>(frames - skipFrames, INT32_MAX / 8));
  // An upper bound that includes samples the converter still holds from earlier calls.
  const int needed = swr_get_out_samples(resampler_.get(), inputFrames);
  if (needed > convertedCapacity_) {  // an unusually large sample
    convertedCapacity_ = needed;
    converted_.assign(static_cast<size_t>(convertedCapacity_) * static_cast<size_t>(channels_), 0.0f);
  }
  // Taken after the possible resize, which may move the buffer. The second plane starts a full
  // capacity in, not after the samples actually written.
  uint8_t* planes[2] = {reinterpret_cast<uint8_t*>(converted_.data()),
                        reinterpret_cast<uint8_t*>(converted_.data() + (channels_ > 1 ? convertedCapacity_ : 0))};
  const uint8_t* inputs[1] = {reinterpret_cast<const uint8_t*>(input)};
  const int converted = checkAv(swr_convert(resampler_.get(), planes, convertedCapacity_, inputs, inputFrames),
                                "cannot convert audio");
  // Frees the captured sound before the encoding; `audio` and `input` must not be used past this
  // point.
  item.sample.reset();
  if (converted > 0) {
    checkAv(av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(planes), converted), "cannot queue audio");
    // Counts only what came out of the converter; what it still holds enters the next call's
    // expected position through swr_get_delay.
    placedSamples_ += converted;
  }
  encodeFifo(Flush::CompleteFrames, encodeLimit());
}

// Overwrites converted_, so it must not run between a conversion and its write to the FIFO. With
// 1024-sample frames, 2,500 samples go in as 1024, 1024 and 452.
void AudioEncoder::appendSilence(int64_t frames) {
  // A zeroed frame's worth at a time, encoding as it goes so the FIFO stays small.
  std::fill(converted_.begin(), converted_.end(), 0.0f);
  uint8_t* planes[2] = {reinterpret_cast<uint8_t*>(converted_.data()),
                        reinterpret_cast<uint8_t*>(converted_.data() + (channels_ > 1 ? convertedCapacity_ : 0))};
  const int64_t chunk = std::min<int64_t>(frameSize_, convertedCapacity_);
  while (frames > 0 && core_->isWriting()) {  // a long hole is not encoded for a failed file
    const int count = static_cast<int>(std::min(frames, chunk));
    checkAv(av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(planes), count), "cannot queue audio");
    // Advanced before the encoding because encodeLimit() derives its one-second lead from it.
    placedSamples_ += count;
    frames -= count;
    encodeFifo(Flush::CompleteFrames, encodeLimit());
  }
}

void AudioEncoder::encodeFifo(Flush flush, int64_t endPosition) {
  while (encodedSamples_ < endPosition) {
    const int available = av_audio_fifo_size(fifo_.get());
    if (available <= 0) return;
    if (available < frameSize_ && flush == Flush::CompleteFrames) return;
    const int count = static_cast<int>(std::min<int64_t>(std::min(available, frameSize_), endPosition - encodedSamples_));
    // A frame that would cross the limit waits whole. At 1024 encoded and a limit of 2000 only 976
    // samples fit, so nothing is sent now, while a partial flush would send those 976.
    if (count < frameSize_ && flush == Flush::CompleteFrames) return;
    // The encoder may still hold a reference to the previous frame's data, which must not be
    // overwritten.
    checkAv(av_frame_make_writable(frame_.get()), "cannot reuse the audio frame");
    frame_->nb_samples = count;
    checkAv(av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), count), "cannot read queued audio");
    frame_->pts = encodedSamples_;
    encodedSamples_ += count;
    sendFrame(frame_.get());
  }
}

int64_t AudioEncoder::sessionEndPosition() const {
  const int64_t endNs = core_->sessionEndNs.load();
  const int64_t startNs = core_->sessionStartNs.load();
  if (endNs == WriterCore::kUnset || startNs == WriterCore::kUnset) return INT64_MAX;
  return toSamples(endNs - startNs);
}

// With 96,000 samples placed and the picture at 30,000, the limit is 48,000: the one-second lead
// outweighs the late picture. Before the first picture the reach is 0, so encoding starts only
// once more than a second is placed. The session end caps both.
int64_t AudioEncoder::encodeLimit() const {
  const int64_t sessionEnd = sessionEndPosition();
  if (!core_->hasVideo) return sessionEnd;
  const int64_t reachNs = core_->videoReachNs.load();
  const int64_t startNs = core_->sessionStartNs.load();
  const int64_t pictureReach =
      reachNs == WriterCore::kUnset || startNs == WriterCore::kUnset ? 0 : toSamples(reachNs - startNs);
  return std::min(sessionEnd, std::max(pictureReach, placedSamples_ - kPictureLeadSamples));
}

// A null frame starts draining, and the loop then runs until end of stream; otherwise EAGAIN ends
// it when the encoder wants more input.
void AudioEncoder::sendFrame(AVFrame* frame) {
  checkAv(avcodec_send_frame(codec_.get(), frame), "cannot encode audio");
  while (true) {
    const int received = avcodec_receive_packet(codec_.get(), packet_.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    checkAv(received, "cannot encode audio");
    packet_->stream_index = stream_->index;
    // The muxer may change the stream's time base when it writes the header, so the two can
    // differ.
    av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
    core_->writePacket(packet_.get());
    av_packet_unref(packet_.get());
  }
}

void AudioEncoder::finish(TrackEnd& end) {
  if (!codec_) return;
  // The track ends with the picture (or the session when there is none).
  const std::optional<int64_t> endNs = end.pictureEndNs ? end.pictureEndNs : end.sessionEndNs;
  // With no known end the target is unlimited, and all that is queued gets encoded.
  const int64_t target = endNs ? toSamples(*endNs) : INT64_MAX;
  // Sound that stops early is padded: 99,000 samples placed against a target of 100,000 get 1,000
  // of silence.
  if (endNs && placedSamples_ < target) appendSilence(target - placedSamples_);
  if (encodedSamples_ > target)
    logLine("encoder", "audio: ", encodedSamples_ - target, " samples past the picture's end were encoded already");
  encodeFifo(Flush::Partial, target);
  // Drops what lies past the target, before the encoder is drained.
  av_audio_fifo_reset(fifo_.get());
  sendFrame(nullptr);
}

}  // namespace vellmore::ffmpeg
