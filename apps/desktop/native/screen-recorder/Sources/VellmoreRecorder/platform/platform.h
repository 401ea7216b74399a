#pragma once
// The platform services of one process, made by the backend of the build (X11, FFmpeg and
// PulseAudio on Linux). Each is created on first use and lives until the process exits.
#include "platform/asset_writer.h"
#include "platform/capture_service.h"
#include "platform/clock.h"
#include "platform/input_state.h"
#include "platform/running_applications.h"
#include "platform/window_server.h"

namespace vellmore {

struct Platform {
  CaptureService& captureService;
  WindowServer& windowServer;
  InputState& inputState;
  RunningApplications& runningApplications;
  MediaWriterFactory& writerFactory;
  Clock& clock;
  // Whether the capture service can capture a region of a display.
  bool cropIsSupported;
};

// The real services of this build. Opening the display is deferred to first use, so the
// side modes that need no display never touch it.
Platform& systemPlatform();

}  // namespace vellmore
