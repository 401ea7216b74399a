#include "platform/stream/threaded_capture_stream.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/diagnostic_log.h"
#include "platform/stream/callback_thread.h"
#include "platform/stream/frame_budget.h"
#include "platform/stream/frame_pacing.h"
#include "platform/stream/system_audio_attachment.h"
#include "platform/unique_fd.h"

namespace vellmore::stream {
namespace {

constexpr const char* kErrorDomain = "CaptureStream";
// How long a stop waits for the capture thread to end. A source that stopped answering
// (a stopped display server or compositor) may hold it longer; the stop then goes on
// without it, well inside the recording's own 5 s bound for the stream to stop.
constexpr std::chrono::seconds kCaptureEndBound{3};

PlatformError streamError(std::string text) { return PlatformError{kErrorDomain, 1, std::move(text)}; }

class ThreadedCaptureStream final : public CaptureStream, private FrameSink {
 public:
  ThreadedCaptureStream(const StreamConfiguration& configuration, StreamDelegate& delegate,
                        FrameProducerFactory makeProducer)
      : configuration_(configuration), delegate_(delegate), makeProducer_(std::move(makeProducer)) {}
  ~ThreadedCaptureStream() override {
    stopThreads();
    // A capture thread a stop gave up on still uses this object.
    if (captureThread_.joinable()) captureThread_.join();
  }

  std::optional<PlatformError> addOutput(StreamOutput& output, StreamOutputType type) override {
    std::lock_guard lock(mutex_);
    if (state_ != State::Idle) return streamError("outputs must be added before capture starts");
    switch (type) {
      case StreamOutputType::Screen:
        screenOutput_ = &output;
        return std::nullopt;
      case StreamOutputType::Audio:
        audioOutput_ = &output;
        return std::nullopt;
    }
    return streamError("unknown output type");
  }

  void startCapture(CaptureCompletion completion) override {
    std::lock_guard stopLock(stopMutex_);
    std::lock_guard lock(mutex_);
    if (state_ != State::Idle) {
      callbacks_.post([completion = std::move(completion)] { completion(streamError("the stream was already started")); });
      return;
    }
    stopFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopFd_.valid()) {
      callbacks_.post([completion = std::move(completion)] { completion(streamError("cannot make the stop signal")); });
      return;
    }
    state_ = State::Running;
    logLine("capture", "frames ", configuration_.width, "x", configuration_.height, ", one every ",
            frameIntervalNanoseconds(configuration_.minimumFrameInterval) / 1000, " us, pool ", configuration_.queueDepth,
            " slots, screen queue ", kScreenDeliveryFrames, ", pointer ", configuration_.showsCursor ? "drawn" : "hidden",
            ", alpha ", configuration_.alpha == StreamConfiguration::Alpha::Opaque ? "opaque" : "unused",
            configuration_.sourceRect ? ", a region" : "", ", audio ", configuration_.capturesAudio ? "on" : "off");
    screenQueue_ = std::make_unique<DeliveryQueue>(kScreenDeliveryFrames, [this](const SampleBufferRef& sample) {
      if (screenOutput_) screenOutput_->onSample(*this, sample, StreamOutputType::Screen);
    });
    captureThread_ =
        std::thread([this, completion = std::move(completion)]() mutable { captureMain(std::move(completion)); });
  }

  void stopCapture(CaptureCompletion completion) override {
    stopThreads();
    // On the callback thread already (e.g. stopping from onStreamStopped): answer now,
    // since a posted completion would wait behind the running callback.
    if (callbacks_.isCurrentThread())
      completion(std::nullopt);
    else
      callbacks_.post([completion = std::move(completion)] { completion(std::nullopt); });
  }

  StreamStatistics statistics() const override {
    StreamStatistics statistics;
    std::shared_ptr<FramePool> pool;
    {
      std::lock_guard lock(mutex_);
      if (screenQueue_) {
        const DeliveryQueue::Counts screen = screenQueue_->counts();
        statistics.framesDelivered = screen.delivered;
        statistics.framesDroppedQueueFull = screen.dropped;
      }
      pool = pool_;
    }
    if (pool) statistics.framesDroppedNoSlot = pool->counts().exhausted;
    const DeliveryQueue::Counts audio = audio_.counts();
    statistics.audioDelivered = audio.delivered;
    statistics.audioDropped = audio.dropped;
    return statistics;
  }

 private:
  enum class State { Idle, Running, Stopped };

