// The platform web sign-in session behind the addon's lifecycle. The lifecycle (web_auth.cpp)
// only creates, configures, starts and cancels sessions; each backend (WebKitGTK, scripted)
// implements this interface and completes a session exactly as described below.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

// Native id of a host window: an X11 window id on Linux.
using NativeWindowId = std::uint64_t;

// The presentation anchor of one JavaScript environment. `window` is only a hint: the backend
// resolves it when it presents a sheet and falls back (active toplevel, any toplevel, none) when
// it is gone. That environment's JavaScript thread only.
struct PresentationAnchor {
  std::optional<NativeWindowId> window;
};

enum class SessionErrorKind {
  CancelledLogin,  // the user dismissed the sheet, or the session was cancelled
  CouldNotStart,   // what the session needed (a listener, a browser) could not be had
  Other,
};

struct SessionError {
  SessionErrorKind kind = SessionErrorKind::Other;
  std::string message;  // UTF-8, empty when the platform gave none
  // The cause, where the backend knows it (no display, a refused scheme, a host that did not
  // answer): UTF-8, empty otherwise. Given to JavaScript beside the message, never instead of it.
  std::string reason;
};

// Called once per started session, on whatever thread the backend uses, with the callback URL
// (absolute, UTF-8) or an error; a backend may also report neither. It must not touch the
// lifecycle's per-environment state.
using CompletionHandler =
    std::function<void(std::optional<std::string> callbackUrl, std::optional<SessionError> error)>;

enum class BrowserDataMode { Persistent, Ephemeral };

// One sign-in sheet. Created, configured, started and cancelled on the main thread.
class Session {
 public:
  virtual ~Session() = default;
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  virtual void setPresentationContextProvider(std::shared_ptr<PresentationAnchor> anchor) = 0;
  virtual void setBrowserDataMode(BrowserDataMode mode) = 0;
  // False when the sheet could not be shown; the completion handler is then never called.
  [[nodiscard]] virtual bool start() = 0;
  // Why start() returned false, where the backend knows it; empty otherwise.
  virtual std::string startFailureReason() const { return {}; }
  // Ends a running session. The backend may later complete it with CancelledLogin; it never
  // calls the completion handler from inside cancel().
  virtual void cancel() = 0;
};

// The sessions of one JavaScript environment. Created by createSessionBackend when the module
// is registered in that environment, destroyed when the environment tears down (after its
// sessions: destroying it lets go of every backend resource that needs the env). All of it runs
// on that environment's JavaScript thread.
class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  SessionBackend() = default;
  SessionBackend(const SessionBackend&) = delete;
  SessionBackend& operator=(const SessionBackend&) = delete;

  virtual std::shared_ptr<Session> createSession(std::string url, std::string callbackScheme,
                                                 CompletionHandler completion) = 0;
};

// A sign-in in the user's own browser, whose redirect comes back to a listener on 127.0.0.1.
// Created, configured, started and cancelled on the main thread; its listener runs on a thread
// of its own, which calls the completion handler. Destroying it closes the listener and joins
// that thread (which never waits for the browser).
class BrowserSession : public Session {
 public:
  // "http://127.0.0.1:<port><path>", the address the listener answers on.
  [[nodiscard]] virtual const std::string& redirectUri() const = 0;
  // The page the browser opens; its `state` parameter, when it has one, is the one a redirect
  // must carry to count. Set before start().
  virtual void setAuthorizationUrl(std::string url) = 0;
  // Set before start(); called once at most, on the listener's thread.
  virtual void setCompletionHandler(CompletionHandler completion) = 0;
};

// Opens a listener on 127.0.0.1, on a port the system picks, for GET `path` (an absolute URL
// path). Null when no listener could be opened. Any build.
std::shared_ptr<BrowserSession> openBrowserSession(const std::string& path);

// Keeps this module loaded until the process ends, for code that must outlive the environment
// that loaded it (a thread of ours, or thread-specific data's destructors): Node unloads an
// addon with the last environment that loaded it, a worker's included. Does nothing where the
// module cannot be named. Any thread.
void PinThisModule();

// Implemented once per build (session_gtk.cpp or session_scripted.cpp). May add exports of its
// own (the scripted build's test hooks). Returns null, with a JavaScript error pending, when this
// environment cannot host sign-ins.
std::unique_ptr<SessionBackend> createSessionBackend(napi_env env, napi_value exports);

}  // namespace quorvel
