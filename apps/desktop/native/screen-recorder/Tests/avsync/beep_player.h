#pragma once
// A low-latency playback stream into a PulseAudio server that plays silence for its
// lifetime and splices a beep in on request, so the beep's start can be timed: the
// stream's own latency is read at the moment the beep is queued.
#include <pulse/simple.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vellmore::testing::avsync {

// Host time now (CLOCK_MONOTONIC, the recorder's sample clock), nanoseconds.
int64_t monotonicNs();

class BeepPlayer {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr double kBeepHz = 1000.0;
  static constexpr double kBeepAmplitude = 0.5;
  static constexpr int kBeepMs = 50;

  // `server`: "unix:…/native". Throws when the stream cannot be opened.
  explicit BeepPlayer(const std::string& server);
  ~BeepPlayer();
  BeepPlayer(const BeepPlayer&) = delete;
  BeepPlayer& operator=(const BeepPlayer&) = delete;

  struct Placed {
    int64_t playNs = 0;     // host time at which the beep's first sample is due to play
    int64_t latencyNs = 0;  // the stream's latency when it was queued
  };
  // Caller's thread. Queues the beep right after what is already written and returns
  // once it is queued: within one chunk (2.5 ms), up to 100 ms when the stream ran dry
  // and must refill first, up to a second while its latency reading is stale. Throws when
  // the stream has failed.
  Placed beep();

 private:
  struct SimpleDeleter {
    void operator()(pa_simple* stream) const { pa_simple_free(stream); }
  };
  // Feeder thread: writes chunks of silence (or beep) for as long as the player lives;
  // pa_simple_write blocks until the server has room, which paces it.
  void feed();

  std::unique_ptr<pa_simple, SimpleDeleter> stream_;
  std::vector<float> beepSamples_;  // interleaved stereo

  std::mutex mutex_;
  std::condition_variable placedChanged_;
  bool requested_ = false;
  std::optional<Placed> placed_;
  std::optional<std::string> failure_;
  std::atomic<bool> stopping_{false};
  std::thread feeder_;  // last: started once everything above exists
};

}  // namespace vellmore::testing::avsync
