#include "platform/ffmpeg/ffmpeg_writer.h"

#include <pthread.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ffmpeg/audio_encoder.h"
#include "platform/ffmpeg/libav_error.h"
#include "platform/ffmpeg/video_encoder.h"
#include "platform/ffmpeg/writer_core.h"
#include "platform/ffmpeg/writer_input.h"
#include "platform/thread_ending.h"

namespace vellmore {
namespace {

using ffmpeg::WriterCore;
using ffmpeg::WriterInput;

constexpr uint32_t kAacFormatId = 0x61616320;  // 'aac '

class FfmpegWriter final : public MediaWriter {
 public:
  FfmpegWriter(const std::string& path, const ffmpeg::X264Tuning& tuning)
      : core_(std::make_shared<WriterCore>(path)), tuning_(tuning) {}

  ~FfmpegWriter() override {
    // A writer dropped while writing still leaves a playable file.
    bool finishHere = false;
    {
      std::lock_guard lock(mutex_);
      finishHere = !finishing_ && core_->isWriting();
      finishing_ = true;
    }
    if (finishHere) finishOnThisThread();
    // The last owner may let go of the writer in a completion, on the finishing thread,
    // which touches nothing of it after the completions ran.
    joinOrDetachIfCurrent(finisher_);
  }
  FfmpegWriter(const FfmpegWriter&) = delete;
  FfmpegWriter& operator=(const FfmpegWriter&) = delete;

  void setFragmentInterval(MediaTime interval) override {
    if (!interval.isValid() || interval.nanoseconds() <= 0) return;
    std::lock_guard lock(mutex_);
    fragmentIntervalUs_ = interval.nanoseconds() / 1000;
  }

  std::shared_ptr<MediaWriterInput> makeInput(MediaType type, const OutputSettings& settings) override {
    if (type == MediaType::Video) {
      const auto* video = std::get_if<VideoOutputSettings>(&settings);
      if (video == nullptr || video->width <= 0 || video->height <= 0 || video->width > 16384 || video->height > 16384) {
        return nullptr;
      }
      return std::make_shared<WriterInput>(type, core_, std::make_unique<ffmpeg::VideoEncoder>(*video, tuning_));
    }
    const auto* audio = std::get_if<AudioOutputSettings>(&settings);
    if (audio == nullptr || audio->formatId != kAacFormatId || audio->numberOfChannels < 1 ||
        audio->numberOfChannels > 2 || audio->sampleRate != ffmpeg::AudioEncoder::kSampleRate) {
      return nullptr;
    }
    return std::make_shared<WriterInput>(type, core_, std::make_unique<ffmpeg::AudioEncoder>(*audio));
  }

  bool canAddInput(const std::shared_ptr<MediaWriterInput>& input) override {
    std::lock_guard lock(mutex_);
    return canAddLocked(input);
  }

  // Opens the input's encoder here rather than in startWriting: opening x264 at 1080p
  // takes 10-30 ms, which would otherwise delay the first frame after "go". A failure is
  // kept and reported by startWriting, as before.
  void addInput(std::shared_ptr<MediaWriterInput> input) override {
    std::lock_guard lock(mutex_);
    if (!canAddLocked(input)) return;
    inputs_.push_back(std::static_pointer_cast<WriterInput>(input));
    if (input->mediaType() == MediaType::Video) core_->hasVideo = true;
    if (openFailure_) return;
    try {
      inputs_.back()->encoder().open(*core_);
    } catch (const PlatformException& failure) {
      openFailure_ = failure.error();
    }
  }

  bool startWriting() override {
    std::lock_guard lock(mutex_);
    if (core_->status() != WriterStatus::Unknown) return core_->isWriting();
    if (openFailure_) {
      core_->fail(*openFailure_);
      return false;
    }
    if (!core_->open(fragmentIntervalUs_)) return false;
    for (auto& input : inputs_) input->start();
    return true;
  }

  void startTimelineAt(MediaTime sourceTime) override {
    if (sourceTime.isValid()) core_->sessionStartNs.store(sourceTime.nanoseconds());
  }

  void endTimelineAt(MediaTime sourceTime) override {
    if (sourceTime.isValid()) core_->sessionEndNs.store(sourceTime.nanoseconds());
  }

