/*
 * Asks the desktop portal over D-Bus to share a screen or window, and turns the consent into
 * PipeWire node descriptions and a descriptor to read them from. The order is fixed: connect()
 * opens the bus and reads what the portal offers, start() runs CreateSession, SelectSources and
 * Start, and openPipeWireRemote() needs the session handle start() stored. These three methods
 * answer in two parts, a direct reply and a later Response signal, which Impl::request joins into
 * one blocking call. Impl holds the connection, handle and main context the steps share. Failures
 * come back as PlatformError values whose codes callers branch on.
 */
#include "platform/portal/portal_screencast.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/diagnostic_log.h"
#include "platform/portal/glib_handles.h"

namespace vellmore::portal {
namespace {

constexpr const char* kErrorDomain = "DesktopPortal";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
// Serves both as the object the methods are called on and as the prefix of the request paths built
// in Impl::request.
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// SelectSources' persist_mode: keep the grant until the user revokes it.
constexpr uint32_t kPersistUntilRevoked = 2;

PlatformError portalError(int64_t code, std::string text) { return PlatformError{kErrorDomain, code, std::move(text)}; }

// The error of a call whose GError says the portal is missing, or a plain call failure.
PlatformError callError(const std::string& what, const GError* error) {
  const std::string detail = error ? error->message : "no reply";
  // Checked first: with no owner for the bus name there is no portal at all, which callers must be
  // able to tell from a portal that lacks ScreenCast.
  if (error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)))
    return portalError(kNoPortal, "the desktop portal (org.freedesktop.portal.Desktop) is not running on the session bus");
  // INVALID_ARGS belongs here because a property read on an interface the object lacks can be
  // answered with it. The same code can also come from a method that dislikes its arguments, so
  // start() reinterprets this result when it had sent a restore token.
  if (error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)))
    return portalError(kNoScreenCast, "the desktop portal has no ScreenCast interface (org.freedesktop.portal.ScreenCast)");
  return portalError(kCallFailed, "the desktop portal's " + what + " failed: " + detail);
}

