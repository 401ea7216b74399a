// quorvel-web-auth: start(url, callbackScheme, windowHandle, ephemeral, callback) (the sheet),
// startInBrowser(buildUrl, options, callback) (the user's browser) and cancel().
//
// At most one sign-in, of either kind, is outstanding per JavaScript environment. Its outcome can arise on three
// paths (a newer start, cancel(), the session's own completion on the backend's thread);
// `Pending::done` lets exactly the first one deliver, through a thread-safe function per
// sign-in. Each environment has its own `AddonState` (Node-API instance data), used on that
// environment's JavaScript thread only; the completion handler touches none of it and posts its
// clean-up back to that thread.
#include "session.h"

#include <dlfcn.h>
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

// What other threads may reach of an environment. Thread-safe functions are freed by Node when
// the environment tears down, whatever their thread count: calls from other threads take the
// lock and stop once `tornDown` is set by the env clean-up hook (which runs before Node frees
// them). Shared by the environment's state and every sign-in record, so it outlives both.
struct DeliveryGate {
  std::mutex mutex;
  bool tornDown = false;  // guarded by mutex
  // Carries clean-ups to the JavaScript thread. Unref'ed: it never keeps the event loop alive.
  napi_threadsafe_function cleanupQueue = nullptr;  // guarded by mutex
};

// One per start that got past argument checking.
struct Pending {
  explicit Pending(std::shared_ptr<DeliveryGate> deliveryGate) : gate(std::move(deliveryGate)) {}
  std::shared_ptr<DeliveryGate> gate;
  napi_threadsafe_function tsfn = nullptr;
  std::atomic<bool> done{false};
};

// One per environment: Node-API instance data, freed by Node after the env clean-up hook.
// JavaScript thread only (the gate excepted).
struct AddonState {
  std::shared_ptr<DeliveryGate> gate = std::make_shared<DeliveryGate>();
  std::unique_ptr<SessionBackend> backend;
  std::shared_ptr<Session> session;
  std::shared_ptr<Pending> pending;
  std::uint64_t generation = 0;
  std::shared_ptr<PresentationAnchor> anchor;
};

// Queued to JavaScript; owned by the thread-safe function's queue once accepted.
struct Result {
  Outcome outcome;
  std::string message;  // callback URL for SignedIn, else the error message
  std::string reason;   // the known cause of a failure, else empty
};

// The message of a clean-up; owned by the clean-up queue once accepted.
struct CleanupRequest {
  std::uint64_t generation;
};

constexpr const char* kSupersededMessage = "Sign-in superseded";
constexpr const char* kCancelledMessage = "Sign-in cancelled";
constexpr const char* kFailedMessage = "Sign-in failed";
constexpr const char* kCouldNotStartMessage = "The sign-in session could not start";
constexpr const char* kEphemeralInBrowserMessage =
    "an ephemeral sign-in cannot run in the system browser: use start()";
constexpr const char* kBadAuthorizationUrlMessage = "buildUrl must return an http or https URL";
constexpr const char* kBadPathMessage = "options.path must be a URL path starting with \"/\"";
constexpr const char* kDefaultRedirectPath = "/callback";
constexpr const char* kNotDeliveredMessage =
    "quorvel-web-auth: the sign-in result could not be handed to its callback";

// Delivers an outcome once; any thread.
void Finish(const std::shared_ptr<Pending>& pending, Outcome outcome, std::string message,
            std::string reason = {}) {
  if (!pending) return;
  if (pending->done.exchange(true)) return;
  auto result = std::make_unique<Result>(Result{outcome, std::move(message), std::move(reason)});
  std::lock_guard lock(pending->gate->mutex);
  if (pending->gate->tornDown) return;
  // The queue is unbounded, so the only refusal is napi_closing (the env is going away).
  if (napi_call_threadsafe_function(pending->tsfn, result.get(), napi_tsfn_nonblocking) == napi_ok) {
    static_cast<void>(result.release());  // the queue owns it now
  }
  napi_release_threadsafe_function(pending->tsfn, napi_tsfn_release);
}