  // FrameSink, capture thread.
  bool push(SampleBufferRef sample) override {
    const MediaTime at = processLog().enabled() ? sample->presentationTime() : MediaTime::invalid();
    if (screenQueue_->push(std::move(sample))) return true;
    logLine("drop", "frame at ", at.nanoseconds() / 1000, " us: the screen delivery queue is full (",
            kScreenDeliveryFrames, " waiting) or stopped");
    return false;
  }
  void usePool(std::shared_ptr<FramePool> pool) override {
    if (pool && pool->slotCount() > 0)
      logLine("capture", "frame pool: ", pool->slotCount(), " slots of ", pool->segment(0).size() >> 10,
              " KiB, each touched only when first used");
    std::lock_guard lock(mutex_);
    pool_ = std::move(pool);
  }

  // The capture thread.
  void captureMain(CaptureCompletion completion) {
    // Told last, on every way out: the thread no longer touches the producer or the queues.
    struct EndNotice {
      ThreadedCaptureStream& stream;
      ~EndNotice() {
        {
          std::lock_guard lock(stream.mutex_);
          stream.captureEnded_ = true;
        }
        stream.captureEndedChanged_.notify_all();
      }
    } endNotice{*this};
    std::optional<PlatformError> endError;
    {
      std::unique_ptr<FrameProducer> producer = makeProducer_(*this);
      if (auto error = producer->setUp()) {
        logLine("capture", "the stream did not start: ", error->message);
        callbacks_.post([completion = std::move(completion), e = *error] { completion(e); });
        return;
      }
      // A stop that gave up on this thread (its source hung in setUp) has stopped the sound
      // already: it is not started after it.
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        stopping = stopRequested_;
      }
      if (!stopping && configuration_.capturesAudio && audioOutput_ != nullptr) audio_.start(*this, *audioOutput_);
      callbacks_.post([completion = std::move(completion)] { completion(std::nullopt); });
      endError = producer->run(stopFd_.get());
    }  // the producer (and its connection) goes here, on its own thread
    if (!endError) return;
    logLine("end", "the stream ended by itself: ", endError->message);
    // Stopped by itself: stop the rest and tell the delegate once, unless a stop was asked
    // for meanwhile (then the stop's own completion is the answer).
    callbacks_.post([this, error = *endError] {
      {
        std::lock_guard lock(mutex_);
        if (stopRequested_ || reportedStop_) return;
        reportedStop_ = true;
      }
      stopThreads();
      delegate_.onStreamStopped(*this, error);
    });
  }

  // Any thread but the capture and delivery threads. After it returns no output call
  // runs or starts. Idempotent.
  void stopThreads() {
    std::lock_guard stopLock(stopMutex_);
    {
      std::lock_guard lock(mutex_);
      stopRequested_ = true;
      const bool running = state_ == State::Running;
      state_ = State::Stopped;
      if (!running) return;
    }
    const uint64_t one = 1;
    // An eventfd write only fails on overflow, which one write cannot reach.
    [[maybe_unused]] const auto written = ::write(stopFd_.get(), &one, sizeof one);
    bool ended = false;
    {
      std::unique_lock lock(mutex_);
      // A thread given up on is joined by the destructor.
      ended = captureEndedChanged_.wait_for(lock, kCaptureEndBound, [this] { return captureEnded_; });
    }
    if (ended && captureThread_.joinable()) captureThread_.join();
    audio_.stop();
    screenQueue_->stop();
  }

  const StreamConfiguration configuration_;
  StreamDelegate& delegate_;
  const FrameProducerFactory makeProducer_;
  StreamOutput* screenOutput_ = nullptr;  // set before start, read by the delivery threads
  StreamOutput* audioOutput_ = nullptr;

  std::mutex stopMutex_;  // serialises start and stop; taken before mutex_
  mutable std::mutex mutex_;
  State state_ = State::Idle;   // guarded by mutex_
  bool stopRequested_ = false;  // guarded by mutex_
  bool reportedStop_ = false;   // guarded by mutex_
  bool captureEnded_ = false;   // guarded by mutex_; the capture thread is done with everything
  std::condition_variable captureEndedChanged_;
  std::shared_ptr<FramePool> pool_;  // guarded by mutex_

  // Made by startCapture; the capture thread uses them until it is joined.
  UniqueFd stopFd_;
  std::unique_ptr<DeliveryQueue> screenQueue_;
  SystemAudioAttachment audio_;  // started on the capture thread, stopped after its join
  std::thread captureThread_;
  CallbackThread callbacks_;  // last: destroyed first, so no callback outlives the rest
};

}  // namespace

std::shared_ptr<CaptureStream> makeThreadedCaptureStream(const StreamConfiguration& configuration,
                                                         StreamDelegate& delegate, FrameProducerFactory makeProducer) {
  return std::make_shared<ThreadedCaptureStream>(configuration, delegate, std::move(makeProducer));
}

}  // namespace vellmore::stream
