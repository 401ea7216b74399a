/*
 * Turns a capture request and the lists of a content query into a ChosenSource, or into a reason
 * why there is none. resolveSourceFromContent checks for an empty display list before it branches,
 * because both helpers call displays.front() unguarded. The window path then fails on an unknown
 * id, while the display path falls back to the first display. CaptureService::chooseSource
 * forwards its arguments here unchanged.
 */
#include "platform/source_choice.h"

#include <algorithm>

namespace vellmore {
namespace {

ChosenSource windowSource(const CaptureWindow& window, const std::vector<CaptureDisplay>& displays) {
  const CaptureDisplay* hosting = hostDisplay(window.frame, displays);
  ChosenSource source;
  source.filter = ContentFilter::desktopIndependentWindow(window);
  // A window that overlaps no display still needs a display id, so it takes the first one's. The
  // caller must pass a non-empty list.
  source.displayId = (hosting ? *hosting : displays.front()).displayId;
  source.widthPoints = window.frame.absWidth();
  source.heightPoints = window.frame.absHeight();
  source.windowFrame = window.frame;
  return source;
}

ChosenSource displaySource(const SourceRequest& request, const ShareableContent& content) {
  // Points into the caller's content and stays on the first display when no id was given or none
  // matches.
  const CaptureDisplay* display = &content.displays.front();
  if (request.displayId) {
    const auto found = std::find_if(content.displays.begin(), content.displays.end(),
                                    [&](const CaptureDisplay& d) { return d.displayId == *request.displayId; });
    if (found != content.displays.end()) display = &*found;
  }

  std::vector<RunningApplication> excluded;
  for (const RunningApplication& app : content.applications)
    if (std::find(request.excludedBundleIds.begin(), request.excludedBundleIds.end(), app.bundleIdentifier) !=
        request.excludedBundleIds.end())
      excluded.push_back(app);

  // Holds at most one window. An unknown id leaves it empty and does not fail the request.
  std::vector<CaptureWindow> excepted;
  if (request.exceptedWindowId) {
    const auto found = std::find_if(content.windows.begin(), content.windows.end(),
                                    [&](const CaptureWindow& w) { return w.windowId == *request.exceptedWindowId; });
    if (found != content.windows.end()) excepted.push_back(*found);
  }

  ChosenSource source;
  source.filter = ContentFilter::displayExcluding(*display, std::move(excluded), std::move(excepted));
  source.displayId = display->displayId;
  source.crop = request.crop;
  // A crop sets the size in place of the display: 800 x 600 cropped from a 1920 x 1080 display
  // gives 800 x 600.
  source.widthPoints = request.crop ? request.crop->width : static_cast<double>(display->width);
  source.heightPoints = request.crop ? request.crop->height : static_cast<double>(display->height);
  return source;
}

}  // namespace

const CaptureDisplay* hostDisplay(const Rect& rect, const std::vector<CaptureDisplay>& displays) {
  double bestArea = 0.0;
  const CaptureDisplay* best = nullptr;
  for (const CaptureDisplay& display : displays) {
    const auto overlap = Rect::intersection(display.frame, rect);
    if (!overlap) continue;
    const double area = overlap->width * overlap->height;
    // Starting from 0 with a strict comparison makes the first real overlap win until a larger one
    // comes: 300 x 500 on one display, then 500 x 500 on the next, picks the second.
    if (area > bestArea) {
      bestArea = area;
      best = &display;
    }
  }
  return best;
}

SourceChoice resolveSourceFromContent(const SourceRequest& request, const ShareableContent& content) {
  if (content.displays.empty()) return SourceChoice::failed(SourceChoice::Failure::NoDisplay);
  if (request.kind == SourceRequest::Kind::Window) {
    const auto window = std::find_if(content.windows.begin(), content.windows.end(),
                                     [&](const CaptureWindow& w) { return w.windowId == request.windowId; });
    if (window == content.windows.end()) return SourceChoice::failed(SourceChoice::Failure::NoWindow);
    return SourceChoice::chosen(windowSource(*window, content.displays));
  }
  return SourceChoice::chosen(displaySource(request, content));
}

SourceChoice CaptureService::chooseSource(const SourceRequest& request, const ShareableContent& content) {
  return resolveSourceFromContent(request, content);
}

}  // namespace vellmore
