#pragma once
// Sample buffers: immutable, reference-counted media samples as the capture service hands
// them to the recording engine and the engine hands them to the writer. A video sample
// references a BGRA image (often a slot of a capture pool, returned to it when the last
// reference goes); an audio sample references interleaved float PCM. Retiming makes a new
// buffer that shares the same data.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media_time.h"

namespace vellmore {

// Frame status as the capture service reports it in a frame's attachments.
enum class FrameStatus : int64_t { Complete = 0, Idle = 1, Blank = 2, Suspended = 3, Started = 4, Stopped = 5 };

// One entry of a sample's timing array.
struct SampleTiming {
  MediaTime duration;
  MediaTime presentation;
  MediaTime decode;
};

// One frame-info dictionary of a sample's attachments. `status` holds the integer value of
// the status key, absent when the key is missing or does not read as an integer.
struct FrameInfo {
  std::optional<int64_t> status;
};

// Pixels of one video frame, 32-bit BGRA, top row first. The memory stays valid and
// unchanged for the life of the object; destroying it may return a pool slot.
class ImageBuffer {
 public:
  ImageBuffer(int32_t width, int32_t height, int32_t strideBytes, const uint8_t* bgra,
              std::shared_ptr<const void> storage)
      : width_(width), height_(height), strideBytes_(strideBytes), bgra_(bgra), storage_(std::move(storage)) {}
  // Owns a freshly allocated, zero-filled frame (tests, fallbacks).
  static std::shared_ptr<ImageBuffer> allocate(int32_t width, int32_t height);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t strideBytes() const { return strideBytes_; }
  const uint8_t* bgra() const { return bgra_; }
  // Writable view for the producer, before the buffer is shared.
  uint8_t* mutableBgra() { return const_cast<uint8_t*>(bgra_); }

 private:
  int32_t width_, height_, strideBytes_;
  const uint8_t* bgra_;
  std::shared_ptr<const void> storage_;  // keeps the memory alive
};

// Interleaved 32-bit float PCM.
struct AudioData {
  int32_t sampleRate = 48000;
  int32_t channels = 2;
  std::vector<float> interleaved;  // frameCount() * channels values
  int64_t frameCount() const { return channels > 0 ? static_cast<int64_t>(interleaved.size()) / channels : 0; }
};

struct VideoFormat {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t pixelFormat = 0x42475241;  // 'BGRA'
};

struct AudioFormat {
  int32_t sampleRate = 48000;
  int32_t channels = 2;
};

class SampleBuffer;
using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

class SampleBuffer {
 public:
  // A video sample: one timing entry, the frame-info attachments and the image.
  static SampleBufferRef makeVideo(std::shared_ptr<const ImageBuffer> image, SampleTiming timing,
                                   std::optional<std::vector<FrameInfo>> attachments);
  // A video sample whose attachments say `status`.
  static SampleBufferRef makeVideo(std::shared_ptr<const ImageBuffer> image, SampleTiming timing, FrameStatus status);
  // An audio sample: one timing entry covering all frames of `audio`.
  static SampleBufferRef makeAudio(std::shared_ptr<const AudioData> audio, SampleTiming timing);

  bool isValid() const { return valid_; }
  // Present on video frames.
  const std::shared_ptr<const ImageBuffer>& imageBuffer() const { return image_; }
  const std::shared_ptr<const AudioData>& audioData() const { return audio_; }
  // The attachments array as stored, without creating one.
  const std::optional<std::vector<FrameInfo>>& sampleAttachments() const { return attachments_; }
  // The video format description, present on video samples.
  const std::optional<VideoFormat>& videoFormat() const { return videoFormat_; }
  const std::optional<AudioFormat>& audioFormat() const { return audioFormat_; }

  // Presentation time of the first timing entry (invalid when there is none).
  MediaTime presentationTime() const;
  // Duration of the first timing entry (invalid when there is none).
  MediaTime duration() const;
  // The timing array. Count first, then the entries, as the engine reads them.
  std::optional<int64_t> timingEntryCount() const { return static_cast<int64_t>(timing_.size()); }
  const std::vector<SampleTiming>& timingEntries() const { return timing_; }

  // A copy with new timing that shares the image or audio data and the attachments.
  // Gives nullptr when `timing` is empty.
  SampleBufferRef copyWithNewTiming(std::vector<SampleTiming> timing) const;

  // Marks this buffer unusable (tests of the engine's validity check).
  static SampleBufferRef makeInvalid();

 private:
  SampleBuffer() = default;
  bool valid_ = true;
  std::shared_ptr<const ImageBuffer> image_;
  std::shared_ptr<const AudioData> audio_;
  std::optional<std::vector<FrameInfo>> attachments_;
  std::optional<VideoFormat> videoFormat_;
  std::optional<AudioFormat> audioFormat_;
  std::vector<SampleTiming> timing_;
};

}  // namespace vellmore