// Builds (error, url) for the callback. False when the engine refused a value.
bool MakeCallbackArguments(napi_env env, const Result& result, napi_value (&arguments)[2]) {
  if (result.outcome == Outcome::SignedIn) {
    return napi_get_null(env, &arguments[0]) == napi_ok &&
           napi_create_string_utf8(env, result.message.c_str(), result.message.size(),
                                   &arguments[1]) == napi_ok;
  }
  napi_value message = nullptr;
  napi_value error = nullptr;
  napi_value code = nullptr;
  const char* codeText = result.outcome == Outcome::Cancelled ? "cancelled" : "failed";
  if (napi_create_string_utf8(env, result.message.c_str(), result.message.size(), &message) !=
          napi_ok ||
      napi_create_error(env, nullptr, message, &error) != napi_ok ||
      napi_create_string_utf8(env, codeText, NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_set_named_property(env, error, "code", code) != napi_ok) {
    return false;
  }
  if (!result.reason.empty()) {
    napi_value reason = nullptr;
    if (napi_create_string_utf8(env, result.reason.c_str(), result.reason.size(), &reason) !=
            napi_ok ||
        napi_set_named_property(env, error, "reason", reason) != napi_ok) {
      return false;
    }
  }
  arguments[0] = error;
  return napi_get_null(env, &arguments[1]) == napi_ok;
}

// JavaScript thread. `env` and `jsCallback` are null while the environment tears down. An
// exception thrown by the callback stays pending: Node reports it as uncaught. A call that could
// not be made at all is reported the same way rather than lost silently.
void CallJs(napi_env env, napi_value jsCallback, void* /*context*/, void* data) {
  std::unique_ptr<Result> result(static_cast<Result*>(data));
  if (env == nullptr || jsCallback == nullptr) return;
  napi_value receiver = nullptr;
  napi_value arguments[2] = {nullptr, nullptr};
  napi_status status = napi_get_undefined(env, &receiver);
  if (status == napi_ok && MakeCallbackArguments(env, *result, arguments)) {
    status = napi_call_function(env, receiver, jsCallback, 2, arguments, nullptr);
  } else {
    status = napi_generic_failure;
  }
  if (status == napi_ok) return;
  bool pendingException = false;
  if (napi_is_exception_pending(env, &pendingException) == napi_ok && !pendingException) {
    napi_throw_error(env, nullptr, kNotDeliveredMessage);
  }
}

// JavaScript thread: clears the sign-in unless a newer one has started since.
void RunCleanup(AddonState& state, std::uint64_t generation) {
  if (generation != state.generation) return;
  state.session.reset();
  state.pending.reset();
}

// `context` is the environment's AddonState, alive while the queue can still call into it.
void CallCleanup(napi_env env, napi_value /*jsCallback*/, void* context, void* data) {
  std::unique_ptr<CleanupRequest> request(static_cast<CleanupRequest*>(data));
  if (env != nullptr) RunCleanup(*static_cast<AddonState*>(context), request->generation);
}

// Any thread. A clean-up that cannot be queued leaves a delivered record in place, which the
// next start or cancel() ends harmlessly.
void PostCleanup(const std::shared_ptr<DeliveryGate>& gate, std::uint64_t generation) {
  auto request = std::make_unique<CleanupRequest>(CleanupRequest{generation});
  std::lock_guard lock(gate->mutex);
  if (gate->tornDown || gate->cleanupQueue == nullptr) return;
  if (napi_call_threadsafe_function(gate->cleanupQueue, request.get(), napi_tsfn_nonblocking) ==
      napi_ok) {
    static_cast<void>(request.release());
  }
}

// Runs on the backend's thread; works only on what it captured.
void HandleCompletion(const std::shared_ptr<Pending>& captured, std::uint64_t generation,
                      std::optional<std::string> callbackUrl, std::optional<SessionError> error) {
  if (callbackUrl) {
    Finish(captured, Outcome::SignedIn, std::move(*callbackUrl));
  } else if (error && error->kind == SessionErrorKind::CancelledLogin) {
    Finish(captured, Outcome::Cancelled, kCancelledMessage);
  } else if (error && error->kind == SessionErrorKind::CouldNotStart) {
    Finish(captured, Outcome::Failed, kCouldNotStartMessage, error->reason);
  } else {
    std::string message = error ? error->message : std::string();
    if (message.empty()) message = kFailedMessage;
    Finish(captured, Outcome::Failed, std::move(message), error ? error->reason : std::string());
  }
  PostCleanup(captured->gate, generation);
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
  const std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
      g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr), &g_uri_unref);
  if (!uri) return false;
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

