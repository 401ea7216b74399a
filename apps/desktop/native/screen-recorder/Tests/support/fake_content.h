#pragma once
// Fakes of the content side of the platform: a capture service whose shareable-content
// query answers from another thread, a window server with a scripted window list, window
// bounds and display modes, and a running-application lookup. All are thread-safe, so
// code under test may call them from any thread while a test changes their answers.
// (fake_stream.h's FakeCaptureService scripts a capture stream; FakeContentService here
// scripts the content query and the permission answers.)
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_service.h"
#include "platform/running_applications.h"
#include "platform/window_server.h"

namespace vellmore::testing {

// Content builders for tests.
CaptureDisplay makeDisplay(uint32_t displayId, Rect frame);  // width/height from the frame
RunningApplication makeApplication(std::string bundleIdentifier, std::string applicationName, int32_t processId);
// An on-screen, layer-0 window.
CaptureWindow makeWindow(uint32_t windowId, Rect frame, std::optional<RunningApplication> owner = std::nullopt,
                         std::string title = {});

class FakeContentService final : public CaptureService {
 public:
  struct Query {
    bool excludeDesktopWindows;
    bool onScreenWindowsOnly;
  };
  using StreamFactory = std::function<std::shared_ptr<CaptureStream>(
      const ContentFilter&, const StreamConfiguration&, StreamDelegate&)>;

  FakeContentService() = default;
  // Joins the delivery threads of the queries made.
  ~FakeContentService() override;
  FakeContentService(const FakeContentService&) = delete;
  FakeContentService& operator=(const FakeContentService&) = delete;

  // What every later query delivers: content and/or error, both absent by default.
  void setContent(std::optional<ShareableContent> content);
  void setError(std::optional<PlatformError> error);
  // While held, query completions wait (on their delivery threads) until releaseQueries().
  void holdQueries();
  void releaseQueries();
  void setPreflightAnswer(bool allowed);  // default true
  void setRequestAnswer(bool allowed);    // default true
  // What createStream returns; by default it returns nullptr.
  void setStreamFactory(StreamFactory factory);

  std::vector<Query> queries() const;
  // Blocks until at least `count` queries have been made.
  void waitForQueries(size_t count) const;
  int preflightCalls() const;
  int requestCalls() const;
  // Filter and configuration of the last createStream call.
  std::optional<ContentFilter> lastFilter() const;
  std::optional<StreamConfiguration> lastConfiguration() const;

  // Completes on a new thread with the content and error set at the time of the call.
  void fetchContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, ContentCompletion completion) override;
  bool hasScreenCaptureAccess() override;
  bool requestScreenCaptureAccess() override;
  std::shared_ptr<CaptureStream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                              StreamDelegate& delegate) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  mutable std::condition_variable queried_;
  bool held_ = false;
  std::optional<ShareableContent> content_;
  std::optional<PlatformError> error_;
  bool preflightAnswer_ = true;
  bool requestAnswer_ = true;
  StreamFactory streamFactory_;
  std::vector<Query> queries_;
  int preflightCalls_ = 0;
  int requestCalls_ = 0;
  std::optional<ContentFilter> lastFilter_;
  std::optional<StreamConfiguration> lastConfiguration_;
  std::vector<std::thread> deliveries_;
};

class ScriptedWindowServer final : public WindowServer {
 public:
  struct ListCall {
    uint32_t options;
    uint32_t relativeToWindow;
  };

  // The front-to-back list answered for calls without kWindowListOptionIncludingWindow;
  // nullopt makes every call answer nullopt (list unavailable). Empty list by default.
  void setWindowList(std::optional<std::vector<WindowListEntry>> list);
  // The window server's view of one window's bounds, answered for calls with
  // kWindowListOptionIncludingWindow; removing it makes the window gone (empty list).
  void setWindowBounds(uint32_t windowId, Rect bounds);
  void removeWindow(uint32_t windowId);
  // A display's current mode; displays without one have no mode.
  void setDisplayMode(uint32_t displayId, std::optional<DisplayMode> mode);

  std::vector<ListCall> listCalls() const;

  std::optional<std::vector<WindowListEntry>> windowList(uint32_t options, uint32_t relativeToWindow) override;
  std::optional<DisplayMode> displayMode(uint32_t displayId) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<WindowListEntry>> list_ = std::vector<WindowListEntry>{};
  std::map<uint32_t, Rect> bounds_;
  std::map<uint32_t, DisplayMode> modes_;
  std::vector<ListCall> listCalls_;
};

class FakeRunningApplications final : public RunningApplications {
 public:
  // The bundle path known for `processId`; others have none.
  void setBundlePath(int32_t processId, std::string path);
  // Every process id asked about, in order.
  std::vector<int32_t> lookups() const;

  std::optional<std::string> bundlePath(int32_t processId) override;

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, std::string> paths_;
  std::vector<int32_t> lookups_;
};

}  // namespace vellmore::testing
