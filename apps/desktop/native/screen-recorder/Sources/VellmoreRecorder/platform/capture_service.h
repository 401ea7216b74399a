#pragma once
// The screen capture service: shareable content, content filters, stream configuration,
// the capture stream and its callbacks, and the screen-recording permission.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "platform/media_time.h"
#include "platform/platform_error.h"
#include "platform/sample_buffer.h"

namespace vellmore {

// An application that owns windows. On X11: the window's WM_CLASS class is the bundle
// identifier, the process id comes from X-Resource (else _NET_WM_PID).
struct RunningApplication {
  std::string bundleIdentifier;
  std::string applicationName;
  int32_t processId = 0;
  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

struct CaptureDisplay {
  uint32_t displayId = 0;
  int64_t width = 0;   // points
  int64_t height = 0;  // points
  Rect frame;          // global display space, points
};

struct CaptureWindow {
  uint32_t windowId = 0;
  Rect frame;
  std::string title;
  int64_t windowLayer = 0;  // 0: an ordinary application window
  bool isOnScreen = false;
  std::optional<RunningApplication> owningApplication;
};

struct ShareableContent {
  std::vector<CaptureDisplay> displays;  // the first is the default capture target
  std::vector<CaptureWindow> windows;    // in the service's order (not front to back)
  std::vector<RunningApplication> applications;
};

// A backend's own record of a source it chose (a portal session and its stream, say), handed
// back to its createStream inside the filter. Opaque to the core.
class BackendSource {
 public:
  virtual ~BackendSource() = default;
};

// What a stream captures: one window, or one display without some applications' windows
// (but keeping the excepted windows).
struct ContentFilter {
  enum class Kind { Display, Window };
  Kind kind = Kind::Display;
  CaptureDisplay display;                              // Kind::Display
  std::vector<RunningApplication> excludedApplications;  // Kind::Display
  std::vector<CaptureWindow> exceptingWindows;         // Kind::Display
  CaptureWindow window;                                // Kind::Window
  std::shared_ptr<const BackendSource> backendSource;  // set by a backend's chooseSource, else null

  static ContentFilter desktopIndependentWindow(CaptureWindow window) {
    ContentFilter f;
    f.kind = Kind::Window;
    f.window = std::move(window);
    return f;
  }
  static ContentFilter displayExcluding(CaptureDisplay display, std::vector<RunningApplication> excluded,
                                        std::vector<CaptureWindow> excepting) {
    ContentFilter f;
    f.kind = Kind::Display;
    f.display = display;
    f.excludedApplications = std::move(excluded);
    f.exceptingWindows = std::move(excepting);
    return f;
  }
};

// What the target choice asks a backend to capture: the display or window the options name
// (or the default display), the region and the applications to leave out. The core has
// already dropped what the backend cannot do (a crop without RegionCapture, exclusions
// without ApplicationExclusion).
struct SourceRequest {
  enum class Kind { Display, Window };
  Kind kind = Kind::Display;
  std::optional<uint32_t> displayId;          // Kind::Display: the display asked for; none: the default
  uint32_t windowId = 0;                      // Kind::Window
  std::optional<Rect> crop;                   // Kind::Display: region of the display, points
  std::vector<std::string> excludedBundleIds;  // Kind::Display: applications to leave out
  std::optional<uint32_t> exceptedWindowId;   // Kind::Display: a window kept although its application is left out
  // Whether the pointer will be drawn: a backend whose consent fixes the cursor mode (a
  // portal) needs it when choosing.
  bool showsCursor = false;
};

// The source that will be captured, and what it really is.
struct ChosenSource {
  ContentFilter filter;
  // The captured display, or for a window the display that shows most of it.
  uint32_t displayId = 0;
  // Size of what is captured, in points of that display: the window's frame, the crop or
  // the whole display.
  double widthPoints = 0;
  double heightPoints = 0;
  std::optional<Rect> windowFrame;  // window capture: the window's frame when chosen
  std::optional<Rect> crop;         // display capture of a region: the region, display points
};

// The outcome of CaptureService::chooseSource: a source, or why there is none.
struct SourceChoice {
  enum class Failure {
    None,
    NoDisplay,  // nothing to capture
    NoWindow,   // the window asked for is not (or no longer) on screen
    Refused,    // the user or the system declined; `error` says why
  };
  std::optional<ChosenSource> source;
  Failure failure = Failure::None;
  std::optional<PlatformError> error;  // Failure::Refused

