#include "platform/pulse/pulse_audio_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "pulse/pulse_daemon.h"

namespace vellmore {
namespace {

using namespace std::chrono_literals;
using testing::PulseDaemon;

// Everything a capture delivered, in order.
class Collector {
 public:
  SystemAudioCapture::SampleHandler handler() {
    return [this](const SampleBufferRef& sample) {
      std::lock_guard guard(mutex_);
      if (stopReturned_) ++callsAfterStop_;
      samples_.push_back(sample);
      lastArrivalNs_ = hostTimeNanoseconds();
    };
  }
  void markStopped() {
    std::lock_guard guard(mutex_);
    stopReturned_ = true;
  }
  std::vector<SampleBufferRef> samples() {
    std::lock_guard guard(mutex_);
    return samples_;
  }
  // Host time at which the last sample was handed over.
  int64_t lastArrivalNs() {
    std::lock_guard guard(mutex_);
    return lastArrivalNs_;
  }
  int callsAfterStop() {
    std::lock_guard guard(mutex_);
    return callsAfterStop_;
  }

 private:
  std::mutex mutex_;
  std::vector<SampleBufferRef> samples_;
  bool stopReturned_ = false;
  int callsAfterStop_ = 0;
  int64_t lastArrivalNs_ = 0;
};

std::unique_ptr<SystemAudioCapture> captureFor(const PulseDaemon& daemon) {
  PulseCaptureSettings settings;
  settings.server = daemon.server();
  return makePulseAudioCapture(settings);
}

// Checks format and timing of every buffer: 48 kHz stereo, one timing entry whose
// duration matches its frames, starts never before the end of the previous buffer.
void expectWellFormed(const std::vector<SampleBufferRef>& samples) {
  int64_t previousEnd = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto& sample = samples[i];
    ASSERT_TRUE(sample->audioData()) << i;
    EXPECT_EQ(sample->audioData()->sampleRate, 48000);
    EXPECT_EQ(sample->audioData()->channels, 2);
    ASSERT_TRUE(sample->audioFormat());
    const int64_t frames = sample->audioData()->frameCount();
    ASSERT_GT(frames, 0) << i;
    EXPECT_EQ(sample->duration(), MediaTime::make(frames, 48000)) << i;
    const int64_t start = sample->presentationTime().nanoseconds();
    if (i > 0) {
      EXPECT_GE(start, previousEnd) << "buffer " << i << " overlaps the one before";
    }
    previousEnd = start + frames * 1'000'000'000 / 48000;
  }
}

int64_t endOf(const SampleBufferRef& sample) {
  return sample->presentationTime().nanoseconds() + sample->audioData()->frameCount() * 1'000'000'000 / 48000;
}

// A 440 Hz tone at half scale, `seconds` long, as 48 kHz stereo float; its path, or empty
// when sox failed.
std::string writeTone(const PulseDaemon& daemon, const std::string& seconds) {
  const std::string tone = daemon.directory() + "/tone.wav";
  const auto made = testing::runCommand({"sox", "-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32",
                                         tone, "synth", seconds, "sine", "440", "vol", "0.5"});
  return made.status == 0 ? tone : std::string();
}

TEST(PulseAudioCapture, RecordsAToneAtItsLevelOnTheHostClock) {
  PulseDaemon daemon;
  const std::string tone = writeTone(daemon, "0.8");
  ASSERT_FALSE(tone.empty());

  daemon.keepSinkRunning();  // so that the tone plays when launched

  Collector collector;
  auto capture = captureFor(daemon);
  const int64_t startedAt = hostTimeNanoseconds();
  ASSERT_FALSE(capture->start(collector.handler()).has_value());
  std::this_thread::sleep_for(300ms);
  const int64_t playLaunchedAt = hostTimeNanoseconds();
  ASSERT_EQ(daemon.run({"paplay", tone}), 0);
  std::this_thread::sleep_for(300ms);
  const int64_t stoppedAt = hostTimeNanoseconds();
  capture->stop();
  collector.markStopped();

  const auto samples = collector.samples();
  ASSERT_FALSE(samples.empty());
  expectWellFormed(samples);
  EXPECT_GE(samples.front()->presentationTime().nanoseconds(), startedAt - int64_t{200'000'000});
  // Stamps follow a running count anchored on the first chunk's arrival, so they may run
  // ahead of arrival by up to the drift threshold.
  EXPECT_LE(endOf(samples.back()), stoppedAt + int64_t{10'000'000});
  EXPECT_GE(endOf(samples.back()), stoppedAt - int64_t{200'000'000});

  // Level: the tone's peak and RMS (0.5 and 0.5/sqrt 2) over its loud frames; its onset
  // cannot come before paplay was launched, nor long after.
  double peak = 0, squares = 0;
  int64_t loudValues = 0;
  std::optional<int64_t> onsetNs;
  for (const auto& sample : samples) {
    const auto& values = sample->audioData()->interleaved;
    for (size_t v = 0; v < values.size(); ++v) {
      const double value = values[v];
      peak = std::max(peak, std::fabs(value));
      if (std::fabs(value) > 0.01 && !onsetNs)
        onsetNs = sample->presentationTime().nanoseconds() +
                  static_cast<int64_t>(v / 2) * 1'000'000'000 / 48000;
    }
    // RMS over whole buffers well inside the tone: any nonzero buffer past the onset.
    double bufferSquares = 0;
    for (float value : values) bufferSquares += static_cast<double>(value) * value;
    if (bufferSquares / static_cast<double>(values.size()) > 0.1) {
      squares += bufferSquares;
      loudValues += static_cast<int64_t>(values.size());
    }
  }
  EXPECT_NEAR(peak, 0.5, 0.02);
  ASSERT_GT(loudValues, 48000);  // at least half a second of tone (stereo values)
  EXPECT_NEAR(std::sqrt(squares / static_cast<double>(loudValues)), 0.5 / std::sqrt(2.0), 0.02);
  ASSERT_TRUE(onsetNs.has_value());
  EXPECT_GE(*onsetNs, playLaunchedAt);
  EXPECT_LE(*onsetNs, playLaunchedAt + int64_t{300'000'000});
  EXPECT_EQ(collector.callsAfterStop(), 0);
}

TEST(PulseAudioCapture, ServerHeldUpAgainAndAgainLosesNoSound) {
  // The server stops for 40 ms of every 100 while a 1 s tone plays; each time it hands
  // over its backlog in pieces. Every piece is real sound and must be kept.
  PulseDaemon daemon;
  const std::string tone = writeTone(daemon, "1.0");
  ASSERT_FALSE(tone.empty());
  daemon.keepSinkRunning();
  Collector collector;
  auto capture = captureFor(daemon);
  ASSERT_FALSE(capture->start(collector.handler()).has_value());
  std::this_thread::sleep_for(200ms);
  std::thread player([&] { EXPECT_EQ(daemon.run({"paplay", tone}), 0); });
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(60ms);
    daemon.holdUp(40ms);
  }
  player.join();
  std::this_thread::sleep_for(300ms);
  capture->stop();