// The calling environment's state; null (and nothing to do) only if registration failed.
AddonState* StateOf(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<AddonState*>(data);
}

// JavaScript thread. Ends the outstanding sign-in, if any, with `message`.
void EndOutstanding(AddonState& state, const char* message) {
  if (!state.session) return;
  state.session->cancel();
  Finish(state.pending, Outcome::Cancelled, message);
  state.session.reset();
}

napi_value Start(napi_env env, napi_callback_info info) {
  AddonState* state = StateOf(env);
  if (state == nullptr || !state->backend) {
    return Throw(env, "quorvel-web-auth is not set up in this environment");
  }
  size_t argc = 5;
  napi_value argv[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) return nullptr;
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

  EndOutstanding(*state, kSupersededMessage);

  auto pending = std::make_shared<Pending>(state->gate);
  napi_value resourceName = nullptr;
  if (napi_create_string_utf8(env, "quorvel-web-auth", NAPI_AUTO_LENGTH, &resourceName) !=
          napi_ok ||
      napi_create_threadsafe_function(env, argv[4], nullptr, resourceName, 0, 1, nullptr, nullptr,
                                      nullptr, CallJs, &pending->tsfn) != napi_ok) {
    return Throw(env, "could not create the callback");
  }

  const std::uint64_t generation = ++state->generation;
  std::shared_ptr<Session> session = state->backend->createSession(
      std::move(url), std::move(callbackScheme),
      [pending, generation](std::optional<std::string> callbackUrl,
                            std::optional<SessionError> error) {
        HandleCompletion(pending, generation, std::move(callbackUrl), std::move(error));
      });
  if (!state->anchor) state->anchor = std::make_shared<PresentationAnchor>();
  state->anchor->window = anchorWindow;
  session->setPresentationContextProvider(state->anchor);
  session->setBrowserDataMode(ephemeral ? BrowserDataMode::Ephemeral : BrowserDataMode::Persistent);

  state->session = session;
  state->pending = pending;
  if (!session->start()) {
    state->session.reset();
    state->pending.reset();
    Finish(pending, Outcome::Failed, kCouldNotStartMessage, session->startFailureReason());
  }
  return nullptr;
}

// An absolute http: or https: URL with a host, as GLib's strict parser reads it.
bool IsWebUrl(const std::string& text) {
  if (!IsUrl(text)) return false;
  const std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
      g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr), &g_uri_unref);
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  return (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) &&
         host != nullptr && *host != '\0';
}

// A path the listener can answer on: "/" then URL path characters, nothing else ("?", "#",
// spaces and bad escapes are refused).
bool IsRedirectPath(const std::string& path) {
  if (path.empty() || path[0] != '/' || std::strlen(path.c_str()) != path.size()) return false;
  const std::string probe = "http://127.0.0.1" + path;
  const std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
      g_uri_parse(probe.c_str(), G_URI_FLAGS_ENCODED, nullptr), &g_uri_unref);
  return uri && g_uri_get_query(uri.get()) == nullptr && g_uri_get_fragment(uri.get()) == nullptr &&
         path == g_uri_get_path(uri.get());
}

struct BrowserOptions {
  std::string path = kDefaultRedirectPath;
  std::optional<NativeWindowId> window;
};