  static SourceChoice chosen(ChosenSource source) { return {std::move(source), Failure::None, std::nullopt}; }
  static SourceChoice failed(Failure failure, std::optional<PlatformError> error = std::nullopt) {
    return {std::nullopt, failure, std::move(error)};
  }
};

struct StreamConfiguration {
  static constexpr uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'
  int64_t width = 0;                // pixels of each delivered frame
  int64_t height = 0;
  MediaTime minimumFrameInterval;   // 1/fps
  int32_t queueDepth = 3;           // frames in flight at most (pool size)
  bool showsCursor = false;
  bool capturesAudio = false;
  uint32_t pixelFormat = kPixelFormatBGRA;
  std::string colorSpaceName = "sRGB";
  std::optional<Rect> sourceRect;       // region of the display, in points
  std::optional<Rect> destinationRect;  // where it lands in the frame, in pixels
  // The fourth byte of each pixel: Opaque makes it 0xFF (a window's own alpha channel is
  // kept); Unused leaves what the source had, for a consumer that never reads it (an H.264
  // encoder), which saves a pass over every frame.
  enum class Alpha { Opaque, Unused };
  Alpha alpha = Alpha::Opaque;
};

enum class StreamOutputType : int32_t { Screen = 0, Audio = 1 };

class CaptureStream;

// Receives samples. Called on the stream's delivery threads (never the grab thread), at
// the same time as anything else in the program; screen and audio may run concurrently.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void onSample(CaptureStream& stream, const SampleBufferRef& sample, StreamOutputType type) = 0;
};

// Told when capture ends by itself (display connection lost, captured window gone).
// Called at most once, on a thread of the service.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void onStreamStopped(CaptureStream& stream, const PlatformError& error) = 0;
};

using CaptureCompletion = std::function<void(std::optional<PlatformError>)>;

// What a stream has delivered and dropped so far (tests and benchmarks read it).
struct StreamStatistics {
  uint64_t framesDelivered = 0;       // screen samples handed to the output
  uint64_t framesDroppedQueueFull = 0;  // screen samples dropped: the output was behind
  uint64_t framesDroppedNoSlot = 0;   // grabs skipped: every frame slot was still in use downstream
  uint64_t audioDelivered = 0;        // audio chunks handed to the output
  uint64_t audioDropped = 0;          // audio chunks dropped: the output was behind
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Any thread; zeros for a stream that does not count.
  virtual StreamStatistics statistics() const { return {}; }
  // Adds an output for one sample type, before startCapture. The output must outlive the
  // stream. Gives an error when the type cannot be delivered.
  virtual std::optional<PlatformError> addOutput(StreamOutput& output, StreamOutputType type) = 0;
  // Starts capture; `completion` runs once, on a service thread, with an error or none.
  virtual void startCapture(CaptureCompletion completion) = 0;
  // Stops capture; `completion` runs once, on a service thread, when no further sample
  // will be delivered. Safe to call more than once and when never started.
  virtual void stopCapture(CaptureCompletion completion) = 0;
};

using ContentCompletion = std::function<void(std::optional<ShareableContent>, std::optional<PlatformError>)>;

class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // Queries displays, windows and applications. `completion` runs exactly once, on a
  // thread of the service's choosing, with content or an error.
  virtual void fetchContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, ContentCompletion completion) = 0;
  // Whether screen capture is allowed, without asking the user.
  virtual bool hasScreenCaptureAccess() = 0;
  // Asks the user when the question is still open; whether capture is allowed.
  virtual bool requestScreenCaptureAccess() = 0;
  // Resolves `request` into the source a stream will capture. `content` is what the
  // content query gave (possibly without displays for a backend that chooses by itself).
  // By default the choice is made from `content` alone (resolveSourceFromContent); a backend
  // with SourceChosenByBackend decides itself, possibly after asking the user. Main thread,
  // before createStream; may block with no time limit.
  virtual SourceChoice chooseSource(const SourceRequest& request, const ShareableContent& content);
  // A stream on `filter` with `configuration`; `delegate` must outlive the stream.
  virtual std::shared_ptr<CaptureStream> createStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      StreamDelegate& delegate) = 0;
};

}  // namespace vellmore
