#pragma once
// Screen capture on Wayland through the desktop portal's ScreenCast interface and
// PipeWire. The portal, not the recorder, decides what is shared: its dialog (or a restore
// token from an earlier grant) picks the monitor or the window. Displays are listed from the
// compositor's outputs; there is no window list.
#include <functional>
#include <memory>
#include <variant>
#include <vector>
#include <optional>
#include <string>

#include "platform/capture_service.h"
#include "platform/portal/portal_screencast.h"
#include "platform/portal/restore_token_store.h"

namespace vellmore {

// What Start granted, matched to the compositor's outputs.
struct GrantedDisplay {
  CaptureDisplay display;   // the output whose position and size match the stream
  int32_t streamWidth = 0;  // logical size the portal reported for the stream
  int32_t streamHeight = 0;
};

class PortalCaptureService final : public CaptureService {
 public:
  explicit PortalCaptureService(RestoreTokenStore tokens = RestoreTokenStore::forCurrentUser());

  // Displays from the Wayland outputs; no windows, no applications. An error when the
  // portal or its ScreenCast interface is missing (naming which) or no compositor answers.
  void fetchContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, ContentCompletion completion) override;
  // A restore token is stored and the portal's ScreenCast interface is reachable.
  bool hasScreenCaptureAccess() override;
  // Runs the portal's consent once (its dialog unless the stored token spares it) and
  // stores the token it returns; whether the share was granted.
  bool requestScreenCaptureAccess() override;
  // Runs the portal's consent (its dialog, unless the stored token spares it; no time
  // limit) and answers with the monitor the portal granted, matched to the outputs: that
  // monitor is captured whatever display was asked for. A window request asks the portal
  // for a window source instead (its dialog or the stored window grant picks the window,
  // whatever id was named): the window's size is its stream's crop region in the first
  // picture; NoWindow when the portal shares no windows or no picture comes. A refused or
  // closed dialog, or a missing portal: Refused with the portal's reason. Keeps the token
  // Start returns, monitor and window grants apart.
  SourceChoice chooseSource(const SourceRequest& request, const ShareableContent& content) override;
  // A stream on the portal session chooseSource started (the filter carries it), reading
  // its PipeWire stream. Throws PlatformException for a filter chooseSource did not make.
  std::shared_ptr<CaptureStream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                              StreamDelegate& delegate) override;

 private:
  SourceChoice chooseWindow(const SourceRequest& request, const CaptureDisplay& fallback,
                            portal::CursorMode cursorMode);

  RestoreTokenStore tokens_;  // the monitor grant; the window grant beside it
};

// The monitor a granted stream shows: the first display at the stream's logical position
// with its size, else the first of its size, else the first display. None for an empty list.
std::optional<CaptureDisplay> matchGrantedDisplay(const std::vector<CaptureDisplay>& displays,
                                                  std::optional<int32_t> x, std::optional<int32_t> y,
                                                  std::optional<int32_t> width, std::optional<int32_t> height);

// The displays of the compositor at WAYLAND_DISPLAY, ids from waylandDisplayId.
std::variant<std::vector<CaptureDisplay>, PlatformError> waylandDisplays();

}  // namespace vellmore
