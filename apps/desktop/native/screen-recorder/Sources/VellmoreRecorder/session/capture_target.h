#pragma once
// What a recording captures (one window, or one display without the host application's
// windows, optionally a region of it), the size of the delivered frames, and the stream
// configuration. Decided once, on the main thread, after the content query and before the
// Recorder exists.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frontend/host_channel.h"
#include "frontend/options.h"
#include "platform/capture_service.h"
#include "platform/geometry.h"
#include "platform/window_server.h"

namespace vellmore {

// Whether the capture service can capture a region of a display (Platform::cropIsSupported).
enum class CropSupport { Unsupported, Supported };

inline CropSupport cropSupportOf(bool cropIsSupported) {
  return cropIsSupported ? CropSupport::Supported : CropSupport::Unsupported;
}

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
};

// The display of `displays` whose frame overlaps `rect` with the largest area; ties keep
// the earlier display, and a zero-area overlap (touching edges) never wins. nullptr for
// an empty list or a rectangle on no display. Points into `displays`.
const CaptureDisplay* hostDisplay(const Rect& rect, const std::vector<CaptureDisplay>& displays);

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

// Chooses the target. Main thread, once.
// - options.windowId present: the first window of `shareable.windows` with that id, on
//   the display that shows most of it (else the first display); a missing window ends
//   the process through host.fail("no-window", "that window is no longer open").
// - otherwise the display options.displayId names, else the first display, leaving out
//   the applications whose bundle id is in `ownBundleIds` (when excludeOwningApp) but
//   keeping the window options.includeWindowId names.
// Writes the chosen (or hosting) display's id into options.displayId. With no display at
// all it ends through host.fail("no-display", "no capturable display was found").
CaptureTarget chooseCaptureTarget(Options& options, const ShareableContent& shareable, WindowServer& windowServer,
                                  CropSupport cropSupport, HostChannel& host,
                                  const std::set<std::string>& ownBundleIds = {kHostBundleId});

}  // namespace vellmore