// Reads startInBrowser's options. Nullopt with an exception pending when they are unusable (or
// a getter threw).
std::optional<BrowserOptions> ReadBrowserOptions(napi_env env, napi_value value) {
  BrowserOptions options;
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  if (type == napi_undefined || type == napi_null) return options;
  if (type != napi_object && type != napi_function) {
    Throw(env, "options must be an object, null or undefined");
    return std::nullopt;
  }
  napi_value path = nullptr;
  napi_value windowHandle = nullptr;
  napi_value ephemeral = nullptr;
  if (napi_get_named_property(env, value, "path", &path) != napi_ok ||
      napi_get_named_property(env, value, "windowHandle", &windowHandle) != napi_ok ||
      napi_get_named_property(env, value, "ephemeral", &ephemeral) != napi_ok) {
    return std::nullopt;  // a getter threw
  }
  napi_valuetype pathType = napi_undefined;
  napi_typeof(env, path, &pathType);
  if (pathType != napi_undefined) {
    options.path = pathType == napi_string ? ReadString(env, path) : std::string();
    if (!IsRedirectPath(options.path)) {
      Throw(env, kBadPathMessage);
      return std::nullopt;
    }
  }
  options.window = ReadWindowHandle(env, windowHandle);
  bool isEphemeral = false;
  napi_get_value_bool(env, ephemeral, &isEphemeral);
  if (isEphemeral) {
    Throw(env, kEphemeralInBrowserMessage);
    return std::nullopt;
  }
  return options;
}

// Makes the sign-in record and its thread-safe callback. Null with an exception pending.
std::shared_ptr<Pending> MakePending(napi_env env, AddonState& state, napi_value callback) {
  auto pending = std::make_shared<Pending>(state.gate);
  napi_value resourceName = nullptr;
  if (napi_create_string_utf8(env, "quorvel-web-auth", NAPI_AUTO_LENGTH, &resourceName) !=
          napi_ok ||
      napi_create_threadsafe_function(env, callback, nullptr, resourceName, 0, 1, nullptr, nullptr,
                                      nullptr, CallJs, &pending->tsfn) != napi_ok) {
    Throw(env, "could not create the callback");
    return nullptr;
  }
  return pending;
}

napi_value StartInBrowser(napi_env env, napi_callback_info info) {
  AddonState* state = StateOf(env);
  if (state == nullptr || !state->backend) {
    return Throw(env, "quorvel-web-auth is not set up in this environment");
  }
  size_t argc = 3;
  napi_value argv[3] = {nullptr, nullptr, nullptr};
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) return nullptr;
  if (argc < 3) return Throw(env, "startInBrowser needs 3 arguments");
  napi_valuetype type = napi_undefined;
  napi_typeof(env, argv[2], &type);
  if (type != napi_function) return Throw(env, "callback must be a function");
  napi_typeof(env, argv[0], &type);
  if (type != napi_function) return Throw(env, "buildUrl must be a function");
  std::optional<BrowserOptions> options = ReadBrowserOptions(env, argv[1]);
  if (!options) return nullptr;

  std::shared_ptr<BrowserSession> session = openBrowserSession(options->path);
  std::string url;
  if (session) {
    // buildUrl may throw (the exception goes to our caller as it is) or even start or cancel
    // sign-ins itself: nothing is changed until it has returned.
    napi_value redirectUri = nullptr;
    napi_value receiver = nullptr;
    napi_value built = nullptr;
    if (napi_create_string_utf8(env, session->redirectUri().c_str(), session->redirectUri().size(),
                                &redirectUri) != napi_ok ||
        napi_get_undefined(env, &receiver) != napi_ok ||
        napi_call_function(env, receiver, argv[0], 1, &redirectUri, &built) != napi_ok) {
      return nullptr;
    }
    napi_valuetype builtType = napi_undefined;
    napi_typeof(env, built, &builtType);
    url = builtType == napi_string ? ReadString(env, built) : std::string();
    if (!IsWebUrl(url)) return Throw(env, kBadAuthorizationUrlMessage);
  }

  EndOutstanding(*state, kSupersededMessage);
  std::shared_ptr<Pending> pending = MakePending(env, *state, argv[2]);
  if (!pending) return nullptr;
  if (!session) {
    Finish(pending, Outcome::Failed, kCouldNotStartMessage,
           "No listener could be opened on 127.0.0.1 for the browser's redirect");
    return nullptr;
  }
  const std::uint64_t generation = ++state->generation;
  session->setCompletionHandler([pending, generation](std::optional<std::string> callbackUrl,
                                                      std::optional<SessionError> error) {
    HandleCompletion(pending, generation, std::move(callbackUrl), std::move(error));
  });
  session->setAuthorizationUrl(std::move(url));
  if (!state->anchor) state->anchor = std::make_shared<PresentationAnchor>();
  state->anchor->window = options->window;
  session->setPresentationContextProvider(state->anchor);
  state->session = session;
  state->pending = pending;
  if (!session->start()) {
    state->session.reset();
    state->pending.reset();
    Finish(pending, Outcome::Failed, kCouldNotStartMessage);
  }
  return nullptr;
}

