/*
 * Answers one-shot questions about capture permission, displays and windows: each entry point
 * gathers its data, emits one event and ends the process, with status 0 for an answer or through
 * host.fail with the code "permission". Displays and windows come from the capture service's
 * asynchronous content query, which is made blocking here. The window list joins two sources: the
 * service's content supplies the details and is filtered, and the window server's list supplies
 * the order.
 */
#include "frontend/listing.h"

#include <limits>
#include <map>
#include <memory>
#include <semaphore>

#include "frontend/options.h"

namespace vellmore {
namespace {

constexpr double kMinimumListedExtent = 40.0;  // points, inclusive

// The status is 0 for a refusal too; the answer is only in `granted`.
[[noreturn]] void emitPermission(HostChannel& host, bool granted) {
  Event event;
  event["type"] = "permission";
  event["granted"] = granted;
  host.emit(event);
  host.endProcess(0);
}

// Matches by prefix, so an identifier that merely extends kHostBundleId counts as the host as
// well.
bool isHostApplication(const std::string& bundleIdentifier) {
  return std::string_view(bundleIdentifier).starts_with(kHostBundleId);
}

bool isListable(const CaptureWindow& window) {
  const std::string noBundle;
  const std::string& bundleIdentifier =
      window.owningApplication ? window.owningApplication->bundleIdentifier : noBundle;
  // Both extents must reach the minimum: 40 by 40 is listed, 200 by 39 is not.
  return window.isOnScreen && window.windowLayer == 0 && window.frame.absWidth() >= kMinimumListedExtent &&
         window.frame.absHeight() >= kMinimumListedExtent && !isHostApplication(bundleIdentifier);
}

// Keys appear in the order assigned here. A window without an owning application gets the values
// of a default RunningApplication, so those keys are still present.
Event windowObject(const CaptureWindow& window, RunningApplications& runningApplications) {
  const RunningApplication none;
  const RunningApplication& app = window.owningApplication ? *window.owningApplication : none;
  Event object;
  object["windowId"] = window.windowId;
  object["pid"] = app.processId;
  object["bundleId"] = app.bundleIdentifier;
  object["appName"] = app.applicationName;
  object["title"] = window.title;
  Event frame;
  frame["x"] = window.frame.x;
  frame["y"] = window.frame.y;
  frame["width"] = window.frame.absWidth();
  frame["height"] = window.frame.absHeight();
  object["frame"] = std::move(frame);
  // bundlePath is the one optional key: it is left out when there is no positive process id or no
  // path is found.
  if (app.processId > 0)
    if (auto path = runningApplications.bundlePath(app.processId)) object["bundlePath"] = std::move(*path);
  return object;
}

std::optional<uint32_t> windowNumber(const WindowListEntry& entry) {
  // The range is checked before the cast, which would otherwise wrap: 4294967297 would become 1
  // and could match an unrelated window.
  if (!entry.number || *entry.number < 0 || *entry.number > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  return static_cast<uint32_t>(*entry.number);
}

}  // namespace

// Turns the callback query into a blocking call. It waits without a time limit, so the calling
// thread must not be one the completion needs in order to run.
ContentQueryResult queryShareableContent(CaptureService& service, DesktopWindows desktopWindows) {
  // Shared with the completion: the service may keep its closure (and run it on its
  // thread) after this call has returned the result.
  struct Pending {
    ContentQueryResult result;
    std::binary_semaphore done{0};
  };
  auto pending = std::make_shared<Pending>();
  service.fetchContent(desktopWindows == DesktopWindows::Excluded, /*onScreenWindowsOnly=*/true,
                              [pending](std::optional<ShareableContent> content, std::optional<PlatformError> error) {
                                pending->result.content = std::move(content);
                                pending->result.error = std::move(error);
                                // Released last, so both fields are written before the waiting
                                // thread reads them. A completion that runs before the wait begins
                                // also works, because the semaphore keeps the release.
                                pending->done.release();
                              });
  pending->done.acquire();
  return std::move(pending->result);
}

void checkPermission(CaptureService& service, HostChannel& host) {
  emitPermission(host, service.hasScreenCaptureAccess());
}

void requestPermission(CaptureService& service, HostChannel& host) {
  // The second check runs only when the request returns false, so access that is already reported
  // still counts as granted.
  const bool granted = service.requestScreenCaptureAccess() || service.hasScreenCaptureAccess();
  emitPermission(host, granted);
}

void listDisplays(CaptureService& service, HostChannel& host) {
  const ContentQueryResult result = queryShareableContent(service, DesktopWindows::Included);
  // Access is not tested beforehand here; any error of the query is reported under the code
  // "permission".
  if (result.error) host.fail("permission", result.error->message);
  // Created as an array so that an empty result is written as [] and not as null.
  Event displays = Event::array();
  if (result.content) {
    for (const CaptureDisplay& display : result.content->displays) {
      Event object;
      object["displayId"] = display.displayId;
      object["width"] = display.width;
      object["height"] = display.height;
      displays.push_back(std::move(object));
    }
  }
  Event event;
  event["type"] = "displays";
  event["displays"] = std::move(displays);
  host.emit(event);
  host.endProcess(0);
}

// Lists the windows that pass the filter and also occur in the window server's list, in the
// server's order. With candidates 7 and 9 and a server order of 9, 3, 7, 9, the result is 9, 7.
Event buildWindowsEvent(const ShareableContent& content, WindowServer& windowServer,
                        RunningApplications& runningApplications) {
  // Holds pointers into content.windows, which must not change while the map is in use.
  std::map<uint32_t, const CaptureWindow*> candidates;
  for (const CaptureWindow& window : content.windows)
    if (isListable(window)) candidates[window.windowId] = &window;  // a later duplicate replaces

  Event windows = Event::array();
  const auto order =
      windowServer.windowList(kWindowListOptionOnScreenOnly | kWindowListExcludeDesktopElements, 0);
  // Without an order from the window server the event carries an empty list; the candidates are
  // not listed in another order.
  if (order) {
    for (const WindowListEntry& entry : *order) {
      const auto number = windowNumber(entry);
      if (!number) continue;
      const auto found = candidates.find(*number);
      if (found == candidates.end()) continue;
      windows.push_back(windowObject(*found->second, runningApplications));
      candidates.erase(found);  // listed once even if the window server repeats it
    }
  }
  Event event;
  event["type"] = "windows";
  event["windows"] = std::move(windows);
  return event;
}

void listWindows(CaptureService& service, WindowServer& windowServer, RunningApplications& runningApplications,
                 HostChannel& host) {
  listWindows(service, windowServer, runningApplications, host, {CaptureCapability::WindowList});
}

void listWindows(CaptureService& service, WindowServer& windowServer, RunningApplications& runningApplications,
                 HostChannel& host, CaptureCapabilities capabilities) {
  // Comes before the capability test, so missing access is an error even where windows cannot be
  // listed.
  if (!service.hasScreenCaptureAccess())
    host.fail("permission", "Screen recording permission is required to list windows.");
  // A missing WindowList capability is answered as a success with an empty list, without querying
  // the service.
  if (!capabilities.has(CaptureCapability::WindowList)) {
    Event event;
    event["type"] = "windows";
    event["windows"] = Event::array();
    host.emit(event);
    host.endProcess(0);
  }
  const ContentQueryResult result = queryShareableContent(service, DesktopWindows::Excluded);
  if (result.error) host.fail("permission", result.error->message);
  // Unlike listDisplays, a result with neither error nor content is a failure here, which also
  // protects the dereference below.
  if (!result.content) host.fail("permission", "the window list is not available");
  host.emit(buildWindowsEvent(*result.content, windowServer, runningApplications));
  host.endProcess(0);
}

}  // namespace vellmore
