/*
 * Turns the recording options into a source request, has it answered by the capture service or
 * from the shareable content alone, and derives the frame size and stream configuration from the
 * answer. Both ways of choosing share one path, which ends the process through the host channel
 * when no source comes back. The request is built before the options are touched; afterwards
 * options.displayId holds the display of the chosen source, which also supplies the scale from
 * points to pixels.
 */
#include "session/capture_target.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/stream/frame_budget.h"

namespace vellmore {
namespace {

constexpr const char* kPermissionPrefix = "Screen recording permission is required. ";

StreamConfiguration configurationFor(const CaptureSize& captureSize, const Options& options,
                                     const std::optional<Rect>& crop) {
  StreamConfiguration configuration;
  configuration.width = static_cast<int64_t>(captureSize.width);
  configuration.height = static_cast<int64_t>(captureSize.height);
  // The frame interval is the fraction 1/fps seconds, so 60 fps gives 1/60; fps must not be zero.
  configuration.minimumFrameInterval = MediaTime::make(1, static_cast<int32_t>(options.fps));
  configuration.queueDepth = stream::kCapturePoolFrames;
  configuration.showsCursor = options.showsCursor;
  configuration.capturesAudio = options.systemAudio;
  configuration.pixelFormat = StreamConfiguration::kPixelFormatBGRA;
  configuration.colorSpaceName = "sRGB";
  // The writer encodes H.264, which has no alpha.
  configuration.alpha = StreamConfiguration::Alpha::Unused;
  if (crop) {
    // The source rectangle is in points and the destination in pixels, so the region fills the
    // whole frame. Without a crop both stay unset.
    configuration.sourceRect = *crop;
    configuration.destinationRect = Rect{0, 0, captureSize.width, captureSize.height};
  }
  return configuration;
}

// Size and configuration of what the backend chose; main thread.
CaptureTarget targetFor(ChosenSource source, Options& options, WindowServer& windowServer) {
  // Overwrites the requested display, so later readers of the options see the one actually
  // captured, also for a window capture.
  options.displayId = source.displayId;
  const double scale = displayScale(windowServer, source.displayId);
  const double width = source.widthPoints, height = source.heightPoints;
  double factor = 1.0;
  // Frames are scaled down to maxHeight but never up. A 1440 x 900 point source at scale 2 is 2880
  // x 1800 pixels; with maxHeight 1080 the factor is 0.6 and the frame 1728 x 1080. At 500 points
  // high the quotient is 1.08, which the cap brings back to 1.
  if (source.filter.kind == ContentFilter::Kind::Window) {
    // A window can be a sliver; max(1, ...) keeps the divisor positive.
    factor = std::min(static_cast<double>(options.maxHeight) / std::max(1.0, height * scale), 1.0);
  } else {
    const double divisor = height * scale;
    factor = divisor == 0 ? 1.0 : std::min(static_cast<double>(options.maxHeight) / divisor, 1.0);
  }

  CaptureTarget target;
  // The same factor applies to both sides, which keeps the aspect ratio up to the rounding to even
  // numbers.
  target.captureSize = {evenRound(width * scale * factor), evenRound(height * scale * factor)};
  target.capturedWindowFrame = source.windowFrame;
  target.configuration = configurationFor(target.captureSize, options, source.crop);
  // Moved last, since the filter's kind is read above to pick the factor.
  target.filter = std::move(source.filter);
  return target;
}

CaptureTarget chooseWith(Options& options, const SourceRequest& request, WindowServer& windowServer,
                         HostChannel& host, const std::function<SourceChoice(const SourceRequest&)>& choose) {
  SourceChoice choice = choose(request);
  if (!choice.source) {
    // The cases have no break after host.fail because that call ends the process; were it to
    // return, control would run on into the next case.
    switch (choice.failure) {
      case SourceChoice::Failure::NoWindow:
        host.fail("no-window", "that window is no longer open");
      case SourceChoice::Failure::Refused:
        host.fail("permission",
                  kPermissionPrefix + (choice.error ? choice.error->message : "the capture was declined"));
      case SourceChoice::Failure::None:
      case SourceChoice::Failure::NoDisplay:
        break;
    }
    // Also reached when the choice has neither a source nor a failure reason, so the dereference
    // below always finds a source.
    host.fail("no-display", "no capturable display was found");
  }
  return targetFor(std::move(*choice.source), options, windowServer);
}

}  // namespace

double displayScale(WindowServer& windowServer, uint32_t displayId) {
  const auto mode = windowServer.displayMode(displayId);
  // Rejecting a width below 1 also keeps the division from dividing by zero. A mode 2880 pixels
  // and 1440 points wide gives 2.0.
  if (!mode || mode->width < 1 || mode->pixelWidth < 1) return 1.0;
  return static_cast<double>(mode->pixelWidth) / static_cast<double>(mode->width);
}

double evenRound(double x) { return 2.0 * std::round(x / 2.0); }

StreamConfiguration makeStreamConfiguration(const CaptureSize& captureSize, const Options& options,
                                            CropSupport cropSupport) {
  // A window id outranks a crop: with both set, the whole window is configured, matching
  // makeSourceRequest.
  const bool cropped = options.crop && !options.windowId && cropSupport == CropSupport::Supported;
  return configurationFor(captureSize, options, cropped ? options.crop : std::nullopt);
}

SourceRequest makeSourceRequest(const Options& options, CaptureCapabilities capabilities,
                                const std::set<std::string>& ownBundleIds) {
  SourceRequest request;
  request.showsCursor = options.showsCursor;
  if (options.windowId) {
    request.kind = SourceRequest::Kind::Window;
    request.windowId = *options.windowId;
    // Returns before the crop, the excluded applications and the excepted window are filled in;
    // those apply to display requests only.
    return request;
  }
  request.kind = SourceRequest::Kind::Display;
  request.displayId = options.displayId;
  if (capabilities.has(CaptureCapability::RegionCapture)) request.crop = options.crop;
  if (options.excludeOwningApp && capabilities.has(CaptureCapability::ApplicationExclusion))
    request.excludedBundleIds.assign(ownBundleIds.begin(), ownBundleIds.end());
  request.exceptedWindowId = options.includeWindowId;
  return request;
}

CaptureTarget chooseCaptureTarget(Options& options, const ShareableContent& shareable, CaptureService& service,
                                  WindowServer& windowServer, CaptureCapabilities capabilities, HostChannel& host,
                                  const std::set<std::string>& ownBundleIds) {
  // The request is an argument, so it is complete before chooseWith changes options.displayId.
  CaptureTarget target =
      chooseWith(options, makeSourceRequest(options, capabilities, ownBundleIds), windowServer, host,
                 [&](const SourceRequest& request) { return service.chooseSource(request, shareable); });
  // A backend that chooses by itself says whether it crops; otherwise a crop given on a
  // backend that captures regions counts, also for a window capture.
  target.cropped = capabilities.has(CaptureCapability::SourceChosenByBackend)
                       ? target.configuration.sourceRect.has_value()
                       : options.crop.has_value() && capabilities.has(CaptureCapability::RegionCapture);
  return target;
}

CaptureTarget chooseCaptureTarget(Options& options, const ShareableContent& shareable, WindowServer& windowServer,
                                  CropSupport cropSupport, HostChannel& host,
                                  const std::set<std::string>& ownBundleIds) {
  // Stands in for a backend's own capabilities so that both overloads build their request by the
  // same rules.
  CaptureCapabilities capabilities{CaptureCapability::ApplicationExclusion};
  if (cropSupport == CropSupport::Supported) capabilities = capabilities.with(CaptureCapability::RegionCapture);
  CaptureTarget target =
      chooseWith(options, makeSourceRequest(options, capabilities, ownBundleIds), windowServer, host,
                 [&](const SourceRequest& request) { return resolveSourceFromContent(request, shareable); });
  target.cropped = options.crop.has_value() && cropSupport == CropSupport::Supported;
  return target;
}

}  // namespace vellmore
