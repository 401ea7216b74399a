#pragma once
// The platform services of one process: the capture backend chosen for this session (see
// capture_backend.h) with the writer and application lookup of the operating system. Each
// is created on first use and lives until the process exits.
#include <string>

#include "platform/media_writer.h"
#include "platform/capture_capabilities.h"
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
  // What the capture backend can do; the core decides what a missing capability means.
  CaptureCapabilities capabilities;
  // The capture backend serving this session ("none" when no backend can).
  std::string backendName;
};

// The real services of this build, from the backend that serves this session. Opening the
// display is deferred to first use, so the side modes that need no display never touch it.
// Without a backend for the session every capture call fails with one clear error.
Platform& systemPlatform();

}  // namespace vellmore
