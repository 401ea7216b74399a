/*
 * Plays the capture platform for tests: a service hands out one stream built with it, and that
 * stream passes scripted results and pushed samples to the code under test. createStream binds the
 * caller's delegate, addOutput registers the receivers, and push or stopWithError then calls into
 * them on the test's thread. Scripted answers, counters and registrations sit behind one mutex per
 * object. Completions, outputs and delegates are called with that mutex released, so they may call
 * back into the fake.
 */
#include "support/fake_stream.h"

namespace vellmore::testing {

// ---- FakeCaptureStream ----

FakeCaptureStream::~FakeCaptureStream() {
  // A start completion may still be running on a helper thread, and destroying a joinable
  // std::thread would terminate the process. Destruction therefore blocks until every completion
  // has returned.
  for (auto& helper : helpers_) helper.join();
}

// Keeps only a pointer, so the delegate must outlive any later stopWithError. A second bind
// replaces the first.
void FakeCaptureStream::bindDelegate(StreamDelegate& delegate) {
  std::lock_guard guard(mutex_);
  delegate_ = &delegate;
}

std::optional<PlatformError> FakeCaptureStream::addOutput(StreamOutput& output, StreamOutputType type) {
  std::lock_guard guard(mutex_);
  // A scripted error stays in force for its type, so retries fail too and no output is registered.
  // An output added earlier for that type remains.
  if (auto error = addErrors_.find(type); error != addErrors_.end()) return error->second;
  // One slot per type: adding a second output of the same type replaces the first. The pointer is
  // not owned, so the output must live as long as samples are pushed to it.
  outputs_[type] = &output;
  return std::nullopt;
}

void FakeCaptureStream::startCapture(CaptureCompletion completion) {
  std::unique_lock guard(mutex_);
  ++startCount_;
  // Copied under the lock, so a later setStartOutcome does not alter the result of a start already
  // made. Failing starts are counted as well.
  const auto error = startError_;
  if (startThread_ == CompletionThread::Other) {
    // The completion may run before or after startCapture returns. The thread is stored while the
    // lock is held because helpers_ is shared.
    helpers_.emplace_back([completion = std::move(completion), error] { completion(error); });
    return;
  }
  // The mutex is not recursive: a completion that called startCount() or addOutput() with it held
  // would deadlock.
  guard.unlock();
  completion(error);
}

void FakeCaptureStream::stopCapture(CaptureCompletion completion) {
  std::unique_lock guard(mutex_);
  ++stopCount_;
  // The stop is still counted, but its completion is dropped without being called, which lets a
  // test exercise a caller's timeout.
  if (stopBehaviour_ == StopBehaviour::NeverComplete) return;
  guard.unlock();
  completion(std::nullopt);
}

void FakeCaptureStream::failAddOutput(StreamOutputType type, PlatformError error) {
  std::lock_guard guard(mutex_);
  addErrors_[type] = std::move(error);
}

void FakeCaptureStream::setStartOutcome(std::optional<PlatformError> error, CompletionThread thread) {
  std::lock_guard guard(mutex_);
  startError_ = std::move(error);
  startThread_ = thread;
}

void FakeCaptureStream::setStopBehaviour(StopBehaviour behaviour) {
  std::lock_guard guard(mutex_);
  stopBehaviour_ = behaviour;
}

bool FakeCaptureStream::push(const SampleBufferRef& sample, StreamOutputType type) {
  StreamOutput* output = nullptr;
  {
    std::lock_guard guard(mutex_);
    auto found = outputs_.find(type);
    if (found == outputs_.end()) return false;
    output = found->second;
  }
  // Delivery does not depend on startCapture or stopCapture having been called; a registered
  // output is enough.
  output->onSample(*this, sample, type);
  return true;
}

void FakeCaptureStream::stopWithError(const PlatformError& error) {
  StreamDelegate* delegate = nullptr;
  {
    std::lock_guard guard(mutex_);
    delegate = delegate_;
  }
  // Without a bound delegate the error is dropped silently. Neither counter changes, since this is
  // not a requested stop.
  if (delegate) delegate->onStreamStopped(*this, error);
}

bool FakeCaptureStream::hasOutput(StreamOutputType type) const {
  std::lock_guard guard(mutex_);
  return outputs_.contains(type);
}

int64_t FakeCaptureStream::startCount() const {
  std::lock_guard guard(mutex_);
  return startCount_;
}

int64_t FakeCaptureStream::stopCount() const {
  std::lock_guard guard(mutex_);
  return stopCount_;
}

// ---- FakeCaptureService ----

FakeCaptureService::FakeCaptureService() : stream_(std::make_shared<FakeCaptureStream>()) {}

void FakeCaptureService::fetchContent(bool, bool, ContentCompletion completion) {
  std::unique_lock guard(mutex_);
  auto content = content_;
  auto error = contentError_;
  guard.unlock();
  // The completion gets its own copies, so the script stays in place and the next query gives the
  // same answer.
  completion(std::move(content), std::move(error));
}

bool FakeCaptureService::hasScreenCaptureAccess() {
  std::lock_guard guard(mutex_);
  return preflight_;
}

bool FakeCaptureService::requestScreenCaptureAccess() {
  std::lock_guard guard(mutex_);
  return request_;
}

std::shared_ptr<CaptureStream> FakeCaptureService::createStream(const ContentFilter& filter,
                                                                const StreamConfiguration& configuration,
                                                                StreamDelegate& delegate) {
  std::lock_guard guard(mutex_);
  ++createStreamCount_;
  lastFilter_ = filter;
  lastConfiguration_ = configuration;
  // Takes the stream's mutex while the service's is held. Code holding the stream's mutex must not
  // call into the service, or the two could deadlock. Repeated calls return the same stream, with
  // its counters and outputs kept, now bound to the newest delegate.
  stream_->bindDelegate(delegate);
  return stream_;
}

void FakeCaptureService::setContent(std::optional<ShareableContent> content, std::optional<PlatformError> error) {
  std::lock_guard guard(mutex_);
  content_ = std::move(content);
  contentError_ = std::move(error);
}

void FakeCaptureService::setAccess(bool preflight, bool request) {
  std::lock_guard guard(mutex_);
  preflight_ = preflight;
  request_ = request;
}

std::optional<ContentFilter> FakeCaptureService::lastFilter() const {
  std::lock_guard guard(mutex_);
  return lastFilter_;
}

std::optional<StreamConfiguration> FakeCaptureService::lastConfiguration() const {
  std::lock_guard guard(mutex_);
  return lastConfiguration_;
}

int64_t FakeCaptureService::createStreamCount() const {
  std::lock_guard guard(mutex_);
  return createStreamCount_;
}

// ---- Sample builders ----

MediaTime hostSeconds(double seconds) { return MediaTime::fromSeconds(seconds, MediaTime::kHostTimescale); }

SampleBufferRef videoFrame(double seconds, FrameStatus status, int32_t width, int32_t height, double durationSeconds) {
  return SampleBuffer::makeVideo(ImageBuffer::allocate(width, height),
                                 SampleTiming{hostSeconds(durationSeconds), hostSeconds(seconds), MediaTime::invalid()},
                                 status);
}

// Absent attachments and an empty list are passed on as different inputs, so a test can cover
// both.
SampleBufferRef videoFrameWithAttachments(double seconds, std::optional<std::vector<FrameInfo>> attachments) {
  return SampleBuffer::makeVideo(ImageBuffer::allocate(16, 16),
                                 SampleTiming{hostSeconds(1.0 / 30.0), hostSeconds(seconds), MediaTime::invalid()},
                                 std::move(attachments));
}

SampleBufferRef videoFrameWithoutImage(double seconds) {
  return SampleBuffer::makeVideo(nullptr,
                                 SampleTiming{hostSeconds(1.0 / 30.0), hostSeconds(seconds), MediaTime::invalid()},
                                 FrameStatus::Complete);
}

SampleBufferRef audioChunk(double seconds, int64_t frames) {
  auto audio = std::make_shared<AudioData>();
  // Interleaved storage needs one float per frame and channel: 480 frames of two channels make 960
  // zeros.
  audio->interleaved.assign(static_cast<size_t>(frames * audio->channels), 0.0f);
  const MediaTime pts = hostSeconds(seconds);
  // The duration follows from the frame count: 480 frames at 48000 per second last 10 ms.
  // Back-to-back chunks should therefore start that far apart.
  return SampleBuffer::makeAudio(std::move(audio), SampleTiming{MediaTime::make(frames, 48000), pts, pts});
}

}  // namespace vellmore::testing
