#include "session/capture_target.h"

#include <algorithm>
#include <cmath>

namespace vellmore {
namespace {

CaptureSize scaledSize(double widthPoints, double heightPoints, double scale, double factor) {
  return {evenRound(widthPoints * scale * factor), evenRound(heightPoints * scale * factor)};
}

CaptureTarget windowTarget(Options& options, const ShareableContent& shareable, WindowServer& windowServer,
                           CropSupport cropSupport, HostChannel& host) {
  const auto window = std::find_if(shareable.windows.begin(), shareable.windows.end(),
                                   [&](const CaptureWindow& w) { return w.windowId == *options.windowId; });
  if (window == shareable.windows.end()) host.fail("no-window", "that window is no longer open");

  const CaptureDisplay* hosting = hostDisplay(window->frame, shareable.displays);
  const CaptureDisplay& display = hosting ? *hosting : shareable.displays.front();
  options.displayId = display.displayId;
  const double scale = displayScale(windowServer, display.displayId);

  CaptureTarget target;
  target.capturedWindowFrame = window->frame;
  target.filter = ContentFilter::desktopIndependentWindow(*window);
  const double width = window->frame.absWidth(), height = window->frame.absHeight();
  // A window can be a sliver; max(1, ...) keeps the divisor positive.
  const double factor = std::min(static_cast<double>(options.maxHeight) / std::max(1.0, height * scale), 1.0);
  target.captureSize = scaledSize(width, height, scale, factor);
  target.configuration = makeStreamConfiguration(target.captureSize, options, cropSupport);
  return target;
}

CaptureTarget displayTarget(Options& options, const ShareableContent& shareable, WindowServer& windowServer,
                            CropSupport cropSupport, const std::set<std::string>& ownBundleIds) {
  const CaptureDisplay* chosen = &shareable.displays.front();
  if (options.displayId) {
    const auto found = std::find_if(shareable.displays.begin(), shareable.displays.end(),
                                    [&](const CaptureDisplay& d) { return d.displayId == *options.displayId; });
    if (found != shareable.displays.end()) chosen = &*found;
  }
  const CaptureDisplay& display = *chosen;
  options.displayId = display.displayId;

  std::vector<RunningApplication> excluded;
  if (options.excludeOwningApp)
    for (const RunningApplication& app : shareable.applications)
      if (ownBundleIds.contains(app.bundleIdentifier)) excluded.push_back(app);

  std::vector<CaptureWindow> excepted;
  if (options.includeWindowId) {
    const auto found = std::find_if(shareable.windows.begin(), shareable.windows.end(),
                                    [&](const CaptureWindow& w) { return w.windowId == *options.includeWindowId; });
    if (found != shareable.windows.end()) excepted.push_back(*found);
  }

  CaptureTarget target;
  target.filter = ContentFilter::displayExcluding(display, std::move(excluded), std::move(excepted));
  const double scale = displayScale(windowServer, display.displayId);
  const bool cropped = options.crop && cropSupport == CropSupport::Supported;
  const double width = cropped ? options.crop->width : static_cast<double>(display.width);
  const double height = cropped ? options.crop->height : static_cast<double>(display.height);
  const double divisor = height * scale;
  const double factor = divisor == 0 ? 1.0 : std::min(static_cast<double>(options.maxHeight) / divisor, 1.0);
  target.captureSize = scaledSize(width, height, scale, factor);
  target.configuration = makeStreamConfiguration(target.captureSize, options, cropSupport);
  return target;
}

}  // namespace

const CaptureDisplay* hostDisplay(const Rect& rect, const std::vector<CaptureDisplay>& displays) {
  double bestArea = 0.0;
  const CaptureDisplay* best = nullptr;
  for (const CaptureDisplay& display : displays) {
    const auto overlap = Rect::intersection(display.frame, rect);
    if (!overlap) continue;
    const double area = overlap->width * overlap->height;
    if (area > bestArea) {
      bestArea = area;
      best = &display;
    }
  }
  return best;
}

double displayScale(WindowServer& windowServer, uint32_t displayId) {
  const auto mode = windowServer.displayMode(displayId);
  if (!mode || mode->width < 1 || mode->pixelWidth < 1) return 1.0;
  return static_cast<double>(mode->pixelWidth) / static_cast<double>(mode->width);
}

double evenRound(double x) { return 2.0 * std::round(x / 2.0); }

StreamConfiguration makeStreamConfiguration(const CaptureSize& captureSize, const Options& options,
                                            CropSupport cropSupport) {
  StreamConfiguration configuration;
  configuration.width = static_cast<int64_t>(captureSize.width);
  configuration.height = static_cast<int64_t>(captureSize.height);
  configuration.minimumFrameInterval = MediaTime::make(1, static_cast<int32_t>(options.fps));
  configuration.queueDepth = 6;
  configuration.showsCursor = options.showsCursor;
  configuration.capturesAudio = options.systemAudio;
  configuration.pixelFormat = StreamConfiguration::kPixelFormatBGRA;
  configuration.colorSpaceName = "sRGB";
  if (options.crop && !options.windowId && cropSupport == CropSupport::Supported) {
    configuration.sourceRect = *options.crop;
    configuration.destinationRect = Rect{0, 0, captureSize.width, captureSize.height};
  }
  return configuration;
}

CaptureTarget chooseCaptureTarget(Options& options, const ShareableContent& shareable, WindowServer& windowServer,
                                  CropSupport cropSupport, HostChannel& host,
                                  const std::set<std::string>& ownBundleIds) {
  // The run sequence checks this first; failing here too keeps front() well-defined.
  if (shareable.displays.empty()) host.fail("no-display", "no capturable display was found");
  if (options.windowId) return windowTarget(options, shareable, windowServer, cropSupport, host);
  return displayTarget(options, shareable, windowServer, cropSupport, ownBundleIds);
}

}  // namespace vellmore
