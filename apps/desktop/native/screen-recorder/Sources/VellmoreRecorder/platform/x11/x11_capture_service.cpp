/*
 * Answers shareable-content queries on one worker thread fed by a bounded queue, and probes
 * capture access on the caller's thread through the same shared connection. A query goes from
 * fetchContent through the queue to runQueries, and answer turns a connection failure into the
 * error its completion receives. Streams are given the display name, not this connection.
 */
#include "platform/x11/x11_capture_service.h"

#include <utility>

#include "platform/x11/x11_capture_stream.h"
#include "platform/x11/x11_content.h"

namespace vellmore {

// queryThread_ is declared last in the class, so the queue, its mutex and the stop flag exist
// before runQueries touches them.
X11CaptureService::X11CaptureService(const std::string& displayName)
    : displayName_(displayName), connection_(displayName), queryThread_([this] { runQueries(); }) {}

X11CaptureService::~X11CaptureService() {
  {
    // Setting the flag under the mutex keeps the worker from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueChanged_.notify_all();
  queryThread_.join();
}

void X11CaptureService::fetchContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                            ContentCompletion completion) {
  {
    std::lock_guard lock(queueMutex_);
    if (!stopping_ && queue_.size() < kMaxPendingQueries) {
      queue_.push_back({excludeDesktopWindows, onScreenWindowsOnly, std::move(completion)});
      queueChanged_.notify_one();
      return;
    }
  }
  // Reached only after the lock is released, so the completion may call fetchContent again without
  // deadlock.
  completion(std::nullopt, PlatformError{x11::kX11ErrorDomain, 0, "too many content queries are pending"});
}

void X11CaptureService::runQueries() {
  std::unique_lock lock(queueMutex_);
  for (;;) {
    queueChanged_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    Query query = std::move(queue_.front());
    queue_.pop_front();
    // After a stop the loop keeps taking queries until the queue is empty, so each waiting caller
    // still gets its completion.
    if (stopping_) {
      lock.unlock();
      query.completion(std::nullopt, PlatformError{x11::kX11ErrorDomain, 0, "the capture service is shutting down"});
    } else {
      lock.unlock();
      answer(query);
    }
    lock.lock();
  }
}

void X11CaptureService::answer(Query& query) {
  std::optional<ShareableContent> content;
  std::optional<PlatformError> error;
  try {
    content = connection_.with([&](x11::X11Connection& connection) {
      return x11::queryShareableContent(
          connection, query.excludeDesktopWindows ? x11::DesktopWindows::Exclude : x11::DesktopWindows::Include,
          query.onScreenWindowsOnly ? x11::WindowVisibility::OnScreenOnly : x11::WindowVisibility::All);
    });
  } catch (const PlatformException& failure) {
    error = failure.error();
  }
  query.completion(std::move(content), std::move(error));
}

bool X11CaptureService::hasScreenCaptureAccess() {
  try {
    return connection_.with([](x11::X11Connection& connection) {
      auto image = connection.reply(
          xcb_get_image_reply,
          xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, connection.root(), 0, 0, 1, 1, ~0u));
      return static_cast<bool>(image);
    });
  } catch (const PlatformException&) {
    return false;
  }
}

bool X11CaptureService::requestScreenCaptureAccess() { return hasScreenCaptureAccess(); }

std::shared_ptr<CaptureStream> X11CaptureService::createStream(const ContentFilter& filter,
                                                               const StreamConfiguration& configuration,
                                                               StreamDelegate& delegate) {
  return makeX11CaptureStream(displayName_, filter, configuration, delegate);
}

}  // namespace vellmore
