/*
 * Stands in for a media file writer by keeping everything in memory: inputs store the samples
 * appended to them, and the writer logs its calls and moves through a scripted status. A factory
 * creates writers and lets a test configure each one before the code under test receives it. The
 * usual path is makeInput, addInput, startWriting, startTimelineAt, appends, then finishWriting,
 * but the fakes record calls in whatever order they come. Each object guards its state with its
 * own mutex, which is released before a finish completion or configure callback runs.
 */
#include "support/fake_writer.h"

#include <algorithm>

namespace vellmore::testing {

// ---- FakeMediaWriterInput ----

FakeMediaWriterInput::FakeMediaWriterInput(MediaType type, OutputSettings settings)
    : type_(type), settings_(std::move(settings)) {}

void FakeMediaWriterInput::setRealTime(bool realTime) {
  std::lock_guard guard(mutex_);
  realTime_ = realTime;
}

bool FakeMediaWriterInput::isReadyForSample() {
  std::lock_guard guard(mutex_);
  // Queued answers are used up one per call and take priority over ready_. With false, true queued
  // and ready_ false, three calls give false, true, false.
  if (!readinessQueue_.empty()) {
    const bool answer = readinessQueue_.front();
    readinessQueue_.erase(readinessQueue_.begin());
    return answer;
  }
  return ready_;
}

bool FakeMediaWriterInput::appendSample(const SampleBufferRef& sample) {
  {
    std::lock_guard guard(mutex_);
    // A late append is counted but still stored and accepted, so the caller sees no failure; tests
    // find it through the counter.
    if (finished_) ++appendsAfterFinished_;
    appended_.push_back(sample);
  }
  // Wakes waitForAppended. Notifying after the lock is released lets a woken waiter take the mutex
  // straight away.
  changed_.notify_all();
  return true;
}

void FakeMediaWriterInput::endInput() {
  std::lock_guard guard(mutex_);
  finished_ = true;
}

void FakeMediaWriterInput::setReady(bool ready) {
  std::lock_guard guard(mutex_);
  ready_ = ready;
}

void FakeMediaWriterInput::queueReadiness(std::vector<bool> answers) {
  std::lock_guard guard(mutex_);
  // Adds behind answers not yet used, so successive calls build one longer sequence.
  readinessQueue_.insert(readinessQueue_.end(), answers.begin(), answers.end());
}

bool FakeMediaWriterInput::expectsRealTime() const {
  std::lock_guard guard(mutex_);
  return realTime_;
}

std::vector<SampleBufferRef> FakeMediaWriterInput::appended() const {
  std::lock_guard guard(mutex_);
  return appended_;
}

bool FakeMediaWriterInput::isMarkedFinished() const {
  std::lock_guard guard(mutex_);
  return finished_;
}

int64_t FakeMediaWriterInput::appendsAfterFinished() const {
  std::lock_guard guard(mutex_);
  return appendsAfterFinished_;
}

bool FakeMediaWriterInput::waitForAppended(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(mutex_);
  // The predicate is checked before waiting and after each wake-up, so samples appended earlier
  // count and a spurious wake-up does not end the wait. At the timeout it is checked once more for
  // the result.
  return changed_.wait_for(guard, timeout, [&] { return appended_.size() >= count; });
}

// ---- FakeMediaWriter ----

FakeMediaWriter::FakeMediaWriter(std::string path, FileType fileType) : path_(std::move(path)), fileType_(fileType) {}

FakeMediaWriter::~FakeMediaWriter() {
  {
    // The flag must be set under the mutex: otherwise a late thread could test it, miss the
    // notification and sleep out its full delay before the join below returns.
    std::lock_guard guard(mutex_);
    destroying_ = true;
  }
  lateCancel_.notify_all();
  for (auto& thread : lateThreads_) thread.join();
}

// Callers must already hold mutex_; locking here would deadlock, as the mutex is not recursive.
void FakeMediaWriter::record(std::string call) { calls_.push_back(std::move(call)); }

void FakeMediaWriter::setFragmentInterval(MediaTime interval) {
  std::lock_guard guard(mutex_);
  record("setFragmentInterval");
  fragmentInterval_ = interval;
}

std::shared_ptr<MediaWriterInput> FakeMediaWriter::makeInput(MediaType type, const OutputSettings& settings) {
  std::lock_guard guard(mutex_);
  record(type == MediaType::Video ? "makeInput(video)" : "makeInput(audio)");
  // The call is logged before this check, so a refused input appears in calls() but not in
  // madeInputs().
  if (type == MediaType::Video ? videoInputNull_ : audioInputNull_) return nullptr;
  auto input = std::make_shared<FakeMediaWriterInput>(type, settings);
  made_.push_back(input);
  return input;
}

bool FakeMediaWriter::canAddInput(const std::shared_ptr<MediaWriterInput>& input) {
  std::lock_guard guard(mutex_);
  record("canAddInput");
  if (!input) return false;
  return input->mediaType() == MediaType::Video ? canAddVideo_ : canAddAudio_;
}

void FakeMediaWriter::addInput(std::shared_ptr<MediaWriterInput> input) {
  std::lock_guard guard(mutex_);
  record(input && input->mediaType() == MediaType::Video ? "addInput(video)" : "addInput(audio)");
  auto fake = std::dynamic_pointer_cast<FakeMediaWriterInput>(input);
  // A null input, or one of another class, is logged but not kept. The canAdd flags are not
  // consulted here; they affect only canAddInput.
  if (fake) added_.push_back(std::move(fake));
}

bool FakeMediaWriter::startWriting() {
  std::lock_guard guard(mutex_);
  record("startWriting");
  ++startWritingCount_;
  if (startFails_) {
    status_ = WriterStatus::Failed;
    error_ = startError_;
    return false;
  }
  // Only a fresh writer moves to Writing. Calling again while Writing returns true, whereas after
  // a finish that set Completed it returns false and leaves the status alone.
  if (status_ == WriterStatus::Unknown) status_ = WriterStatus::Writing;
  return status_ == WriterStatus::Writing;
}

void FakeMediaWriter::startTimelineAt(MediaTime sourceTime) {
  std::lock_guard guard(mutex_);
  // The log uses the session wording rather than the method's name, so tests must look for
  // "startSession" and "endSession".
  record("startSession");
  sessionStart_ = sourceTime;
}

void FakeMediaWriter::endTimelineAt(MediaTime sourceTime) {
  std::lock_guard guard(mutex_);
  record("endSession");
  sessionEnd_ = sourceTime;
}

void FakeMediaWriter::finishWriting(std::function<void()> completion) {
  std::unique_lock guard(mutex_);
  record("finishWriting");
  ++finishWritingCount_;
  switch (finishBehaviour_) {
    case FinishBehaviour::AtOnce:
      // The outcome is stored before the completion runs, so a completion that reads status() or
      // error() sees the final values.
      status_ = finishStatus_;
      error_ = finishError_;
      guard.unlock();
      completion();
      return;
    case FinishBehaviour::Late:
      // The thread uses this writer through a raw pointer, which stays valid because the
      // destructor joins it.
      lateThreads_.emplace_back([this, completion = std::move(completion)] {
        std::unique_lock lateGuard(mutex_);
        // Returns true only when destruction has begun; the completion is then dropped and the
        // status left as it was. With a delay of 50 ms and destruction after 10 ms, the thread
        // ends at once. A timeout gives false and finishes normally.
        if (lateCancel_.wait_for(lateGuard, lateDelay_, [this] { return destroying_; })) return;
        status_ = finishStatus_;
        error_ = finishError_;
        lateGuard.unlock();
        completion();
      });
      return;
    case FinishBehaviour::Never:
      // The status keeps its earlier value, typically Writing, while the call is still logged and
      // counted.
      return;
  }
}

WriterStatus FakeMediaWriter::status() {
  std::lock_guard guard(mutex_);
  // A forced status hides the real one only from this reader; startWriting and finishWriting go on
  // updating status_ underneath, and error() is unaffected.
  return forcedStatus_.value_or(status_);
}

std::optional<PlatformError> FakeMediaWriter::error() {
  std::lock_guard guard(mutex_);
  return error_;
}

void FakeMediaWriter::setMakeInputReturnsNull(MediaType type, bool returnsNull) {
  std::lock_guard guard(mutex_);
  (type == MediaType::Video ? videoInputNull_ : audioInputNull_) = returnsNull;
}

void FakeMediaWriter::setCanAddInput(MediaType type, bool canAdd) {
  std::lock_guard guard(mutex_);
  (type == MediaType::Video ? canAddVideo_ : canAddAudio_) = canAdd;
}

void FakeMediaWriter::failStartWriting(std::optional<PlatformError> error) {
  std::lock_guard guard(mutex_);
  startFails_ = true;
  startError_ = std::move(error);
}

void FakeMediaWriter::setFinishOutcome(WriterStatus status, std::optional<PlatformError> error) {
  std::lock_guard guard(mutex_);
  finishStatus_ = status;
  finishError_ = std::move(error);
}

void FakeMediaWriter::setFinishBehaviour(FinishBehaviour behaviour, std::chrono::milliseconds lateDelay) {
  std::lock_guard guard(mutex_);
  finishBehaviour_ = behaviour;
  lateDelay_ = lateDelay;
}

void FakeMediaWriter::forceStatus(WriterStatus status) {
  std::lock_guard guard(mutex_);
  forcedStatus_ = status;
}

std::vector<std::string> FakeMediaWriter::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::optional<MediaTime> FakeMediaWriter::fragmentInterval() const {
  std::lock_guard guard(mutex_);
  return fragmentInterval_;
}

std::optional<MediaTime> FakeMediaWriter::sessionStart() const {
  std::lock_guard guard(mutex_);
  return sessionStart_;
}

std::optional<MediaTime> FakeMediaWriter::sessionEnd() const {
  std::lock_guard guard(mutex_);
  return sessionEnd_;
}

std::vector<std::shared_ptr<FakeMediaWriterInput>> FakeMediaWriter::madeInputs() const {
  std::lock_guard guard(mutex_);
  return made_;
}

std::vector<std::shared_ptr<FakeMediaWriterInput>> FakeMediaWriter::addedInputs() const {
  std::lock_guard guard(mutex_);
  return added_;
}

std::shared_ptr<FakeMediaWriterInput> FakeMediaWriter::addedInput(MediaType type) const {
  std::lock_guard guard(mutex_);
  // If several inputs of the type were added, the earliest one is returned.
  auto found = std::find_if(added_.begin(), added_.end(), [&](const auto& input) { return input->mediaType() == type; });
  return found == added_.end() ? nullptr : *found;
}

int64_t FakeMediaWriter::startWritingCount() const {
  std::lock_guard guard(mutex_);
  return startWritingCount_;
}

int64_t FakeMediaWriter::finishWritingCount() const {
  std::lock_guard guard(mutex_);
  return finishWritingCount_;
}

// ---- FakeWriterFactory ----

std::shared_ptr<MediaWriter> FakeWriterFactory::createWriter(const std::string& path, FileType fileType) {
  std::unique_lock guard(mutex_);
  // Counted before the scripted failure, so attempts that throw are included.
  ++createCount_;
  if (creationError_) {
    PlatformError error = *creationError_;
    // Cleared before throwing, so the error is used once and the next call succeeds. lastWriter()
    // keeps the previous writer after a failure.
    creationError_.reset();
    throw PlatformException(std::move(error));
  }
  auto writer = std::make_shared<FakeMediaWriter>(path, fileType);
  auto configure = configure_;
  last_ = writer;
  guard.unlock();
  // Runs unlocked on a copy of the callback, so it may call the factory itself; lastWriter()
  // already returns this writer by then.
  if (configure) configure(*writer);
  return writer;
}

void FakeWriterFactory::failCreation(PlatformError error) {
  std::lock_guard guard(mutex_);
  creationError_ = std::move(error);
}

void FakeWriterFactory::onCreate(std::function<void(FakeMediaWriter&)> configure) {
  std::lock_guard guard(mutex_);
  configure_ = std::move(configure);
}

std::shared_ptr<FakeMediaWriter> FakeWriterFactory::lastWriter() const {
  std::lock_guard guard(mutex_);
  return last_;
}

int64_t FakeWriterFactory::createCount() const {
  std::lock_guard guard(mutex_);
  return createCount_;
}

}  // namespace vellmore::testing