  // Returns at once; the work and `completion` run on the finishing thread. A later call
  // gets its completion run once that finish is done.
  void finishWriting(std::function<void()> completion) override {
    std::unique_lock lock(mutex_);
    if (completion) completions_.push_back(std::move(completion));
    if (!finishing_) {
      finishing_ = true;
      try {
        finisher_ = std::thread([this] {
          pthread_setname_np(pthread_self(), "writer-finish");
          finishOnThisThread();
          runCompletions();
        });
        return;
      } catch (const std::system_error&) {
        // No thread to spare (a process limit): finish on the caller's thread, which then
        // waits for the file rather than for the completion.
      }
      lock.unlock();
      finishOnThisThread();
      runCompletions();
      return;
    }
    if (!finished_) return;
    lock.unlock();
    runCompletions();
  }

  WriterStatus status() override { return core_->status(); }
  std::optional<PlatformError> error() override { return core_->error(); }

 private:
  bool canAddLocked(const std::shared_ptr<MediaWriterInput>& input) const {
    auto* ours = dynamic_cast<WriterInput*>(input.get());
    if (ours == nullptr || ours->core() != core_.get() || core_->status() != WriterStatus::Unknown) return false;
    for (const auto& added : inputs_) {
      if (added.get() == ours || added->mediaType() == ours->mediaType()) return false;
    }
    return true;
  }

  // Drains the inputs (video first: it settles where the picture ends, which ends the
  // sound), flushes the encoders and closes the file. On the finishing thread, or the
  // destroying one; inputs_ no longer changes once writing started.
  void finishOnThisThread() {
    ffmpeg::TrackEnd end;
    const int64_t startNs = core_->sessionStartNs.load();
    const int64_t endNs = core_->sessionEndNs.load();
    if (startNs != WriterCore::kUnset && endNs != WriterCore::kUnset) end.sessionEndNs = std::max<int64_t>(0, endNs - startNs);
    for (MediaType type : {MediaType::Video, MediaType::Audio}) {
      for (auto& input : inputs_) {
        if (input->mediaType() != type) continue;
        input->drainAndJoin();
        if (!core_->isWriting()) continue;
        try {
          input->encoder().finish(end);
        } catch (const PlatformException& failure) {
          core_->fail(failure.error());
        }
      }
    }
    if (core_->status() == WriterStatus::Unknown) {
      core_->fail(PlatformError{ffmpeg::kErrorDomain, AVERROR(EINVAL), "the writer was finished before it started"});
    }
    core_->close();
  }

  void runCompletions() {
    std::vector<std::function<void()>> completions;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      completions.swap(completions_);
    }
    for (auto& completion : completions) completion();
  }

  std::shared_ptr<WriterCore> core_;
  const ffmpeg::X264Tuning tuning_;
  std::mutex mutex_;  // guards the fields below
  int64_t fragmentIntervalUs_ = 2'000'000;
  std::vector<std::shared_ptr<WriterInput>> inputs_;
  std::optional<PlatformError> openFailure_;  // the first encoder that could not be opened
  std::vector<std::function<void()>> completions_;
  bool finishing_ = false;
  bool finished_ = false;
  std::thread finisher_;
};

class FfmpegWriterFactory final : public MediaWriterFactory {
 public:
  explicit FfmpegWriterFactory(const ffmpeg::X264Tuning& tuning) : tuning_(tuning) {}
  std::shared_ptr<MediaWriter> createWriter(const std::string& path, FileType) override {
    return std::make_shared<FfmpegWriter>(path, tuning_);
  }

 private:
  const ffmpeg::X264Tuning tuning_;
};

}  // namespace

std::unique_ptr<MediaWriterFactory> makeFfmpegWriterFactory() {
  ffmpeg::silenceLibavLog();
  return std::make_unique<FfmpegWriterFactory>(ffmpeg::X264Tuning{});
}

std::unique_ptr<MediaWriterFactory> ffmpeg::makeTunedWriterFactory(const X264Tuning& tuning) {
  silenceLibavLog();
  return std::make_unique<FfmpegWriterFactory>(tuning);
}

}  // namespace vellmore