// Reads one ScreenCast property. A failed call gives nullopt with the reason in `error`, while a
// reply of another type counts as 0, so only the former tells the caller that the interface could
// not be queried.
std::optional<uint32_t> uint32Property(GDBusConnection* connection, const char* name, ErrorSlot& error) {
  VariantPtr reply(g_dbus_connection_call_sync(connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                                               "Get", g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  // Unpacking "v" hands out a new reference to the inner value, so it goes straight into an owning
  // pointer.
  g_variant_get(reply.get(), "(v)", &boxed);
  VariantPtr value(boxed);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return 0u;
  return g_variant_get_uint32(value.get());
}

}  // namespace

// The D-Bus side of one session. Signal handlers get raw pointers to this object or to a caller's
// stack, so each subscription has to be removed before its target goes away.
struct ScreenCastSession::Impl {
  DBusConnectionPtr connection;
  // Request responses and the session's Closed signal are dispatched here; the calls that
  // wait for them iterate it.
  MainContextPtr context{g_main_context_new()};
  std::string senderPath;  // the unique name as request paths spell it: ":1.42" -> "1_42"
  std::string sessionHandle;
  // 0 means not subscribed; GDBus does not hand out 0 as an id, so the destructor can test it.
  guint closedSubscription = 0;
  // Set by the Closed handler on whichever thread happens to iterate the context, and not reset
  // afterwards.
  std::atomic<bool> closedByPortal{false};
  std::mutex contextMutex;  // one iterating thread at a time
  unsigned requestCount = 0;

  // Runs while the connection member is still alive, which the unsubscribe needs; the Closed
  // handler holds `this` and must not outlive it.
  ~Impl() {
    if (closedSubscription) g_dbus_connection_signal_unsubscribe(connection.get(), closedSubscription);
  }

  // The counter keeps tokens of one session apart. The first call with "vellmore_create" in
  // process 4242 gives "vellmore_create1_4242", and the next token carries a 2. The result becomes
  // an element of an object path, so a prefix may hold only letters, digits and underscores.
  std::string nextToken(const char* prefix) { return std::string(prefix) + std::to_string(++requestCount) + "_" + std::to_string(::getpid()); }

  // Calls a request method and waits for its Response signal. `parameters` is floating and
  // must carry `handleToken` as its options' handle_token. Gives the results vardict.
  std::variant<VariantPtr, PlatformError> request(const char* method, GVariant* parameters, const std::string& handleToken) {
    // Held through the whole wait, dialog included, so closedByPortal() on another thread blocks
    // until the answer is in.
    std::lock_guard lock(contextMutex);
    // GDBus delivers a signal to the context that is thread-default at the moment of subscribing.
    // The push therefore has to come before the subscription, and the pop has to happen on this
    // same thread.
    g_main_context_push_thread_default(context.get());
    struct Answer {
      bool done = false;
      uint32_t response = 2;
      VariantPtr results;
    } answer;
    // With sender "1_42" and token "vellmore_select3_4242" this ends in
    // "/request/1_42/vellmore_select3_4242". It must equal the path the portal derives itself: a
    // mismatch would leave the loop below waiting for a signal that matches nothing.
    const std::string requestPath = std::string(kPortalPath) + "/request/" + senderPath + "/" + handleToken;
    // Subscribed before the call (the bus handles our match rule first), so a fast answer
    // is not missed. The path holds our unique name and a fresh token: no one else's.
    const guint subscription = g_dbus_connection_signal_subscribe(
        connection.get(), nullptr, kRequest, "Response", requestPath.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* signalParameters,
           gpointer data) {
          // `data` points at the `answer` on request()'s stack, which is why the subscription is
          // dropped before that function returns.
          auto* a = static_cast<Answer*>(data);
          GVariant* results = nullptr;
          g_variant_get(signalParameters, "(u@a{sv})", &a->response, &results);
          a->results.reset(results);
          a->done = true;
        },
        &answer, nullptr);
    ErrorSlot error;
    // Returns as soon as the portal has accepted or rejected the call, not when the user has
    // decided. The synchronous call does not iterate our context, so a Response that arrives
    // meanwhile stays queued there. It also consumes the floating `parameters`.
    VariantPtr reply(g_dbus_connection_call_sync(connection.get(), kPortalName, kPortalPath, kScreenCast, method,
                                                 parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                 error.out()));
    // A call that failed created no request, so no Response will follow and waiting for one would
    // never end.
    if (reply) {
      // No time limit: the portal may be showing its dialog.
      while (!answer.done) g_main_context_iteration(context.get(), TRUE);
    }
    g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
    g_main_context_pop_thread_default(context.get());
    if (!reply) return callError(method, error.get());
    logLine("portal", method, " answered with response ", answer.response);
    // 0 is success and 1 is the user's cancel, which callers treat as a refusal;
    // requestScreenCaptureAccess() drops its stored token on it. Any other number means the
    // request ended some other way.
    switch (answer.response) {
      case 0:
        return std::move(answer.results);
      case 1:
        return portalError(kDenied, std::string("the screen share was refused in the desktop portal's dialog (") +
                                        method + " was cancelled)");
      default:
        return portalError(kPortalFailed, std::string("the desktop portal could not share the screen (") + method +
                                              " ended with response " + std::to_string(answer.response) + ")");
    }
  }

  // Needs sessionHandle to be set, since the subscription is for that object path. It takes
  // contextMutex itself, so it must be called after request() has returned and not from inside it.
  void watchClosed() {
    std::lock_guard lock(contextMutex);
    g_main_context_push_thread_default(context.get());
    closedSubscription = g_dbus_connection_signal_subscribe(
        connection.get(), nullptr, kSession, "Closed", sessionHandle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          static_cast<Impl*>(data)->closedByPortal = true;
        },
        this, nullptr);
    g_main_context_pop_thread_default(context.get());
  }
};

// Opens a connection of its own instead of the process-wide shared one, so each session has its
// own unique name and request paths. No dialog appears here, which lets callers use it as a plain
// test that the portal is reachable.
std::variant<std::unique_ptr<ScreenCastSession>, PlatformError> ScreenCastSession::connect() {
  auto impl = std::make_unique<Impl>();
  ErrorSlot error;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!address)
    return portalError(kNoSessionBus, "no D-Bus session bus to reach the desktop portal: " + error.message());
  // The message-bus flag makes GDBus say Hello to the bus, which is what assigns the unique name
  // read below.
  impl->connection.reset(g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  g_free(address);
  if (!impl->connection)
    return portalError(kNoSessionBus, "cannot connect to the D-Bus session bus: " + error.message());
  // A stream that ends with the recorder must not take the process down with SIGTERM.
  g_dbus_connection_set_exit_on_close(impl->connection.get(), FALSE);
  std::string unique = g_dbus_connection_get_unique_name(impl->connection.get());
  if (!unique.empty() && unique.front() == ':') unique.erase(0, 1);
  for (char& c : unique)
    if (c == '.') c = '_';
  impl->senderPath = unique;

  ScreenCastCapabilities capabilities;
  // The version doubles as the test for the interface: if it cannot be read, callError decides
  // between a missing portal and a missing ScreenCast.
  auto version = uint32Property(impl->connection.get(), "version", error);
  if (!version) return callError("version query", error.get());
  capabilities.version = *version;
  ErrorSlot more;
  // Unlike the version, these two may fail without failing the connection. A 0 here makes start()
  // ask for a monitor, and a 0 for the cursor modes makes it leave cursor_mode out.
  capabilities.sourceTypes = uint32Property(impl->connection.get(), "AvailableSourceTypes", more).value_or(0);
  capabilities.cursorModes = uint32Property(impl->connection.get(), "AvailableCursorModes", more).value_or(0);
  logLine("portal", "ScreenCast version ", capabilities.version, ", source types ", capabilities.sourceTypes,
          ", cursor modes ", capabilities.cursorModes);
  return std::unique_ptr<ScreenCastSession>(new ScreenCastSession(std::move(impl), capabilities));
}

