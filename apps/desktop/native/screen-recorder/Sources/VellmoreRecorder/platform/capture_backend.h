#pragma once
// Capture backends and the choice among them at run time. Each backend registers itself
// (a static CaptureBackendRegistration in its own folder, linked whole into the program) with
// what it can do and how it recognises a session it can serve; systemPlatform() asks the
// registry for the backend of this session. The core never names a backend.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture_capabilities.h"
#include "platform/capture_service.h"
#include "platform/input_state.h"
#include "platform/window_server.h"

namespace vellmore {

// The facts about the desktop session that decide which backend serves it.
struct SessionEnvironment {
  std::string waylandDisplay;  // $WAYLAND_DISPLAY
  std::string x11Display;      // $DISPLAY
  std::string sessionType;     // $XDG_SESSION_TYPE ("wayland", "x11", ...)

  // From this process's environment.
  static SessionEnvironment current();
};

struct CaptureBackend {
  std::string name;  // for messages and docs ("x11")
  // Among backends that serve a session, the highest priority wins.
  int priority = 0;
  CaptureCapabilities capabilities;
  // Whether the backend can serve `session`; must not connect to anything.
  std::function<bool(const SessionEnvironment&)> servesSession;
  // The services; each called at most once, on first use, from any thread.
  std::function<std::unique_ptr<CaptureService>()> makeCaptureService;
  std::function<std::unique_ptr<WindowServer>()> makeWindowServer;
  std::function<std::unique_ptr<InputState>()> makeInputState;
};

// The backends registered in this program. Registration happens during static
// initialisation; the lookups after main() has begun.
class CaptureBackendRegistry {
 public:
  static CaptureBackendRegistry& instance();
  void add(CaptureBackend backend);
  // The registered backend of highest priority that serves `session`, or nullptr.
  const CaptureBackend* choose(const SessionEnvironment& session) const;
  std::vector<std::string> names() const;

 private:
  std::vector<CaptureBackend> backends_;
};

// Defined at namespace scope in a backend's folder:
//   const CaptureBackendRegistration registration{CaptureBackend{...}};
struct CaptureBackendRegistration {
  explicit CaptureBackendRegistration(CaptureBackend backend) {
    CaptureBackendRegistry::instance().add(std::move(backend));
  }
};

// The message of the one error a session no backend serves gives (content queries fail
// with it; the run then ends with "permission").
std::string noCaptureBackendMessage(const SessionEnvironment& session);

}  // namespace vellmore
