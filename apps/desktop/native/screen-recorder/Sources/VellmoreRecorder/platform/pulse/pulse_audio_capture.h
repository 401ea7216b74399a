#pragma once
// System audio from PulseAudio: the default sink's monitor, 48 kHz stereo float32, stamped
// on the host clock.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_capture.h"

namespace vellmore {

struct PulseCaptureSettings {
  // Server address as libpulse takes it ("unix:/path/native"); none: the client default
  // ($PULSE_SERVER, the runtime directory's socket).
  std::optional<std::string> server;
  // Requested fragment size: how often chunks arrive.
  std::chrono::milliseconds fragment{10};
  // A measured chunk time further than this from the running sample count re-anchors it.
  std::chrono::milliseconds driftThreshold{8};
  // With no data for this long (a suspended or idle sink), silence is delivered up to
  // this long before now.
  std::chrono::milliseconds idleGap{100};
  // Bound on reaching the server and opening the stream.
  std::chrono::milliseconds connectTimeout{5000};
};

std::unique_ptr<SystemAudioCapture> makePulseAudioCapture(PulseCaptureSettings settings);

}  // namespace vellmore
