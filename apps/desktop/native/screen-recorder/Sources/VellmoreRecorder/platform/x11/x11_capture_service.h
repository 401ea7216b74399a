#pragma once
// The screen capture service on an X server: the shareable-content query, permission and
// capture streams.
//
// X11 has no screen-recording permission: capture is allowed when the X server can be
// reached and a 1x1 GetImage of the root window succeeds; the user is never asked.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/capture_service.h"
#include "platform/x11/x11_connection.h"

namespace vellmore {

class X11CaptureService final : public CaptureService {
 public:
  // `displayName` as xcb_connect takes it (":N"; empty for $DISPLAY). The display is opened
  // on first use (and again after the connection broke).
  explicit X11CaptureService(const std::string& displayName);
  // Joins the query thread; queries still waiting complete with an error.
  ~X11CaptureService() override;
  X11CaptureService(const X11CaptureService&) = delete;
  X11CaptureService& operator=(const X11CaptureService&) = delete;

  // Runs on the service's query thread, one query at a time; `completion` runs there. An
  // unreachable display completes with a PlatformError naming the display. At most
  // kMaxPendingQueries wait; a query beyond that completes at once, on the caller's thread,
  // with an error (it is refused, not queued).
  void fetchContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, ContentCompletion completion) override;
  bool hasScreenCaptureAccess() override;
  // Same answer as the preflight: there is nothing to ask.
  bool requestScreenCaptureAccess() override;
  std::shared_ptr<CaptureStream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                              StreamDelegate& delegate) override;

  static constexpr size_t kMaxPendingQueries = 16;

 private:
  struct Query {
    bool excludeDesktopWindows;
    bool onScreenWindowsOnly;
    ContentCompletion completion;
  };
  void runQueries();  // query thread
  void answer(Query& query);  // query thread

  std::string displayName_;
  x11::SharedConnection connection_;
  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<Query> queue_;  // guarded by queueMutex_
  bool stopping_ = false;    // guarded by queueMutex_
  std::thread queryThread_;
};

}  // namespace vellmore
