#pragma once
// What a recording captures (one window, or one display without the host application's
// windows, optionally a region of it), the size of the delivered frames, and the stream
// configuration. Decided once, on the main thread, after the content query and before the
// Recorder exists.
//
// The core asks for a source (SourceRequest, built from the options and what the backend
// can do) and the backend answers with the source it will capture (ChosenSource); the size
// and the configuration follow from that answer.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frontend/host_channel.h"
#include "frontend/options.h"
#include "platform/capture_capabilities.h"
#include "platform/capture_service.h"
#include "platform/geometry.h"
#include "platform/source_choice.h"
#include "platform/window_server.h"

namespace vellmore {

// Whether the capture service can capture a region of a display.
enum class CropSupport { Unsupported, Supported };

// Pixel size of the frames the stream delivers and the file holds; both even whole numbers.
struct CaptureSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};

struct CaptureTarget {
  ContentFilter filter;
  CaptureSize captureSize;
  std::optional<Rect> capturedWindowFrame;  // points; the window's frame, window capture only
  StreamConfiguration configuration;
  // "cropped" in "started": a crop was given and the backend captures regions (for a backend
  // that chooses the source itself: the chosen source is a region).
  bool cropped = false;
};

// Pixels per point of a display's current mode; 1.0 without a mode or with a mode whose
// point or pixel width is below 1.
double displayScale(WindowServer& windowServer, uint32_t displayId);

// 2 * round(x / 2), halves away from zero: 1279 -> 1280, 1277.4 -> 1278, 501 -> 502.
double evenRound(double x);

// The stream settings for `captureSize`: 1/fps frame interval, queue depth 6, BGRA, sRGB,
// cursor and audio from `options`; the crop as source rectangle (points) onto the whole
// frame (pixels) only for a cropped display capture with crop support.
StreamConfiguration makeStreamConfiguration(const CaptureSize& captureSize, const Options& options,
                                            CropSupport cropSupport);

// The request for `options` on a backend with `capabilities`: options.windowId, else the
// display options.displayId names (or the default), with the crop only under RegionCapture
// and the applications of `ownBundleIds` left out (when excludeOwningApp) only under
// ApplicationExclusion, keeping options.includeWindowId.
SourceRequest makeSourceRequest(const Options& options, CaptureCapabilities capabilities,
                                const std::set<std::string>& ownBundleIds = {kHostBundleId});

// Chooses the target through `service.chooseSource`. Main thread, once. Writes the chosen
// (or hosting) display's id into options.displayId. A choice without a source ends the
// process through host.fail: "no-display" / "no capturable display was found",
// "no-window" / "that window is no longer open", or "permission" with the refusal's
// description.
CaptureTarget chooseCaptureTarget(Options& options, const ShareableContent& shareable, CaptureService& service,
                                  WindowServer& windowServer, CaptureCapabilities capabilities, HostChannel& host,
                                  const std::set<std::string>& ownBundleIds = {kHostBundleId});

// The same, resolved from `shareable` alone (resolveSourceFromContent) on a backend that
// leaves applications out and captures regions when `cropSupport` says so.
CaptureTarget chooseCaptureTarget(Options& options, const ShareableContent& shareable, WindowServer& windowServer,
                                  CropSupport cropSupport, HostChannel& host,
                                  const std::set<std::string>& ownBundleIds = {kHostBundleId});

}  // namespace vellmore