ScreenCastSession::ScreenCastSession(std::unique_ptr<Impl> impl, ScreenCastCapabilities capabilities)
    : impl_(std::move(impl)), capabilities_(capabilities) {}

// Sends nothing after an explicit close(), because that has emptied the session handle.
ScreenCastSession::~ScreenCastSession() { close(); }

// Blocks until the user has answered. A session can be started once: after CreateSession the
// handle stays set even if a later step fails, so a retry needs a fresh connect(), as
// startWithStoredToken does on each pass.
std::variant<ScreenCastGrant, PlatformError> ScreenCastSession::start(const ScreenCastRequest& request) {
  if (!impl_->sessionHandle.empty()) return portalError(kCallFailed, "the portal session was already started");
  // CreateSession.
  {
    // Two separate names: the first identifies this request and its Response signal, the second
    // goes into the handle of the session being created.
    const std::string token = impl_->nextToken("vellmore_create");
    const std::string sessionToken = impl_->nextToken("vellmore_session");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken.c_str()));
    auto result = impl_->request("CreateSession", g_variant_new("(a{sv})", &options), token);
    if (auto* error = std::get_if<PlatformError>(&result)) return *error;
    const char* handle = nullptr;
    auto& results = std::get<VariantPtr>(result);
    // "&s" lends a pointer into `results`, valid only while that variant lives, so the handle is
    // copied into sessionHandle below.
    if (!results || !g_variant_lookup(results.get(), "session_handle", "&s", &handle) || !handle)
      return portalError(kPortalFailed, "the desktop portal created no session");
    impl_->sessionHandle = handle;
    impl_->watchClosed();
  }
  // SelectSources.
  {
    const std::string token = impl_->nextToken("vellmore_select");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // Keeps only the kinds the portal offers, taking an unknown offer as monitors only. A window
    // request to a monitor-only portal leaves 0 and becomes a monitor request, so a caller who
    // must have a window checks capabilities() first, as chooseWindow does.
    uint32_t types = request.sourceTypes & (capabilities_.sourceTypes ? capabilities_.sourceTypes : kMonitorSource);
    if (types == 0) types = kMonitorSource;
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(types));
    // One source per session: obtainConsent uses only the first granted stream.
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    // cursor_mode came with version 2; a mode the portal does not offer is not asked for.
    const auto mode = static_cast<uint32_t>(request.cursorMode);
    if (capabilities_.version >= 2 && (capabilities_.cursorModes & mode))
      g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(mode));
    // Restore tokens and persistence came with version 4.
    // A token that is not valid UTF-8 would make no string at all; such a token is none.
    const bool hasToken = capabilities_.version >= 4 && request.restoreToken && !request.restoreToken->empty() &&
                          g_utf8_validate(request.restoreToken->data(),
                                          static_cast<gssize>(request.restoreToken->size()), nullptr);
    // Persistence is asked for even without a token to send, as that is what makes Start return
    // one to store for the next run.
    if (capabilities_.version >= 4) {
      g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (hasToken)
        g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(request.restoreToken->c_str()));
    }
    // The token itself is a secret of the grant: the log says only whether there was one.
    logLine("portal", "SelectSources: types ", types, ", cursor mode ",
            capabilities_.version >= 2 && (capabilities_.cursorModes & mode) ? std::to_string(mode) : "not asked",
            capabilities_.version >= 4 ? ", persist until revoked, " : ", no persistence, ",
            hasToken ? "a stored restore token" : "no restore token");
    auto result = impl_->request(
        "SelectSources", g_variant_new("(oa{sv})", impl_->sessionHandle.c_str(), &options), token);
    // An INVALID_ARGS reply arrives here as kNoScreenCast and, with a token sent, still becomes
    // kTokenRefused. On that code startWithStoredToken clears the token and starts over without
    // it.
    if (auto* error = std::get_if<PlatformError>(&result)) {
      // GNOME's portal fails the call itself for a token it cannot parse ("Restore token is
      // not a valid UUID string"). CreateSession has just worked and SelectSources shows no
      // dialog, so with a token given any failure but a vanished portal is the token's.
      if (hasToken && error->code != kDenied && error->code != kNoPortal)
        return portalError(kTokenRefused, "the desktop portal refused the stored restore token: " +
                                              error->message);
      return *error;
    }
  }
  // Start: here the portal shows its dialog unless the restore token spares it.
  const std::string token = impl_->nextToken("vellmore_start");
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  auto result = impl_->request("Start", g_variant_new("(osa{sv})", impl_->sessionHandle.c_str(), "", &options), token);
  if (auto* error = std::get_if<PlatformError>(&result)) return *error;
  auto& results = std::get<VariantPtr>(result);
  ScreenCastGrant grant;
  const char* restoreToken = nullptr;
  // The token is optional, and an empty one counts as none. Assigning it copies the text, which
  // otherwise dies with `results`.
  if (results && g_variant_lookup(results.get(), "restore_token", "&s", &restoreToken) && restoreToken && *restoreToken)
    grant.restoreToken = restoreToken;
  // Gives a new reference, or null when the entry is missing or of another type; null leaves the
  // stream list empty and ends in kNoStream below.
  GVariant* streams = results ? g_variant_lookup_value(results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")) : nullptr;
  VariantPtr ownedStreams(streams);
  if (streams) {
    GVariantIter iter;
    g_variant_iter_init(&iter, streams);
    guint32 node = 0;
    GVariant* properties = nullptr;
    // g_variant_iter_next hands over a new reference to the properties on each pass, so every pass
    // wraps its own.
    while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
      VariantPtr ownedProperties(properties);
      GrantedStream stream;
      stream.nodeId = node;
      g_variant_lookup(properties, "source_type", "u", &stream.sourceType);
      gint32 a = 0, b = 0;
      // Position and size are both optional. An absent one leaves the fields unset rather than 0,
      // so matchGrantedDisplay can tell "not reported" from a monitor at 0,0.
      if (g_variant_lookup(properties, "position", "(ii)", &a, &b)) {
        stream.x = a;
        stream.y = b;
      }
      if (g_variant_lookup(properties, "size", "(ii)", &a, &b)) {
        stream.width = a;
        stream.height = b;
      }
      grant.streams.push_back(stream);
    }
  }
  for (const GrantedStream& stream : grant.streams)
    logLine("portal", "granted PipeWire node ", stream.nodeId, ", source type ", stream.sourceType, ", position ",
            stream.x ? std::to_string(*stream.x) + "," + std::to_string(stream.y.value_or(0)) : "unknown", ", size ",
            stream.width ? std::to_string(*stream.width) + "x" + std::to_string(stream.height.value_or(0)) : "unknown",
            grant.restoreToken ? ", a new restore token" : ", no restore token");
  // Success therefore means at least one stream, which lets obtainConsent call front() unchecked.
  if (grant.streams.empty()) return portalError(kNoStream, "the desktop portal granted no screen to share");
  return grant;
}

