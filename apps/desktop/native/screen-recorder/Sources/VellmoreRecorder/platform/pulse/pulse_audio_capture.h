#pragma once
// System audio from PulseAudio: the monitor of the default sink, followed as the default
// changes, the sink goes or the server restarts; 48 kHz stereo float32, stamped on the host
// clock. It never records a microphone: while there is no output to follow, or no server,
// the timeline goes on with silence.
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
  // Measurements later than the count are a gap only once they stayed late this long;
  // shorter runs are a sound server catching up after a delay.
  std::chrono::milliseconds lateConfirm{100};
  // The first pieces of a stretch of sound (the first data, or data after delivered
  // silence) are held this long, so that its start is placed from all of them; a server
  // that was held up hands over its backlog within this.
  std::chrono::milliseconds resumeHold{60};
  // With no data for this long (a suspended or idle sink), silence is delivered up to
  // this long before now. Data held up by a busy server for longer than this lands on
  // that silence and is lost, so it is generous; the writer pads the end of the track
  // anyway, and the muxer interleaves across a second.
  std::chrono::milliseconds idleGap{300};
  // Bound on reaching the server and opening the stream at start.
  std::chrono::milliseconds connectTimeout{5000};
  // After a lost server or a stream that ended, how long until the next attempt.
  std::chrono::milliseconds retryInterval{250};
  // No server at start: start anyway with silence and keep trying, as after a lost server,
  // instead of failing the start. The recorder's system audio does (a sound server that is
  // restarting as the recording begins is recorded once it is back).
  bool waitForServer = false;
};

std::unique_ptr<SystemAudioCapture> makePulseAudioCapture(PulseCaptureSettings settings);

}  // namespace vellmore
