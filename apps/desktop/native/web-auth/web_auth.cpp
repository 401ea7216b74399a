// quorvel-web-auth: start(url, callbackScheme, windowHandle, ephemeral, callback) and cancel().
//
// At most one sign-in is outstanding. Its outcome can arise on three paths (a newer start,
// cancel(), the session's own completion on the backend's thread); `Pending::done` lets exactly
// the first one deliver, through a thread-safe function per sign-in. The globals below live on
// the JavaScript (main) thread only; the completion handler touches none of them and posts its
// clean-up back to that thread.
#include "session.h"

#include <glib.h>
#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvel {
namespace {

enum class Outcome : std::int32_t { SignedIn = 0, Cancelled = 1, Failed = 2 };

// One per start that got past argument checking.
struct Pending {
  napi_threadsafe_function tsfn = nullptr;
  std::atomic<bool> done{false};
};

// Queued to JavaScript; owned by the thread-safe function's queue once accepted.
struct Result {
  Outcome outcome;
  std::string message;  // callback URL for SignedIn, else the error message
};

constexpr const char* kSupersededMessage = "Sign-in superseded";
constexpr const char* kCancelledMessage = "Sign-in cancelled";
constexpr const char* kFailedMessage = "Sign-in failed";
constexpr const char* kCouldNotStartMessage = "The sign-in session could not start";

// Main thread only.
std::shared_ptr<Session> gSession;
std::shared_ptr<Pending> gPending;
std::uint64_t gGeneration = 0;
std::shared_ptr<PresentationAnchor> gAnchor;

// Thread-safe functions are freed by Node when the environment tears down, whatever their
// thread count. Calls from other threads take this lock and stop once `gTornDown` is set by the
// env clean-up hook (which runs before Node frees them).
std::mutex gTeardownMutex;
bool gTornDown = false;
// Carries clean-ups to the main thread. Unref'ed: it never keeps the event loop alive.
napi_threadsafe_function gCleanupQueue = nullptr;

// Delivers an outcome once; any thread.
void Finish(const std::shared_ptr<Pending>& pending, Outcome outcome, std::string message) {
  if (!pending) return;
  if (pending->done.exchange(true)) return;
  auto result = std::make_unique<Result>(Result{outcome, std::move(message)});
  std::lock_guard lock(gTeardownMutex);
  if (gTornDown) return;
  if (napi_call_threadsafe_function(pending->tsfn, result.get(), napi_tsfn_nonblocking) == napi_ok) {
    static_cast<void>(result.release());  // the queue owns it now
  }
  napi_release_threadsafe_function(pending->tsfn, napi_tsfn_release);
}

// JavaScript thread. `env` and `jsCallback` are null while the environment tears down.
void CallJs(napi_env env, napi_value jsCallback, void* /*context*/, void* data) {
  std::unique_ptr<Result> result(static_cast<Result*>(data));
  if (env == nullptr || jsCallback == nullptr) return;
  napi_value receiver = nullptr;
  napi_get_undefined(env, &receiver);
  napi_value arguments[2] = {nullptr, nullptr};
  if (result->outcome != Outcome::SignedIn) {
    napi_value message = nullptr;
    napi_create_string_utf8(env, result->message.c_str(), result->message.size(), &message);
    napi_value error = nullptr;
    napi_create_error(env, nullptr, message, &error);
    napi_value code = nullptr;
    napi_create_string_utf8(env, result->outcome == Outcome::Cancelled ? "cancelled" : "failed",
                            NAPI_AUTO_LENGTH, &code);
    napi_set_named_property(env, error, "code", code);
    arguments[0] = error;
    napi_get_null(env, &arguments[1]);
  } else {
    napi_get_null(env, &arguments[0]);
    napi_create_string_utf8(env, result->message.c_str(), result->message.size(), &arguments[1]);
  }
  napi_call_function(env, receiver, jsCallback, 2, arguments, nullptr);
}

// Main thread: clears the globals unless a newer sign-in has started since.
void RunCleanup(std::uint64_t generation) {
  if (generation != gGeneration) return;
  gSession.reset();
  gPending.reset();
}

void CallCleanup(napi_env env, napi_value /*jsCallback*/, void* /*context*/, void* data) {
  std::unique_ptr<std::uint64_t> generation(static_cast<std::uint64_t*>(data));
  if (env != nullptr) RunCleanup(*generation);
}

// Any thread.
void PostCleanup(std::uint64_t generation) {
  auto data = std::make_unique<std::uint64_t>(generation);
  std::lock_guard lock(gTeardownMutex);
  if (gTornDown || gCleanupQueue == nullptr) return;
  if (napi_call_threadsafe_function(gCleanupQueue, data.get(), napi_tsfn_nonblocking) == napi_ok) {
    static_cast<void>(data.release());
  }
}

// Runs on the backend's thread; works only on what it captured.
void HandleCompletion(const std::shared_ptr<Pending>& captured, std::uint64_t generation,
                      std::optional<std::string> callbackUrl, std::optional<SessionError> error) {
  if (callbackUrl) {
    Finish(captured, Outcome::SignedIn, std::move(*callbackUrl));
  } else if (error && error->kind == SessionErrorKind::CancelledLogin) {
    Finish(captured, Outcome::Cancelled, kCancelledMessage);
  } else {
    std::string message = error ? error->localizedDescription : std::string();
    if (message.empty()) message = kFailedMessage;
    Finish(captured, Outcome::Failed, std::move(message));
  }
  PostCleanup(generation);
}

// Two-call length protocol; a non-string reads as "".
std::string ReadString(napi_env env, napi_value value) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return {};
  std::string text(length, '\0');
  size_t copied = 0;
  napi_get_value_string_utf8(env, value, text.data(), length + 1, &copied);
  return text;
}

