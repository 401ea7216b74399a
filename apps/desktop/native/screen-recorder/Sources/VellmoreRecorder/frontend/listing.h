#pragma once
// The side modes that report on the machine without recording: the permission check and
// request, the display list and the window list. Each writes one event line and ends the
// process: status 0 after its result, 1 after a "permission" error.
#include <optional>

#include "frontend/arguments.h"
#include "frontend/host_channel.h"
#include "platform/capture_capabilities.h"
#include "platform/capture_service.h"
#include "platform/platform_error.h"
#include "platform/running_applications.h"
#include "platform/window_server.h"

namespace vellmore {

// What the shareable-content query handed to its completion.
struct ContentQueryResult {
  std::optional<ShareableContent> content;
  std::optional<PlatformError> error;
};

enum class DesktopWindows { Included, Excluded };

// Runs the shareable-content query (on-screen windows only) and blocks the calling thread
// until its completion has run on the service's thread. No time limit: a query that never
// completes blocks for good.
ContentQueryResult queryShareableContent(CaptureService& service, DesktopWindows desktopWindows);

// --check-permission: emits {"type":"permission","granted":preflight} and ends with 0.
// Never asks the user.
[[noreturn]] void checkPermission(CaptureService& service, HostChannel& host);

// --request-permission: asks (the user may be prompted); when that says no, the answer of
// a preflight made right after counts. Emits "permission" and ends with 0.
[[noreturn]] void requestPermission(CaptureService& service, HostChannel& host);

// --list: queries content (desktop windows included) and emits
// {"type":"displays","displays":[{displayId,width,height}...]} in the service's order,
// then ends with 0. A query error ends through fail("permission", its description). No
// content and no error gives an empty list.
[[noreturn]] void listDisplays(CaptureService& service, HostChannel& host);

// The "windows" event for a query's content: the on-screen, layer-0 windows of at least
// 40 x 40 points not owned by the host application (bundle ids beginning with
// kHostBundleId), in the window server's front-to-back order, each once; windows the
// window server does not list are left out. Reads the window server and the running
// applications; thread-agnostic.
Event buildWindowsEvent(const ShareableContent& content, WindowServer& windowServer,
                        RunningApplications& runningApplications);

// --windows: fails with "permission" before querying when capture is not allowed; then
// queries content (desktop windows excluded), fails with "permission" on a query error or
// when no content came, else emits buildWindowsEvent and ends with 0.
[[noreturn]] void listWindows(CaptureService& service, WindowServer& windowServer,
                              RunningApplications& runningApplications, HostChannel& host);

// --windows on a backend with `capabilities`: as above with WindowList; without it, after
// the same permission check, an empty "windows" list and exit status 0 (the backend has
// no window list to offer; its own source choice may still capture a window).
[[noreturn]] void listWindows(CaptureService& service, WindowServer& windowServer,
                              RunningApplications& runningApplications, HostChannel& host,
                              CaptureCapabilities capabilities);

// The side modes over real (or fake) platform services, for parseArguments.
class PlatformSideModes final : public SideModes {
 public:
  // All references must outlive this object. `capabilities`: the capture backend's.
  PlatformSideModes(CaptureService& service, WindowServer& windowServer, RunningApplications& runningApplications,
                    HostChannel& host, CaptureCapabilities capabilities = {CaptureCapability::WindowList})
      : service_(service),
        windowServer_(windowServer),
        runningApplications_(runningApplications),
        host_(host),
        capabilities_(capabilities) {}

  [[noreturn]] void listDisplays() override { vellmore::listDisplays(service_, host_); }
  [[noreturn]] void listWindows() override {
    vellmore::listWindows(service_, windowServer_, runningApplications_, host_, capabilities_);
  }
  [[noreturn]] void checkPermission() override { vellmore::checkPermission(service_, host_); }
  [[noreturn]] void requestPermission() override { vellmore::requestPermission(service_, host_); }

 private:
  CaptureService& service_;
  WindowServer& windowServer_;
  RunningApplications& runningApplications_;
  HostChannel& host_;
  const CaptureCapabilities capabilities_;
};

}  // namespace vellmore
