#pragma once
// A scriptable media writer for tests: records every call and every appended sample with
// its timing; readiness, input acceptance, startWriting and the outcome of finishWriting
// are set by the test. All methods are thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/media_writer.h"

namespace vellmore::testing {

class FakeMediaWriterInput final : public MediaWriterInput {
 public:
  FakeMediaWriterInput(MediaType type, OutputSettings settings);

  MediaType mediaType() const override { return type_; }
  void setRealTime(bool realTime) override;
  bool isReadyForSample() override;
  bool appendSample(const SampleBufferRef& sample) override;
  void endInput() override;

  // Script: readiness answered from now on (default true).
  void setReady(bool ready);
  // Script: the next answers of isReadyForSample, in order; then setReady's value.
  void queueReadiness(std::vector<bool> answers);

  const OutputSettings& settings() const { return settings_; }
  bool expectsRealTime() const;
  std::vector<SampleBufferRef> appended() const;
  bool isMarkedFinished() const;
  // Appends that arrived after endInput (a fault of the caller).
  int64_t appendsAfterFinished() const;
  // Blocks until `count` samples were appended or `timeout` passes; whether they were.
  bool waitForAppended(size_t count, std::chrono::milliseconds timeout) const;

 private:
  const MediaType type_;
  const OutputSettings settings_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool realTime_ = false;
  bool ready_ = true;
  std::vector<bool> readinessQueue_;
  std::vector<SampleBufferRef> appended_;
  bool finished_ = false;
  int64_t appendsAfterFinished_ = 0;
};

class FakeMediaWriter final : public MediaWriter {
 public:
  // How finishWriting completes.
  enum class FinishBehaviour {
    AtOnce,  // completion runs inside finishWriting
    Late,    // completion runs on another thread after lateDelay
    Never,   // completion never runs
  };

  FakeMediaWriter(std::string path, FileType fileType);
  ~FakeMediaWriter() override;

  void setFragmentInterval(MediaTime interval) override;
  std::shared_ptr<MediaWriterInput> makeInput(MediaType type, const OutputSettings& settings) override;
  bool canAddInput(const std::shared_ptr<MediaWriterInput>& input) override;
  void addInput(std::shared_ptr<MediaWriterInput> input) override;
  bool startWriting() override;
  void startTimelineAt(MediaTime sourceTime) override;
  void endTimelineAt(MediaTime sourceTime) override;
  void finishWriting(std::function<void()> completion) override;
  WriterStatus status() override;
  std::optional<PlatformError> error() override;

  // Script.
  void setMakeInputReturnsNull(MediaType type, bool returnsNull);
  void setCanAddInput(MediaType type, bool canAdd);
  // startWriting fails: status reads Failed with `error`.
  void failStartWriting(std::optional<PlatformError> error);
  // Outcome once finishWriting completes: Completed, or Failed with `error` (may be none).
  void setFinishOutcome(WriterStatus status, std::optional<PlatformError> error = std::nullopt);
  void setFinishBehaviour(FinishBehaviour behaviour, std::chrono::milliseconds lateDelay = {});
  // Forces the status from now on (e.g. a writer that left Writing on its own).
  void forceStatus(WriterStatus status);

  // Observations.
  const std::string& path() const { return path_; }
  FileType fileType() const { return fileType_; }
  // Method names in call order, e.g. "startWriting", "startSession", "finishWriting".
  std::vector<std::string> calls() const;
  std::optional<MediaTime> fragmentInterval() const;
  std::optional<MediaTime> sessionStart() const;
  std::optional<MediaTime> sessionEnd() const;
  // Inputs made by makeInput, and those added.
  std::vector<std::shared_ptr<FakeMediaWriterInput>> madeInputs() const;
  std::vector<std::shared_ptr<FakeMediaWriterInput>> addedInputs() const;
  // The added input of `type`, or nullptr.
  std::shared_ptr<FakeMediaWriterInput> addedInput(MediaType type) const;
  int64_t startWritingCount() const;
  int64_t finishWritingCount() const;

 private:
  void record(std::string call);

  const std::string path_;
  const FileType fileType_;
  mutable std::mutex mutex_;
  std::condition_variable lateCancel_;
  bool destroying_ = false;
  std::vector<std::thread> lateThreads_;
  std::vector<std::string> calls_;
  std::optional<MediaTime> fragmentInterval_;
  std::optional<MediaTime> sessionStart_;
  std::optional<MediaTime> sessionEnd_;
  std::vector<std::shared_ptr<FakeMediaWriterInput>> made_;
  std::vector<std::shared_ptr<FakeMediaWriterInput>> added_;
  bool videoInputNull_ = false, audioInputNull_ = false;
  bool canAddVideo_ = true, canAddAudio_ = true;
  bool startFails_ = false;
  std::optional<PlatformError> startError_;
  WriterStatus finishStatus_ = WriterStatus::Completed;
  std::optional<PlatformError> finishError_;
  FinishBehaviour finishBehaviour_ = FinishBehaviour::AtOnce;
  std::chrono::milliseconds lateDelay_{0};
  WriterStatus status_ = WriterStatus::Unknown;
  std::optional<WriterStatus> forcedStatus_;
  std::optional<PlatformError> error_;
  int64_t startWritingCount_ = 0;
  int64_t finishWritingCount_ = 0;
};

class FakeWriterFactory final : public MediaWriterFactory {
 public:
  std::shared_ptr<MediaWriter> createWriter(const std::string& path, FileType fileType) override;

  // Script: the next createWriter throws PlatformException(error).
  void failCreation(PlatformError error);
  // Script: runs on each new writer before it is returned (to set its behaviour).
  void onCreate(std::function<void(FakeMediaWriter&)> configure);

  // The last writer made, or nullptr.
  std::shared_ptr<FakeMediaWriter> lastWriter() const;
  int64_t createCount() const;

 private:
  mutable std::mutex mutex_;
  std::optional<PlatformError> creationError_;
  std::function<void(FakeMediaWriter&)> configure_;
  std::shared_ptr<FakeMediaWriter> last_;
  int64_t createCount_ = 0;
};

}  // namespace vellmore::testing
