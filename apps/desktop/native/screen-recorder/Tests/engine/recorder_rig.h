#pragma once
// A Recorder wired to the fake writer, fake stream, a controllable clock and a captured
// host, with short end-of-run bounds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/recorder.h"
#include "support/captured_host.h"
#include "support/fake_stream.h"
#include "support/fake_writer.h"
#include "support/temp_dir.h"

namespace vellmore::testing {

// Host and wall clocks the test sets. Each wall reading advances the wall clock by
// `wallStepSeconds` (powers of two keep the millisecond values exact).
class FakeClock final : public Clock {
 public:
  static constexpr double kWallStart = 1'700'000'000.0;
  static constexpr double kWallStep = 1.0 / 512.0;

  MediaTime hostTime() override {
    std::lock_guard guard(mutex_);
    return host_;
  }
  double wallSeconds() override {
    std::lock_guard guard(mutex_);
    const double now = wall_;
    wall_ += kWallStep;
    return now;
  }
  void setHost(double seconds) {
    std::lock_guard guard(mutex_);
    host_ = hostSeconds(seconds);
  }
  // Milliseconds the next wall reading will give, then the one after, and so on.
  int64_t nextWallMs(int64_t readsAhead = 0) {
    std::lock_guard guard(mutex_);
    return static_cast<int64_t>((wall_ + kWallStep * static_cast<double>(readsAhead)) * 1000.0);
  }

 private:
  std::mutex mutex_;
  MediaTime host_ = hostSeconds(0.0);
  double wall_ = kWallStart;
};

struct RecorderRig {
  static constexpr std::chrono::milliseconds kBound{200};

  FakeClock clock;
  CapturedHost host;
  FakeWriterFactory factory;
  FakeCaptureService service;
  TempDir dir{"engine"};
  Options options;
  bool cropIsSupported = false;
  std::shared_ptr<Recorder> recorder;

  RecorderRig() { options.output = (dir.path() / "out.mp4").string(); }

  RecorderEnvironment environment() { return {factory, clock, host.channel(), cropIsSupported, kBound, kBound}; }
  Recorder& make(double width = 64, double height = 36) {
    recorder = std::make_shared<Recorder>(options, width, height, environment());
    return *recorder;
  }
  Recorder& makeAndStart(double width = 64, double height = 36) {
    make(width, height);
    recorder->start(ContentFilter{}, StreamConfiguration{}, service);
    return *recorder;
  }

  FakeMediaWriter& writer() { return *factory.lastWriter(); }
  FakeMediaWriterInput& video() { return *writer().addedInput(MediaType::Video); }
  std::shared_ptr<FakeMediaWriterInput> audio() { return writer().addedInput(MediaType::Audio); }
  FakeCaptureStream& stream() { return *service.stream(); }

  SampleBufferRef frame(double seconds, FrameStatus status = FrameStatus::Complete) {
    auto sample = videoFrame(seconds, status);
    stream().push(sample, StreamOutputType::Screen);
    return sample;
  }
  SampleBufferRef sound(double seconds) {
    auto sample = audioChunk(seconds);
    stream().push(sample, StreamOutputType::Audio);
    return sample;
  }
  void pauseAt(double hostSecond) {
    clock.setHost(hostSecond);
    recorder->setPaused(true);
  }
  void resumeAt(double hostSecond) {
    clock.setHost(hostSecond);
    recorder->setPaused(false);
  }

  // Runs an ending call; its exit status, or nullopt when it returned.
  static std::optional<int> exitStatusOf(const std::function<void()>& ending) {
    try {
      ending();
    } catch (const ProcessEnded& ended) {
      return ended.status;
    }
    return std::nullopt;
  }
  std::optional<int> finish() {
    return exitStatusOf([this] { recorder->finish(); });
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& event : host.events()) out.push_back(event.value("type", ""));
    return out;
  }
};

// Presentation times of appended samples, in seconds.
inline std::vector<double> ptsSeconds(const std::vector<SampleBufferRef>& samples) {
  std::vector<double> out;
  for (const auto& sample : samples) out.push_back(sample->presentationTime().seconds());
  return out;
}

}  // namespace vellmore::testing
