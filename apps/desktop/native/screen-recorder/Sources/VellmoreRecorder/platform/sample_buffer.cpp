/*
 * Builds samples through factories that fill a fresh object and hand it out as a pointer to const,
 * so holders share it without changing it. Retiming copies the small fields and shares pixels or
 * PCM by reference count.
 */
#include "platform/sample_buffer.h"

#include <cstring>

namespace vellmore {

std::shared_ptr<ImageBuffer> ImageBuffer::allocate(int32_t width, int32_t height) {
  const int32_t stride = width * 4;
  // Widening before the multiplication keeps the byte count out of 32-bit arithmetic; the trailing
  // () zero-fills. A 1920x1080 frame has stride 7680 and takes 8,294,400 bytes.
  auto storage = std::shared_ptr<uint8_t[]>(new uint8_t[static_cast<size_t>(stride) * static_cast<size_t>(height)]());
  const uint8_t* data = storage.get();
  // The aliasing pointer shares ownership with the array, so the pixels live as long as the image.
  return std::make_shared<ImageBuffer>(width, height, stride, data, std::shared_ptr<const void>(storage, data));
}

SampleBufferRef SampleBuffer::makeVideo(std::shared_ptr<const ImageBuffer> image, SampleTiming timing,
                                        std::optional<std::vector<FrameInfo>> attachments) {
  auto sample = std::shared_ptr<SampleBuffer>(new SampleBuffer());
  // Must precede the move below, which empties `image`; a null image leaves the format absent.
  if (image) sample->videoFormat_ = VideoFormat{image->width(), image->height()};
  sample->image_ = std::move(image);
  sample->attachments_ = std::move(attachments);
  sample->timing_.push_back(timing);
  return sample;
}

SampleBufferRef SampleBuffer::makeVideo(std::shared_ptr<const ImageBuffer> image, SampleTiming timing,
                                        FrameStatus status) {
  // Idle, for example, becomes a single entry with status 1.
  return makeVideo(std::move(image), timing, std::vector<FrameInfo>{FrameInfo{static_cast<int64_t>(status)}});
}

SampleBufferRef SampleBuffer::makeAudio(std::shared_ptr<const AudioData> audio, SampleTiming timing) {
  auto sample = std::shared_ptr<SampleBuffer>(new SampleBuffer());
  if (audio) sample->audioFormat_ = AudioFormat{audio->sampleRate, audio->channels};
  sample->audio_ = std::move(audio);
  sample->timing_.push_back(timing);
  return sample;
}

SampleBufferRef SampleBuffer::makeInvalid() {
  auto sample = std::shared_ptr<SampleBuffer>(new SampleBuffer());
  // No timing entry is added, so both time getters return invalid.
  sample->valid_ = false;
  return sample;
}

MediaTime SampleBuffer::presentationTime() const {
  return timing_.empty() ? MediaTime::invalid() : timing_.front().presentation;
}

MediaTime SampleBuffer::duration() const {
  return timing_.empty() ? MediaTime::invalid() : timing_.front().duration;
}

SampleBufferRef SampleBuffer::copyWithNewTiming(std::vector<SampleTiming> timing) const {
  if (timing.empty()) return nullptr;
  auto copy = std::shared_ptr<SampleBuffer>(new SampleBuffer(*this));  // shares the data
  // Replaces the whole array, so the entry count may change.
  copy->timing_ = std::move(timing);
  return copy;
}

}  // namespace vellmore