// The caller owns the returned descriptor and must close it. A window capture calls this twice on
// one session, first to measure the picture and then to record.
std::variant<int, PlatformError> ScreenCastSession::openPipeWireRemote() {
  if (impl_->sessionHandle.empty()) return portalError(kCallFailed, "the portal session was not started");
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  ErrorSlot error;
  GUnixFDList* fdList = nullptr;
  VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      impl_->connection.get(), kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", impl_->sessionHandle.c_str(), &options), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fdList, nullptr, error.out()));
  UnixFdListPtr ownedList(fdList);
  if (!reply) return callError("OpenPipeWireRemote", error.get());
  // The reply's "h" is an index into the descriptor list sent beside it, not a descriptor.
  // g_unix_fd_list_get duplicates the entry, so the result stays open when the list is freed.
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  const int fd = fdList ? g_unix_fd_list_get(fdList, index, error.out()) : -1;
  if (fd < 0) return portalError(kCallFailed, "the desktop portal gave no PipeWire connection");
  return fd;
}

bool ScreenCastSession::closedByPortal() const {
  // The Closed signal waits in the session's context until someone iterates it.
  std::lock_guard lock(impl_->contextMutex);
  // FALSE means do not block: this dispatches what is already queued and stops when nothing is
  // ready.
  while (g_main_context_iteration(impl_->context.get(), FALSE)) {
  }
  return impl_->closedByPortal;
}

// Does nothing on a session that was not started or is already closed. The portal's answer is
// ignored and the wait is capped at 5000 ms, so a silent portal cannot hold up the destructor for
// long.
void ScreenCastSession::close() {
  if (!impl_ || impl_->sessionHandle.empty() || !impl_->connection) return;
  g_dbus_connection_call_sync(impl_->connection.get(), kPortalName, impl_->sessionHandle.c_str(), kSession, "Close",
                              nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // Makes a second close() a no-op and openPipeWireRemote() fail from here on.
  impl_->sessionHandle.clear();
}

}  // namespace vellmore::portal