napi_value Cancel(napi_env env, napi_callback_info /*info*/) {
  AddonState* state = StateOf(env);
  if (state == nullptr || !state->session) return nullptr;
  EndOutstanding(*state, kCancelledMessage);
  state->pending.reset();
  return nullptr;
}

// JavaScript thread, while the environment tears down: no thread may touch a thread-safe
// function after this, and the backend lets go of its sessions. Node frees the state itself
// (instance data) only later, once the thread-safe functions holding the env are gone.
void TearDown(void* data) {
  auto* state = static_cast<AddonState*>(data);
  {
    std::lock_guard lock(state->gate->mutex);
    state->gate->tornDown = true;
    state->gate->cleanupQueue = nullptr;
  }
  state->session.reset();
  state->pending.reset();
  state->backend.reset();  // joins or closes whatever the backend runs
}

void FreeState(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<AddonState*>(data);
}

// Gives the environment its backend, state, cleanup queue and methods. Null with an exception
// pending when any of it cannot be had: a module without them could lose callbacks. The backend
// comes first: an environment it refuses (a worker, for the sheet) gets nothing registered, so
// nothing of this module is left for Node to call once it has unloaded the module again.
napi_value Register(napi_env env, napi_value exports) {
  std::unique_ptr<SessionBackend> backend = createSessionBackend(env, exports);
  if (!backend) return nullptr;  // the backend has thrown

  auto owned = std::make_unique<AddonState>();
  AddonState* state = owned.get();
  if (napi_set_instance_data(env, state, FreeState, nullptr) != napi_ok) {
    return Throw(env, "quorvel-web-auth could not keep its state in this environment");
  }
  static_cast<void>(owned.release());  // Node frees it with the environment from here on
  state->backend = std::move(backend);
  napi_value resourceName = nullptr;
  napi_threadsafe_function cleanupQueue = nullptr;
  if (napi_create_string_utf8(env, "quorvel-web-auth-cleanup", NAPI_AUTO_LENGTH, &resourceName) !=
          napi_ok ||
      napi_create_threadsafe_function(env, nullptr, nullptr, resourceName, 0, 1, nullptr, nullptr,
                                      state, CallCleanup, &cleanupQueue) != napi_ok) {
    return Throw(env, "quorvel-web-auth could not create its clean-up queue");
  }
  napi_unref_threadsafe_function(env, cleanupQueue);
  state->gate->cleanupQueue = cleanupQueue;  // no other thread knows the gate yet
  // Added after the queue, so it runs before the queue's own clean-up (hooks run last-in first).
  if (napi_add_env_cleanup_hook(env, TearDown, state) != napi_ok) {
    return Throw(env, "quorvel-web-auth could not register its clean-up");
  }
  napi_property_descriptor properties[] = {
      {"start", nullptr, Start, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"cancel", nullptr, Cancel, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"startInBrowser", nullptr, StartInBrowser, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, 3, properties);
  return exports;
}

}  // namespace

void PinThisModule() {
  static const char anchor = 0;
  Dl_info info{};
  if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return;
  // Only adds RTLD_NODELETE to the module as it is loaded; the handle is kept for good.
  static_cast<void>(dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE));
}

}  // namespace quorvel

extern "C" {

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                          napi_value exports) {
  return quorvel::Register(env, exports);
}

__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1(void) {
  return 8;
}

}  // extern "C"
