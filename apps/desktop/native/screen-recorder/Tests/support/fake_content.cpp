/*
 * Stands in for the platform services that list content, report windows and name running
 * applications, with answers scripted by the test. Setters store an answer, the service calls
 * return it and record what they were asked, and the getters hand out copies; a mutex guards this
 * state because calls may come from several threads. Content queries are the asynchronous part:
 * each runs its completion on its own thread, which can be held back to test what happens while a
 * query is pending.
 */
#include "support/fake_content.h"

#include <utility>

namespace vellmore::testing {

CaptureDisplay makeDisplay(uint32_t displayId, Rect frame) {
  CaptureDisplay display;
  display.displayId = displayId;
  // Sizes drop the sign and any fraction, while the frame is kept exactly as given.
  display.width = static_cast<int64_t>(frame.absWidth());
  display.height = static_cast<int64_t>(frame.absHeight());
  display.frame = frame;
  return display;
}

RunningApplication makeApplication(std::string bundleIdentifier, std::string applicationName, int32_t processId) {
  return RunningApplication{std::move(bundleIdentifier), std::move(applicationName), processId};
}

CaptureWindow makeWindow(uint32_t windowId, Rect frame, std::optional<RunningApplication> owner, std::string title) {
  CaptureWindow window;
  window.windowId = windowId;
  window.frame = frame;
  window.title = std::move(title);
  window.windowLayer = 0;
  window.isOnScreen = true;
  window.owningApplication = std::move(owner);
  return window;
}

// Held threads must be let go first, or the joins would never return. The threads are moved out
// and joined without the lock, because a delivery needs that same lock to leave its wait.
FakeContentService::~FakeContentService() {
  releaseQueries();
  std::vector<std::thread> deliveries;
  {
    std::lock_guard lock(mutex_);
    deliveries.swap(deliveries_);
  }
  for (auto& thread : deliveries) thread.join();
}

// Affects later queries only: one already made keeps the content it copied when it was called.
void FakeContentService::setContent(std::optional<ShareableContent> content) {
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
}

void FakeContentService::setError(std::optional<PlatformError> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

void FakeContentService::holdQueries() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeContentService::releaseQueries() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

void FakeContentService::setPreflightAnswer(bool allowed) {
  std::lock_guard lock(mutex_);
  preflightAnswer_ = allowed;
}

void FakeContentService::setRequestAnswer(bool allowed) {
  std::lock_guard lock(mutex_);
  requestAnswer_ = allowed;
}

void FakeContentService::setStreamFactory(StreamFactory factory) {
  std::lock_guard lock(mutex_);
  streamFactory_ = std::move(factory);
}

std::vector<FakeContentService::Query> FakeContentService::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

// Returns at once if enough queries were already made. Queries count from the moment they are
// asked, so this also works while their answers are held.
void FakeContentService::waitForQueries(size_t count) const {
  std::unique_lock lock(mutex_);
  queried_.wait(lock, [&] { return queries_.size() >= count; });
}

int FakeContentService::preflightCalls() const {
  std::lock_guard lock(mutex_);
  return preflightCalls_;
}

int FakeContentService::requestCalls() const {
  std::lock_guard lock(mutex_);
  return requestCalls_;
}

std::optional<ContentFilter> FakeContentService::lastFilter() const {
  std::lock_guard lock(mutex_);
  return lastFilter_;
}

std::optional<StreamConfiguration> FakeContentService::lastConfiguration() const {
  std::lock_guard lock(mutex_);
  return lastConfiguration_;
}

void FakeContentService::fetchContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                             ContentCompletion completion) {
  std::lock_guard lock(mutex_);
  queries_.push_back({excludeDesktopWindows, onScreenWindowsOnly});
  // A waiter can go on only after this function gives up the lock, and by then the delivery thread
  // is in the list too.
  queried_.notify_all();
  // The answer is copied here, under the lock, so later setter calls cannot change it. Each query
  // has its own thread, so queries released together may complete in any order.
  deliveries_.emplace_back([this, content = content_, error = error_, completion = std::move(completion)]() mutable {
    {
      std::unique_lock wait(mutex_);
      released_.wait(wait, [this] { return !held_; });
    }
    // Runs after the lock is gone, so the completion may call this service again, even to start
    // another query.
    completion(std::move(content), std::move(error));
  });
}

bool FakeContentService::hasScreenCaptureAccess() {
  std::lock_guard lock(mutex_);
  ++preflightCalls_;
  return preflightAnswer_;
}

// Answers independently of the preflight call: granting a request does not change what preflight
// reports.
bool FakeContentService::requestScreenCaptureAccess() {
  std::lock_guard lock(mutex_);
  ++requestCalls_;
  return requestAnswer_;
}

std::shared_ptr<CaptureStream> FakeContentService::createStream(const ContentFilter& filter,
                                                                const StreamConfiguration& configuration,
                                                                StreamDelegate& delegate) {
  StreamFactory factory;
  {
    std::lock_guard lock(mutex_);
    lastFilter_ = filter;
    lastConfiguration_ = configuration;
    factory = streamFactory_;
  }
  // The factory is copied out and called without the lock, so it may use this service itself. With
  // no factory the result is null, though the filter and configuration are still recorded.
  return factory ? factory(filter, configuration, delegate) : nullptr;
}

void ScriptedWindowServer::setWindowList(std::optional<std::vector<WindowListEntry>> list) {
  std::lock_guard lock(mutex_);
  list_ = std::move(list);
}

void ScriptedWindowServer::setWindowBounds(uint32_t windowId, Rect bounds) {
  std::lock_guard lock(mutex_);
  bounds_[windowId] = bounds;
}

void ScriptedWindowServer::removeWindow(uint32_t windowId) {
  std::lock_guard lock(mutex_);
  bounds_.erase(windowId);
}

// Passing nullopt removes the entry, and the display then reports no mode.
void ScriptedWindowServer::setDisplayMode(uint32_t displayId, std::optional<DisplayMode> mode) {
  std::lock_guard lock(mutex_);
  if (mode)
    modes_[displayId] = *mode;
  else
    modes_.erase(displayId);
}

std::vector<ScriptedWindowServer::ListCall> ScriptedWindowServer::listCalls() const {
  std::lock_guard lock(mutex_);
  return listCalls_;
}

std::optional<std::vector<WindowListEntry>> ScriptedWindowServer::windowList(uint32_t options,
                                                                             uint32_t relativeToWindow) {
  std::lock_guard lock(mutex_);
  listCalls_.push_back({options, relativeToWindow});
  // With no list set the query fails as a whole, even for a single window whose bounds are known.
  if (!list_) return std::nullopt;
  // A single-window query is answered from the bounds, not from the list, so a test can move or
  // remove a window between polls without rebuilding the list. An unknown window gives an empty
  // list, which is distinct from the nullopt of a failed query.
  if ((options & kWindowListOptionIncludingWindow) == 0) return list_;
  std::vector<WindowListEntry> single;
  if (const auto found = bounds_.find(relativeToWindow); found != bounds_.end())
    single.push_back(WindowListEntry{static_cast<int64_t>(relativeToWindow), found->second});
  return single;
}

std::optional<DisplayMode> ScriptedWindowServer::displayMode(uint32_t displayId) {
  std::lock_guard lock(mutex_);
  if (const auto found = modes_.find(displayId); found != modes_.end()) return found->second;
  return std::nullopt;
}

void FakeRunningApplications::setBundlePath(int32_t processId, std::string path) {
  std::lock_guard lock(mutex_);
  paths_[processId] = std::move(path);
}

std::vector<int32_t> FakeRunningApplications::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

std::optional<std::string> FakeRunningApplications::bundlePath(int32_t processId) {
  std::lock_guard lock(mutex_);
  // Recorded before the search, so lookups that find nothing and repeated ones are listed too, in
  // call order.
  lookups_.push_back(processId);
  if (const auto found = paths_.find(processId); found != paths_.end()) return found->second;
  return std::nullopt;
}

}  // namespace vellmore::testing
