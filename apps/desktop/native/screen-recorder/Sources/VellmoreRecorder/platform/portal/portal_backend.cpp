// The Wayland capture backend's registration: it serves any session with $WAYLAND_DISPLAY
// set, ahead of X11 (which would see only XWayland's windows there).
#include <memory>

#include "platform/capture_backend.h"
#include "platform/portal/portal_capture_service.h"
#include "platform/wayland/wayland_window_server.h"

namespace vellmore {
namespace {

// No portal observes the mouse buttons.
class NoInputState final : public InputState {
 public:
  double secondsSinceLastPress(MouseEventType) override { return 1e9; }
};

// The portal picks the monitor or window (its dialog or a restore token); the region is cut in the
// pipeline. Wayland lists no windows, reports no mouse buttons and has no way to leave an
// application out of a shared monitor. The stream repeats a still picture itself.
constexpr CaptureCapabilities kPortalCapabilities{
    CaptureCapability::RegionCapture,
    CaptureCapability::SourceChosenByBackend,
};

const CaptureBackendRegistration registration{CaptureBackend{
    .name = "wayland-portal",
    .priority = 20,
    .capabilities = kPortalCapabilities,
    .servesSession = [](const SessionEnvironment& session) { return !session.waylandDisplay.empty(); },
    .makeCaptureService = [] { return std::make_unique<PortalCaptureService>(); },
    .makeWindowServer = [] { return std::make_unique<WaylandWindowServer>(); },
    .makeInputState = [] { return std::make_unique<NoInputState>(); },
}};

}  // namespace
}  // namespace vellmore