// A URL is what GLib's strict RFC 3986 parser (g_uri_parse, G_URI_FLAGS_NONE) accepts as an
// absolute URI: a scheme, ":", then a well-formed rest (no spaces, valid percent escapes).
// Relative references and the empty text are rejected: a sheet can only open an absolute URL.
bool IsUrl(const std::string& text) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_uri_unref(uri);
  // g_uri_parse stops at an embedded NUL; the text as a whole must be the URL.
  return std::strlen(text.c_str()) == text.size();
}

std::optional<NativeWindowId> ReadWindowHandle(napi_env env, napi_value value) {
  bool isBuffer = false;
  napi_is_buffer(env, value, &isBuffer);
  if (!isBuffer) return std::nullopt;
  void* data = nullptr;
  size_t length = 0;
  napi_get_buffer_info(env, value, &data, &length);
  if (data == nullptr || length < sizeof(NativeWindowId)) return std::nullopt;
  NativeWindowId id = 0;
  std::memcpy(&id, data, sizeof id);  // native byte order
  return id;
}

napi_value Throw(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return nullptr;
}

// Main thread. Ends the outstanding sign-in, if any, with `message`.
void EndOutstanding(const char* message) {
  if (!gSession) return;
  gSession->cancel();
  Finish(gPending, Outcome::Cancelled, message);
  gSession.reset();
}

napi_value Start(napi_env env, napi_callback_info info) {
  size_t argc = 5;
  napi_value argv[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc < 5) return Throw(env, "start needs 5 arguments");
  napi_valuetype callbackType = napi_undefined;
  napi_typeof(env, argv[4], &callbackType);
  if (callbackType != napi_function) return Throw(env, "callback must be a function");
  std::string url = ReadString(env, argv[0]);
  std::string callbackScheme = ReadString(env, argv[1]);
  if (!IsUrl(url) || callbackScheme.empty()) {
    return Throw(env, "a URL and a callback scheme are required");
  }
  const std::optional<NativeWindowId> anchorWindow = ReadWindowHandle(env, argv[2]);
  bool ephemeral = false;
  napi_get_value_bool(env, argv[3], &ephemeral);

  EndOutstanding(kSupersededMessage);

  auto pending = std::make_shared<Pending>();
  napi_value resourceName = nullptr;
  napi_create_string_utf8(env, "quorvel-web-auth", NAPI_AUTO_LENGTH, &resourceName);
  if (napi_create_threadsafe_function(env, argv[4], nullptr, resourceName, 0, 1, nullptr, nullptr,
                                      nullptr, CallJs, &pending->tsfn) != napi_ok) {
    return Throw(env, "could not create the callback");
  }

  const std::uint64_t generation = ++gGeneration;
  std::shared_ptr<Session> session = createSession(
      std::move(url), std::move(callbackScheme),
      [pending, generation](std::optional<std::string> callbackUrl,
                            std::optional<SessionError> error) {
        HandleCompletion(pending, generation, std::move(callbackUrl), std::move(error));
      });
  if (!gAnchor) gAnchor = std::make_shared<PresentationAnchor>();
  gAnchor->window = anchorWindow;
  session->setPresentationContextProvider(gAnchor);
  session->setBrowserDataMode(ephemeral ? BrowserDataMode::Ephemeral : BrowserDataMode::Persistent);

  gSession = session;
  gPending = pending;
  if (!session->start()) {
    gSession.reset();
    gPending.reset();
    Finish(pending, Outcome::Failed, kCouldNotStartMessage);
  }
  return nullptr;
}

napi_value Cancel(napi_env /*env*/, napi_callback_info /*info*/) {
  if (!gSession) return nullptr;
  EndOutstanding(kCancelledMessage);
  gPending.reset();
  return nullptr;
}

// Main thread, while the environment tears down: no thread may touch a thread-safe function
// after this, and the backend lets go of its sessions.
void TearDown(void* /*arg*/) {
  {
    std::lock_guard lock(gTeardownMutex);
    gTornDown = true;
    gCleanupQueue = nullptr;
  }
  shutDownSessionBackend();
  gSession.reset();
  gPending.reset();
}

}  // namespace
}  // namespace quorvel

extern "C" {

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                          napi_value exports) {
  using namespace quorvel;
  napi_property_descriptor properties[] = {
      {"start", nullptr, Start, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"cancel", nullptr, Cancel, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, 2, properties);

  if (gCleanupQueue == nullptr) {
    napi_value resourceName = nullptr;
    napi_create_string_utf8(env, "quorvel-web-auth-cleanup", NAPI_AUTO_LENGTH, &resourceName);
    if (napi_create_threadsafe_function(env, nullptr, nullptr, resourceName, 0, 1, nullptr, nullptr,
                                        nullptr, CallCleanup, &gCleanupQueue) == napi_ok) {
      napi_unref_threadsafe_function(env, gCleanupQueue);
      napi_add_env_cleanup_hook(env, TearDown, nullptr);
    }
    initSessionBackend(env, exports);
  }
  return exports;
}

__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1(void) {
  return 8;
}

}  // extern "C"