  const auto samples = collector.samples();
  expectWellFormed(samples);
  int64_t loudFrames = 0;
  for (const auto& sample : samples) {
    // Loud values: the tone's amplitude is 0.5, so 50.6 % of its values exceed 0.35.
    for (float value : sample->audioData()->interleaved) loudFrames += std::fabs(value) > 0.35f;
  }
  loudFrames /= 2;  // stereo
  EXPECT_GE(loudFrames, 48000 / 2 * 95 / 100);
  EXPECT_LE(loudFrames, 48000 / 2 * 105 / 100);
}

TEST(PulseAudioCapture, SuspendedSinkBecomesSilenceNotAHole) {
  PulseDaemon daemon;
  daemon.keepSinkRunning();  // data flows first, then stops with the suspension
  Collector collector;
  auto capture = captureFor(daemon);
  ASSERT_FALSE(capture->start(collector.handler()).has_value());
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(daemon.run({"pactl", "suspend-sink", daemon.sinkName(), "1"}), 0);
  const int64_t suspendedAt = hostTimeNanoseconds();
  std::this_thread::sleep_for(800ms);
  const int64_t stoppedAt = hostTimeNanoseconds();
  capture->stop();

  const auto samples = collector.samples();
  expectWellFormed(samples);
  ASSERT_FALSE(samples.empty());
  // Silence goes on after the suspension, reaching to the idle gap before it is handed over
  // (timed by its handing over, not the stop: a busy machine runs the checks late; 200 ms
  // more for a thread held up while handing it over), with no hole after the suspension.
  const int64_t idleGapNs = std::chrono::nanoseconds(PulseCaptureSettings{}.idleGap).count();
  const int64_t lastArrivalNs = collector.lastArrivalNs();
  EXPECT_GT(lastArrivalNs, suspendedAt + idleGapNs);
  EXPECT_LE(lastArrivalNs, stoppedAt);
  EXPECT_GE(endOf(samples.back()), lastArrivalNs - idleGapNs - 200'000'000);
  int64_t previousEnd = 0;
  for (const auto& sample : samples) {
    const int64_t start = sample->presentationTime().nanoseconds();
    if (previousEnd > suspendedAt) {
      EXPECT_LE(start - previousEnd, int64_t{1'000'000}) << "hole while suspended";
    }
    previousEnd = endOf(sample);
  }
}

TEST(PulseAudioCapture, NoServerIsAnErrorNotACrash) {
  const std::string missing =
      "unix:" + (std::filesystem::temp_directory_path() / "vellmore-no-such-pulse" / "native").string();
  Collector collector;
  PulseCaptureSettings settings;
  settings.server = missing;
  auto capture = makePulseAudioCapture(settings);
  const auto error = capture->start(collector.handler());
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->message.find("sound server"), std::string::npos) << error->message;
  capture->stop();
  capture->stop();
  EXPECT_TRUE(collector.samples().empty());
}

TEST(PulseAudioCapture, StopIsIdempotentAndEndsDelivery) {
  PulseDaemon daemon;
  Collector collector;
  auto capture = captureFor(daemon);
  ASSERT_FALSE(capture->start(collector.handler()).has_value());
  // Long enough for data, or silence for an idle sink, to be delivered.
  std::this_thread::sleep_for(PulseCaptureSettings{}.idleGap * 2);
  capture->stop();
  collector.markStopped();
  const size_t delivered = collector.samples().size();
  EXPECT_GT(delivered, 0u);
  std::this_thread::sleep_for(150ms);
  capture->stop();
  EXPECT_EQ(collector.samples().size(), delivered);
  EXPECT_EQ(collector.callsAfterStop(), 0);
  // A stopped capture does not start again.
  EXPECT_TRUE(capture->start(collector.handler()).has_value());
}

}  // namespace
}  // namespace vellmore
