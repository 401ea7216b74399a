// The X11 capture backend's registration: it serves any session with $DISPLAY set (an X11
// session, or XWayland when no backend of higher priority serves the Wayland session).
#include <memory>

#include "platform/capture_backend.h"
#include "platform/x11/x11_capture_service.h"
#include "platform/x11/x11_input_state.h"
#include "platform/x11/x11_window_server.h"

namespace vellmore {
namespace {

// The display named by $DISPLAY; the X11 services read it when they connect.
const std::string kDefaultDisplay;

// X11 picks by id from its own lists, captures any region, composes displays without some
// applications' windows, lists windows with bounds, watches the mouse buttons and tells of
// each press, and grabs on a fixed schedule (repeating a still picture itself).
constexpr CaptureCapabilities kX11Capabilities{
    CaptureCapability::RegionCapture,
    CaptureCapability::ApplicationExclusion,
    CaptureCapability::WindowList,
    CaptureCapability::MouseButtonState,
    CaptureCapability::MouseButtonNotifications,
};

const CaptureBackendRegistration registration{CaptureBackend{
    .name = "x11",
    .priority = 10,
    .capabilities = kX11Capabilities,
    .servesSession = [](const SessionEnvironment& session) { return !session.x11Display.empty(); },
    .makeCaptureService = [] { return std::make_unique<X11CaptureService>(kDefaultDisplay); },
    .makeWindowServer = [] { return std::make_unique<X11WindowServer>(kDefaultDisplay); },
    .makeInputState = [] { return makeX11InputState(kDefaultDisplay); },
}};

}  // namespace
}  // namespace vellmore
