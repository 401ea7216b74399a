#pragma once
// The movie-file writer and its inputs. Calling order: create the writer, set the fragment
// interval, create inputs, canAddInput/addInput; at the first frame startWriting then
// startTimelineAt; per sample isReadyForSample then appendSample; at the end
// endTimelineAt, endInput on each input, finishWriting. docs/platform.md maps these names
// onto the services they stand for.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/media_time.h"
#include "platform/platform_error.h"
#include "platform/sample_buffer.h"

namespace vellmore {

enum class MediaType { Video, Audio };
enum class FileType { MPEG4 };
enum class WriterStatus : int32_t { Unknown = 0, Writing = 1, Completed = 2, Failed = 3, Cancelled = 4 };
enum class H264ProfileLevel { HighAutoLevel };

// Video settings: exactly the keys the recorder gives (codec H.264, size, compression).
struct VideoOutputSettings {
  int64_t width = 0;   // pixels
  int64_t height = 0;  // pixels
  int64_t averageBitRate = 0;       // bits per second
  int64_t maxKeyFrameInterval = 0;  // frames
  H264ProfileLevel profileLevel = H264ProfileLevel::HighAutoLevel;
};

struct AudioOutputSettings {
  uint32_t formatId = 0x61616320;  // 'aac ' MPEG-4 AAC
  int32_t numberOfChannels = 2;
  int32_t sampleRate = 48000;
  int32_t encoderBitRate = 160000;  // bits per second
};

using OutputSettings = std::variant<VideoOutputSettings, AudioOutputSettings>;

class MediaWriterInput {
 public:
  virtual ~MediaWriterInput() = default;
  virtual MediaType mediaType() const = 0;
  virtual void setRealTime(bool realTime) = 0;
  // False while the input cannot take a sample at once; the caller then drops it.
  // Never blocks. Thread-safe.
  virtual bool isReadyForSample() = 0;
  // Hands a sample over without blocking; false when it was not taken. Thread-safe.
  virtual bool appendSample(const SampleBufferRef& sample) = 0;
  // No more samples follow.
  virtual void endInput() = 0;
};

class MediaWriter {
 public:
  virtual ~MediaWriter() = default;
  virtual void setFragmentInterval(MediaTime interval) = 0;
  // A new input, not yet added; nullptr when the settings cannot be served at all.
  virtual std::shared_ptr<MediaWriterInput> makeInput(MediaType type, const OutputSettings& settings) = 0;
  virtual bool canAddInput(const std::shared_ptr<MediaWriterInput>& input) = 0;
  virtual void addInput(std::shared_ptr<MediaWriterInput> input) = 0;
  // Opens the file and the encoders; false on failure (status then reads Failed).
  virtual bool startWriting() = 0;
  // Time zero of the file: samples are written relative to `sourceTime`.
  virtual void startTimelineAt(MediaTime sourceTime) = 0;
  // The file ends at `sourceTime` (the last video frame is shown until the next frame
  // interval after it).
  virtual void endTimelineAt(MediaTime sourceTime) = 0;
  // Drains the inputs and closes the file; `completion` runs once, on a writer thread.
  virtual void finishWriting(std::function<void()> completion) = 0;
  virtual WriterStatus status() = 0;
  // The error that made the status Failed, if any.
  virtual std::optional<PlatformError> error() = 0;
};

class MediaWriterFactory {
 public:
  virtual ~MediaWriterFactory() = default;
  // A writer for the file at `path`; throws PlatformException when it cannot be created.
  virtual std::shared_ptr<MediaWriter> createWriter(const std::string& path, FileType fileType) = 0;
};

}  // namespace vellmore
