#pragma once
// System audio capture (what the machine plays), as a source inside a capture stream.
#include <functional>
#include <memory>
#include <optional>

#include "platform/platform_error.h"
#include "platform/sample_buffer.h"

namespace vellmore {

class SystemAudioCapture {
 public:
  // Called on the capture's own thread with 48 kHz stereo float samples stamped on the
  // host clock (presentation time = when the first sample was played).
  using SampleHandler = std::function<void(const SampleBufferRef&)>;
  virtual ~SystemAudioCapture() = default;
  // Starts delivering; an error when it cannot (the system's capture instead waits, with
  // silence, for a sound server that does not answer yet).
  virtual std::optional<PlatformError> start(SampleHandler handler) = 0;
  // Stops; no handler call starts after it returns. Idempotent.
  virtual void stop() = 0;
};

// Makes the system's audio capture (PulseAudio's default sink monitor on Linux).
std::unique_ptr<SystemAudioCapture> makeSystemAudioCapture();

}  // namespace vellmore
