#pragma once
// An XCB connection owned by RAII, with an atom cache and checked requests that turn X
// errors into values. XCB never ends the process on an X error (unlike Xlib's default
// handler): errors of requests made through reply() come back as XError values, and a
// broken connection shows as hasError().
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/platform_error.h"

namespace vellmore::x11 {

// Replies, events and errors from XCB are malloc'd and owned by the caller.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;
using XcbEvent = XcbReply<xcb_generic_event_t>;
using XcbError = XcbReply<xcb_generic_error_t>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using ConnectionHandle = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// An X protocol error of one request.
struct XError {
  uint8_t errorCode = 0;  // e.g. XCB_WINDOW (BadWindow)
  uint8_t majorOpcode = 0;
  uint16_t minorOpcode = 0;
  uint32_t resourceId = 0;
};

// The reply of one request, or its X error (both empty when the connection broke).
template <class T>
struct Checked {
  XcbReply<T> reply;
  std::optional<XError> error;
  explicit operator bool() const { return reply != nullptr; }
  T* operator->() const { return reply.get(); }
};

// The error domain of every PlatformError raised by the X11 backend.
inline constexpr const char* kX11ErrorDomain = "X11";

class X11Connection {
 public:
  // Opens `displayName` (":N"; empty for $DISPLAY). Throws PlatformException whose
  // description names the display: `cannot open display ":99"`, or
  // `no display: DISPLAY is not set`.
  explicit X11Connection(const std::string& displayName);
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  xcb_connection_t* get() const { return connection_.get(); }
  xcb_screen_t* screen() const { return screen_; }  // owned by the connection's setup
  xcb_window_t root() const { return screen_->root; }
  int screenNumber() const { return screenNumber_; }
  // The name the display was opened under (the value of $DISPLAY when none was given).
  const std::string& displayName() const { return displayName_; }
  // Broken, or given up on (see giveUpWhenReadable).
  bool hasError() const { return abandoned_.load() || xcb_connection_has_error(connection_.get()) != 0; }
  bool hasRandrMonitors() const { return randrMonitors_; }
  bool hasXRes() const { return xres_; }

  // The atom for `name`, interned on first use (XCB_ATOM_NONE when the connection broke).
  // Thread-safe.
  xcb_atom_t atom(std::string_view name);

  // From now on every wait for a reply also ends once `fd` is readable (a stop asked for):
  // the connection then counts as broken, so a server that stopped answering (a stopped
  // process, say) cannot hold its caller. `fd` must outlive the connection's use. Set by
  // the thread that uses the connection, before its waits.
  void giveUpWhenReadable(int fd) { giveUpFd_ = fd; }

  // Waits for the reply of `cookie`: reply(xcb_get_geometry_reply, xcb_get_geometry(c, w)).
  template <class ReplyFunction, class Cookie>
  auto reply(ReplyFunction replyFunction, Cookie cookie) {
    using Reply = std::remove_pointer_t<decltype(replyFunction(nullptr, cookie, nullptr))>;
    xcb_generic_error_t* rawError = nullptr;
    Checked<Reply> result;
    if (giveUpFd_ < 0) {
      result.reply.reset(replyFunction(connection_.get(), cookie, &rawError));
    } else {
      void* raw = nullptr;
      if (!awaitReply(cookie.sequence, &raw, &rawError)) return result;
      result.reply.reset(static_cast<Reply*>(raw));
    }
    if (rawError) {
      XcbError error(rawError);
      result.error = XError{error->error_code, error->major_code, error->minor_code, error->resource_id};
    }
    return result;
  }

  // The error of a checked void request (made with its *_checked variant), or none.
  std::optional<XError> check(xcb_void_cookie_t cookie);

  // A PlatformError for a failure on this connection.
  PlatformError error(const std::string& what) const;

 private:
  // Polls for the reply (or error) of `sequence` until it comes, the connection breaks
  // or giveUpFd_ is readable; false in the last case (the reply is then discarded).
  bool awaitReply(unsigned int sequence, void** reply, xcb_generic_error_t** error);

  ConnectionHandle connection_;
  int giveUpFd_ = -1;
  std::atomic<bool> abandoned_{false};
  xcb_screen_t* screen_ = nullptr;
  int screenNumber_ = 0;
  std::string displayName_;
  bool randrMonitors_ = false;  // RandR 1.5 or later
  bool xres_ = false;           // X-Resource 1.2 or later (client ids)
  std::mutex atomMutex_;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
};

// One connection shared by several threads: opened on first use, opened again after it
// broke, each use holding its lock.
class SharedConnection {
 public:
  explicit SharedConnection(std::string displayName) : displayName_(std::move(displayName)) {}

  // Runs `use(X11Connection&)` under the lock. Throws PlatformException when the display
  // cannot be opened.
  template <class Use>
  auto with(Use&& use) {
    std::lock_guard lock(mutex_);
    if (!connection_ || connection_->hasError()) connection_ = std::make_unique<X11Connection>(displayName_);
    return use(*connection_);
  }
  const std::string& displayName() const { return displayName_; }

 private:
  std::string displayName_;
  std::mutex mutex_;
  std::unique_ptr<X11Connection> connection_;
};

}  // namespace vellmore::x11
