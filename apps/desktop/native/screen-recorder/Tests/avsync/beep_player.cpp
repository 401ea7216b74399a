#include "avsync/beep_player.h"

#include <pulse/error.h>
#include <pulse/timeval.h>

#include <cmath>
#include <ctime>
#include <numbers>
#include <stdexcept>

namespace vellmore::testing::avsync {
namespace {

constexpr int kChannels = 2;
constexpr size_t kChunkFrames = BeepPlayer::kSampleRate / 400;  // 2.5 ms
static_assert(BeepPlayer::kSampleRate * BeepPlayer::kBeepMs / 1000 % kChunkFrames == 0, "whole chunks of beep");
constexpr uint32_t kTargetLatencyMs = 10;
// A reading below this means the stream ran dry (the feeder was late on a loaded machine)
// and restarts later than the reading says: the beep waits for it to refill, up to 100 ms.
constexpr pa_usec_t kSettledLatencyUsec = 4 * PA_USEC_PER_MSEC;
constexpr int kMaxSettleChunks = 40;
// A reading above this is stale timing from before such a restart (seen: 2.27 s while the
// beep played within 20 ms); it is read again until it makes sense, for up to a second.
constexpr pa_usec_t kPlausibleLatencyUsec = 100 * PA_USEC_PER_MSEC;
constexpr int kMaxStaleChunks = 400;

}  // namespace

int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

BeepPlayer::BeepPlayer(const std::string& server) {
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyMs * PA_USEC_PER_MSEC, &sampleFormat));
  attributes.prebuf = static_cast<uint32_t>(-1);
  attributes.minreq = static_cast<uint32_t>(-1);
  attributes.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  stream_.reset(pa_simple_new(server.c_str(), "avsync-test", PA_STREAM_PLAYBACK, nullptr, "beeps", &sampleFormat, nullptr,
                              &attributes, &error));
  if (!stream_) throw std::runtime_error(std::string("cannot open the beep stream: ") + pa_strerror(error));

  // The beep starts at phase zero, with no fade, so its onset is one sample sharp.
  const size_t frames = static_cast<size_t>(kSampleRate) * kBeepMs / 1000;
  beepSamples_.resize(frames * kChannels);
  for (size_t i = 0; i < frames; ++i) {
    const double phase = 2.0 * std::numbers::pi * kBeepHz * static_cast<double>(i) / kSampleRate;
    const auto value = static_cast<float>(kBeepAmplitude * std::sin(phase));
    beepSamples_[i * kChannels] = value;
    beepSamples_[i * kChannels + 1] = value;
  }
  feeder_ = std::thread([this] { feed(); });
}

BeepPlayer::~BeepPlayer() {
  stopping_ = true;
  feeder_.join();  // the feeder's write returns within a chunk
}

BeepPlayer::Placed BeepPlayer::beep() {
  std::unique_lock lock(mutex_);
  if (failure_) throw std::runtime_error(*failure_);
  placed_.reset();
  requested_ = true;
  placedChanged_.wait(lock, [&] { return placed_.has_value() || failure_.has_value(); });
  if (failure_) throw std::runtime_error(*failure_);
  return *placed_;
}

void BeepPlayer::feed() {
  const std::vector<float> silence(kChunkFrames * kChannels, 0.0f);
  size_t beepAt = beepSamples_.size();  // position in the beep; at the end: none playing
  int settleChunks = 0;                 // silence written while waiting for a settled stream
  while (!stopping_) {
    if (beepAt == beepSamples_.size()) {
      std::lock_guard lock(mutex_);
      if (requested_) {
        // The beep follows the last written sample, which plays `latency` from now.
        int error = 0;
        const int64_t queuedAt = monotonicNs();
        const pa_usec_t latency = pa_simple_get_latency(stream_.get(), &error);
        if (latency == static_cast<pa_usec_t>(-1)) {
          failure_ = std::string("cannot read the beep stream's latency: ") + pa_strerror(error);
          placedChanged_.notify_all();
          return;
        }
        const bool dry = latency < kSettledLatencyUsec;
        const bool stale = latency > kPlausibleLatencyUsec;
        ++settleChunks;
        if ((!dry && !stale) || (dry && settleChunks >= kMaxSettleChunks) || settleChunks >= kMaxStaleChunks) {
          requested_ = false;
          settleChunks = 0;
          const auto latencyNs = static_cast<int64_t>(latency) * 1000;
          placed_ = Placed{queuedAt + latencyNs, latencyNs};
          beepAt = 0;
          placedChanged_.notify_all();
        }
      }
    }
    const float* chunk = silence.data();
    if (beepAt < beepSamples_.size()) {
      chunk = beepSamples_.data() + beepAt;
      beepAt += kChunkFrames * kChannels;  // the beep is a whole number of chunks
    }
    int error = 0;
    if (pa_simple_write(stream_.get(), chunk, kChunkFrames * kChannels * sizeof(float), &error) < 0) {
      std::lock_guard lock(mutex_);
      failure_ = std::string("cannot play into the sink: ") + pa_strerror(error);
      placedChanged_.notify_all();
      return;
    }
  }
}

}  // namespace vellmore::testing::avsync
