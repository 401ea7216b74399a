// Placeholder until the PulseAudio capture lands: no system audio, so a stream asked for
// audio records video alone.
#include "platform/audio_capture.h"

namespace vellmore {

std::unique_ptr<SystemAudioCapture> makeSystemAudioCapture() { return nullptr; }

}  // namespace vellmore
