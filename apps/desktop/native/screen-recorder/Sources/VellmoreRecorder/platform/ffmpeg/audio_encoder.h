#pragma once
// AAC track: interleaved float samples placed on the file's timeline by their
// presentation times, so the track stays continuous and in sync: a hole before a sample
// is filled with silence, an overlap with what was already written is cut from the
// sample, audio before the session start or after its end is cut. Deviations below
// kJitterSamples are taken as clock jitter and ignored. Converted to 48 kHz stereo planar
// float, gathered in a FIFO and encoded in 1024-sample frames by FFmpeg's AAC encoder.
//
// The track ends with the picture. The video track's end is settled only when the file is
// finished, after the sound captured up to the stop was appended, and AAC frames once
// encoded stay in the file; so audio waits in the FIFO until the video input has taken a
// frame as late as it (the picture ends after its latest frame), for at most
// kPictureLeadSamples, and what is left past the picture's end is cut at the finish.
//
// Memory: the input queue holds at most kQueueSamples frames of audio (half a second);
// here the FIFO (the audio ahead of the picture, at most kPictureLeadSamples and one AAC
// frame; more only for a long hole) and one frame.
#include <cstdint>
#include <vector>

#include "platform/media_writer.h"
#include "platform/ffmpeg/libav_handles.h"
#include "platform/ffmpeg/track_encoder.h"

namespace vellmore::ffmpeg {

class AudioEncoder final : public TrackEncoder {
 public:
  static constexpr int kSampleRate = 48'000;
  static constexpr int64_t kQueueSamples = kSampleRate / 2;   // queued audio frames
  static constexpr int64_t kJitterSamples = kSampleRate / 1000;  // 1 ms
  // Audio further ahead of the latest picture than this is encoded anyway: a still screen
  // whose capture sends no frame must not hold the sound without bound.
  static constexpr int64_t kPictureLeadSamples = kSampleRate;  // 1 s

  explicit AudioEncoder(const AudioOutputSettings& settings);

  void open(WriterCore& core) override;
  int64_t queueCost(const SampleBuffer& sample) const override;
  int64_t queueCapacity() const override { return kQueueSamples; }
  size_t queueSlots() const override { return 512; }  // so the half-second bound holds for 2.5 ms chunks too
  void encode(QueuedSample item, int64_t sessionStartNs) override;
  void finish(TrackEnd& end) override;

 private:
  // (Re)configures the converter for input of `rate` and `channels`.
  void configureResampler(int rate, int channels);
  void appendSilence(int64_t frames);
  // Encodes the FIFO's frames up to `endPosition` (samples from time zero); with
  // `Flush::Partial` also a last short frame.
  enum class Flush { CompleteFrames, Partial };
  void encodeFifo(Flush flush, int64_t endPosition);
  // The session end in samples from time zero, or INT64_MAX while it is not known.
  int64_t sessionEndPosition() const;
  // How far (samples from time zero) the FIFO may be encoded while samples still come:
  // to the session end, and with a picture track no further than its latest frame (or
  // kPictureLeadSamples behind the audio placed).
  int64_t encodeLimit() const;
  void sendFrame(AVFrame* frame);

  AudioOutputSettings settings_;
  int channels_ = 2;
  WriterCore* core_ = nullptr;
  AVStream* stream_ = nullptr;
  CodecContextPtr codec_;
  ResamplerPtr resampler_;
  int resamplerRate_ = 0, resamplerChannels_ = 0;
  AudioFifoPtr fifo_;
  FramePtr frame_;
  PacketPtr packet_;
  int frameSize_ = 1024;
  int64_t placedSamples_ = 0;   // samples put on the timeline (FIFO and encoded), from time zero
  int64_t encodedSamples_ = 0;  // pts of the next frame to encode
  std::vector<float> converted_;  // planar scratch: channels_ planes of convertedCapacity_
  int convertedCapacity_ = 0;
};

}  // namespace vellmore::ffmpeg
