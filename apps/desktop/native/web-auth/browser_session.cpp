// The sign-in in the user's own browser: the authorization page opens in the default browser
// (GIO: the desktop file the user chose, or the desktop portal's OpenURI inside a sandbox), and
// the provider's redirect comes back to a listener on 127.0.0.1 (RFC 8252 loopback redirect):
// GIO sockets, with libsoup parsing each request head. The request target is kept as it came,
// since the host gets the redirect URL byte for byte.
//
// Threads: the main (JavaScript) thread opens, starts, cancels and destroys a session. Each
// session has one listener thread, which owns a GMainContext of its own, the socket service,
// its connections, the browser launch and the completion; it never blocks on the browser or on
// a client. Raising the host window afterwards is left to a thread of its own (WindowRaiser),
// since an X display can block a connection for good.
#include "glib_handles.h"
#include "session.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GMainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct GMainLoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};


constexpr const char* kLoopbackAddress = "127.0.0.1";
// Request line and header fields together, with the blank line, in bytes.
constexpr std::size_t kMaxRequestHead = 8 * 1024;
// Connections open at once; a newer one lets the oldest go.
constexpr std::size_t kMaxClients = 32;
// How long a client may take to send its head, and to close after its answer.
constexpr guint kHeadTimeoutMs = 30'000;
constexpr guint kDrainTimeoutMs = 2'000;
// RFC 6585; libsoup has no name of its own for it.
constexpr guint kStatusHeadTooLarge = 431;
constexpr const char* kHeadTooLargeReason = "Request Header Fields Too Large";
// Once the page is out, how long a client that never takes it may keep the listener open.
constexpr guint kPageWriteGraceMs = 2000;
// How long the display may take to answer while the host window is raised: generous, since a
// busy display is slow and the window is still worth raising late (only WindowRaiser waits).
constexpr int kDisplayReplyTimeoutMs = 10'000;

// Self-contained: no outside resources, nothing from the request.
constexpr const char* kPageSecurityPolicy = "default-src 'none'; style-src 'unsafe-inline'";
constexpr const char* kSignedInPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Signed in</title>"
    "<style>body{font:16px system-ui,sans-serif;margin:4em auto;max-width:32em;text-align:center}"
    "</style></head><body><h1>Sign-in finished</h1>"
    "<p>You can close this window and go back to the app.</p></body></html>\n";
constexpr const char* kNotSignedInPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Not signed in</title>"
    "<style>body{font:16px system-ui,sans-serif;margin:4em auto;max-width:32em;text-align:center}"
    "</style></head><body><h1>Sign-in did not finish</h1>"
    "<p>You can close this window and go back to the app to try again.</p></body></html>\n";

// Every `name` parameter of a query, decoded as a form would be (URLSearchParams's rules).
// Nullopt when the query cannot be read.
std::optional<std::vector<std::string>> QueryValues(const char* query, const char* name) {
  std::vector<std::string> values;
  if (query == nullptr) return values;
  GUriParamsIter iter;
  g_uri_params_iter_init(&iter, query, -1, "&", G_URI_PARAMS_WWW_FORM);
  gchar* key = nullptr;
  gchar* value = nullptr;
  GError* raw = nullptr;
  while (g_uri_params_iter_next(&iter, &key, &value, &raw)) {
    const GCharPtr ownedKey(key);
    const GCharPtr ownedValue(value);
    if (key != nullptr && std::strcmp(key, name) == 0) values.emplace_back(value != nullptr ? value : "");
  }
  if (raw != nullptr) {
    g_error_free(raw);
    return std::nullopt;
  }
  return values;
}

// The `state` an authorization URL carries (its first one), if any.
std::optional<std::string> StateOf(const std::string& url) {
  const GUriPtr uri(g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::nullopt;
  const auto states = QueryValues(g_uri_get_query(uri.get()), "state");
  if (!states || states->empty()) return std::nullopt;
  return states->front();
}

struct MallocFree {
  void operator()(void* memory) const { std::free(memory); }
};

// Waits up to kDisplayReplyTimeoutMs for a reply: a display that stopped answering must not
// hold up the raises that come after.
template <typename Reply>
std::unique_ptr<Reply, MallocFree> AwaitReply(xcb_connection_t* connection, unsigned int sequence) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kDisplayReplyTimeoutMs);
  xcb_flush(connection);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection, sequence, &reply, &error) != 0) {
      std::free(error);
      return std::unique_ptr<Reply, MallocFree>(static_cast<Reply*>(reply));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || xcb_connection_has_error(connection) != 0) return nullptr;
    pollfd watched{xcb_get_file_descriptor(connection), POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return nullptr;
  }
}

// Asks the window manager to bring the host window back to the front (_NET_ACTIVE_WINDOW, as
// an application's own request: a window manager that prevents focus stealing may decline).
// `display` is the X display's name. Blocks for as long as the display takes to accept the
// connection: a server that has stopped does not, ever, so this runs on WindowRaiser's thread.
void RaiseHostWindow(NativeWindowId window, const std::string& display) {
  int screenNumber = 0;
  const std::unique_ptr<xcb_connection_t, XcbDisconnect> connection(xcb_connect(display.c_str(), &screenNumber));
  if (!connection || xcb_connection_has_error(connection.get())) return;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int index = 0; index < screenNumber && screens.rem > 0; ++index) xcb_screen_next(&screens);
  if (screens.rem == 0) return;
  const char name[] = "_NET_ACTIVE_WINDOW";
  const auto atom = AwaitReply<xcb_intern_atom_reply_t>(
      connection.get(), xcb_intern_atom(connection.get(), 0, sizeof name - 1, name).sequence);
  if (!atom) return;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = static_cast<xcb_window_t>(window);
  event.type = atom->atom;
  event.data.data32[0] = 1;  // source: an application
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(connection.get(), 0, screens.data->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  // A connection closed right after its last request may be dropped with that request unread
  // (a busy server sees the hang-up first): a round trip makes sure it was carried out.
  static_cast<void>(AwaitReply<xcb_get_input_focus_reply_t>(
      connection.get(), xcb_get_input_focus(connection.get()).sequence));
}

// Raises host windows off every listener's thread, so that a display that accepts no
// connection (a stopped X server holds xcb_connect for good) holds up neither a sign-in nor
// the teardown that joins its listener. One thread at most, started when a request comes and
// ended when none waits; one request waits at most, and a newer one replaces it (only the
// latest sign-in's window is worth raising). Process-wide and never destroyed: its thread may
// be stuck on a display past every session and environment, so the module is pinned in memory
// before the first thread starts (Node unloads an addon with the last environment that loaded
// it, a worker's included).
class WindowRaiser {
 public:
  // Any thread; never blocks on the display.
  static void request(NativeWindowId window, std::string display) {
    static auto* const raiser = [] {
      PinThisModule();
      return new WindowRaiser;  // NOLINT(cppcoreguidelines-owning-memory): see above
    }();
    std::lock_guard lock(raiser->mutex_);
    raiser->pending_ = Request{window, std::move(display)};
    if (raiser->running_) return;
    try {
      std::thread(&WindowRaiser::run, raiser).detach();
      raiser->running_ = true;
    } catch (const std::system_error&) {
      raiser->pending_.reset();  // no thread to be had: the window stays where it is
    }
  }

 private:
  struct Request {
    NativeWindowId window;
    std::string display;
  };

  // The raiser's thread.
  void run() {
    for (;;) {
      std::optional<Request> next;
      {
        std::lock_guard lock(mutex_);
        if (!pending_) {
          running_ = false;
          return;
        }
        next = std::exchange(pending_, std::nullopt);
      }
      RaiseHostWindow(next->window, next->display);
    }
  }

  std::mutex mutex_;
  std::optional<Request> pending_;  // guarded by mutex_
  bool running_ = false;            // guarded by mutex_: a thread is in run()
};

// What start() hands the listener's thread.
struct Launch {
  bool go = false;  // false: the session ends unstarted
};

// One accepted connection. Listener thread only; owned by its session's client list. Exactly
// one read or write is out on it at any time until it is let go.
struct Client {
  GObjectPtr<GSocketConnection> connection;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  GSource* deadline = nullptr;  // attached to the listener's context; destroyed with the client
  std::string head;             // what the client sent so far, while its head is read
  std::string response;         // while it is written
  std::array<char, 4096> buffer{};
  bool draining = false;  // answered: what it still sends is read and dropped until it closes
  bool counted = false;   // its request is the sign-in's redirect
  bool releasing = false; // cancelled: its outstanding operation ends it
};

class LoopbackBrowserSession final : public BrowserSession {
 public:
  explicit LoopbackBrowserSession(std::string path) : path_(std::move(path)) {}

  // Main thread. Joins the listener's thread, which closes the listener first.
  ~LoopbackBrowserSession() override {
    if (!thread_.joinable()) return;
    if (!launchSent_) {
      launchSent_ = true;
      launch_.set_value(Launch{false});
    }
    requestStop();
    thread_.join();
  }

  // Main thread: starts the listener's thread and waits for its port. False when no listener
  // could be opened (the thread has ended then).
  bool open() {
    context_.reset(g_main_context_new());
    loop_.reset(g_main_loop_new(context_.get(), FALSE));
    std::promise<std::uint16_t> listening;
    std::future<std::uint16_t> port = listening.get_future();
    thread_ = std::thread([this, listening = std::move(listening),
                           launch = launch_.get_future()]() mutable {
      run(std::move(listening), std::move(launch));
    });
    port_ = port.get();
    if (port_ == 0) {
      thread_.join();
      return false;
    }
    hostHeader_ = std::string(kLoopbackAddress) + ":" + std::to_string(port_);
    redirectUri_ = "http://" + hostHeader_ + path_;
    return true;
  }

  const std::string& redirectUri() const override { return redirectUri_; }
  void setAuthorizationUrl(std::string url) override {
    expectedState_ = StateOf(url);
    authorizationUrl_ = std::move(url);
  }
  void setCompletionHandler(CompletionHandler completion) override {
    completion_ = std::move(completion);
  }
  void setPresentationContextProvider(std::shared_ptr<PresentationAnchor> anchor) override {
    anchor_ = std::move(anchor);
  }
  // The browser's data are the user's: there is nothing of ours to keep or drop.
  void setBrowserDataMode(BrowserDataMode /*mode*/) override {}

  // Main thread: the listener starts answering and the browser is asked to open the page.
  bool start() override {
    if (launchSent_ || !thread_.joinable()) return false;
    window_ = anchor_ ? anchor_->window : std::nullopt;  // the anchor may change later
    if (const char* display = g_getenv("DISPLAY"); display != nullptr) display_ = display;
    launchSent_ = true;
    launch_.set_value(Launch{true});
    return true;
  }

  // Main thread: the listener stops answering; destroying the session closes it. Never
  // completes: the caller reports the cancellation.
  void cancel() override { requestStop(); }

 private:
  // --- listener thread ---------------------------------------------------------------------
  void run(std::promise<std::uint16_t> listening, std::future<Launch> launch) {
    g_main_context_push_thread_default(context_.get());
    listening.set_value(listen());
    if (service_ && launch.get().go) {
      openBrowser();
      g_main_loop_run(loop_.get());
    }
    closeListener();
    g_main_context_pop_thread_default(context_.get());
  }

  // Binds 127.0.0.1 on a port the system picks. The port, or 0.
  std::uint16_t listen() {
    service_.reset(g_socket_service_new());
    GObjectPtr<GSocketAddress> any(g_inet_socket_address_new_from_string(kLoopbackAddress, 0));
    GSocketAddress* bound = nullptr;
    GError* raw = nullptr;
    if (!any || !g_socket_listener_add_address(G_SOCKET_LISTENER(service_.get()), any.get(),
                                               G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                               nullptr, &bound, &raw)) {
      if (raw != nullptr) g_error_free(raw);
      service_.reset();
      return 0;
    }
    const GObjectPtr<GSocketAddress> boundAddress(bound);
    const guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_signal_connect(service_.get(), "incoming", toGCallback(&LoopbackBrowserSession::onIncoming), this);
    g_socket_service_start(service_.get());
    return port;
  }

  void closeListener() {
    if (service_) {
      g_signal_handlers_disconnect_by_data(service_.get(), this);
      g_socket_service_stop(service_.get());
      g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
    }
    if (launchCancellable_) g_cancellable_cancel(launchCancellable_.get());
    for (auto& client : clients_) release(client.get());
    // Outstanding operations end (cancelled) on this context: let them before we go.
    while (launchPending_ || !clients_.empty()) g_main_context_iteration(context_.get(), TRUE);
    service_.reset();
    // Sources still queued (a stop request, the grace timer) go with the context.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
  }

  void openBrowser() {
    GObjectPtr<GAppLaunchContext> launchContext(g_app_launch_context_new());
    if (window_) {
      // The portal takes the parent window from here.
      GCharPtr parent(g_strdup_printf("x11:%llx", static_cast<unsigned long long>(*window_)));
      g_app_launch_context_setenv(launchContext.get(), "PARENT_WINDOW_ID", parent.get());
    }
    launchCancellable_.reset(g_cancellable_new());
    launchPending_ = true;
    g_app_info_launch_default_for_uri_async(authorizationUrl_.c_str(), launchContext.get(),
                                            launchCancellable_.get(),
                                            &LoopbackBrowserSession::onLaunched, this);
  }

  static void onLaunched(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<LoopbackBrowserSession*>(data);
    self->launchPending_ = false;
    GError* raw = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &raw)) return;
    const GErrorPtr error(raw);
    if (self->finished_) return;  // stopped meanwhile, or already signed in
    self->finished_ = true;
    std::string reason = "The default browser could not be opened";
    if (error && error->message != nullptr) reason += std::string(": ") + error->message;
    self->complete(std::nullopt, SessionError{SessionErrorKind::CouldNotStart, {}, std::move(reason)});
    g_main_loop_quit(self->loop_.get());
  }

  // --- connections --------------------------------------------------------------------------
  static gboolean onIncoming(GSocketService* /*service*/, GSocketConnection* connection,
                             GObject* /*source*/, gpointer data) {
    auto* self = static_cast<LoopbackBrowserSession*>(data);
    if (self->clients_.size() >= kMaxClients) self->release(self->clients_.front().get());
    auto client = std::make_unique<Client>();
    client->connection.reset(G_SOCKET_CONNECTION(g_object_ref(connection)));
    Client* added = client.get();
    self->clients_.push_back(std::move(client));
    self->setDeadline(added, kHeadTimeoutMs);
    self->readMore(added);
    return TRUE;
  }

  void setDeadline(Client* client, guint ms) {
    if (client->deadline != nullptr) {
      g_source_destroy(client->deadline);
      g_source_unref(client->deadline);
    }
    client->deadline = g_timeout_source_new(ms);
    auto* expiry = new std::pair<LoopbackBrowserSession*, Client*>(this, client);
    g_source_set_callback(client->deadline, [](gpointer data) -> gboolean {
      auto [self, expired] = *static_cast<std::pair<LoopbackBrowserSession*, Client*>*>(data);
      self->release(expired);
      return G_SOURCE_REMOVE;
    }, expiry, [](gpointer data) { delete static_cast<std::pair<LoopbackBrowserSession*, Client*>*>(data); });
    g_source_attach(client->deadline, context_.get());
  }

  // Ends a client: its outstanding operation comes back cancelled and frees it.
  void release(Client* client) {
    if (client->releasing) return;
    client->releasing = true;
    g_cancellable_cancel(client->cancellable.get());
  }

  void forget(Client* client) {
    if (client->deadline != nullptr) {
      g_source_destroy(client->deadline);
      g_source_unref(client->deadline);
      client->deadline = nullptr;
    }
    g_io_stream_close(G_IO_STREAM(client->connection.get()), nullptr, nullptr);
    std::erase_if(clients_, [client](const std::unique_ptr<Client>& held) { return held.get() == client; });
  }

  struct Operation {
    LoopbackBrowserSession* self;
    Client* client;
  };

  void readMore(Client* client) {
    g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(client->connection.get())),
                              client->buffer.data(), client->buffer.size(), G_PRIORITY_DEFAULT,
                              client->cancellable.get(), &LoopbackBrowserSession::onRead,
                              new Operation{this, client});
  }

  static void onRead(GObject* stream, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Operation> operation(static_cast<Operation*>(data));
    auto* self = operation->self;
    Client* client = operation->client;
    const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, nullptr);
    if (got <= 0 || client->releasing) return self->forget(client);  // closed, failed or let go
    if (client->draining) return self->readMore(client);
    client->head.append(client->buffer.data(), static_cast<std::size_t>(got));
    const std::size_t end = client->head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (client->head.size() > kMaxRequestHead) {
        return self->respond(client, kStatusHeadTooLarge, kHeadTooLargeReason);
      }
      return self->readMore(client);
    }
    if (end + 4 > kMaxRequestHead) return self->respond(client, kStatusHeadTooLarge, kHeadTooLargeReason);
    client->head.resize(end + 4);
    self->handle(client);
  }

  // The request of a client whose head has come in full.
  void handle(Client* client) {
    std::unique_ptr<SoupMessageHeaders, decltype(&soup_message_headers_unref)> headers(
        soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST), &soup_message_headers_unref);
    char* rawMethod = nullptr;
    char* rawTarget = nullptr;
    SoupHTTPVersion version = SOUP_HTTP_1_1;
    const guint parsed = soup_headers_parse_request(client->head.data(), static_cast<int>(client->head.size()),
                                                    headers.get(), &rawMethod, &rawTarget, &version);
    const GCharPtr method(rawMethod);
    const GCharPtr target(rawTarget);
    if (parsed != SOUP_STATUS_OK) return respond(client, parsed);
    const char* host = soup_message_headers_get_one(headers.get(), "Host");
    if (host == nullptr || hostHeader_ != host) return respond(client, SOUP_STATUS_BAD_REQUEST);
    // The request target as the browser sent it: origin form, "/path[?query]".
    const std::string requestTarget = target ? target.get() : "";
    const std::size_t queryStart = requestTarget.find('?');
    const std::string requestPath = requestTarget.substr(0, queryStart);
    if (requestPath != path_ || finished_) return respond(client, SOUP_STATUS_NOT_FOUND);
    if (std::strcmp(method.get(), SOUP_METHOD_GET) != 0) return respond(client, SOUP_STATUS_METHOD_NOT_ALLOWED);
    if (requestTarget.find('#') != std::string::npos) return respond(client, SOUP_STATUS_BAD_REQUEST);
    const std::string query = queryStart == std::string::npos ? std::string() : requestTarget.substr(queryStart + 1);
    if (expectedState_) {
      const auto states = QueryValues(query.c_str(), "state");
      if (!states || states->size() != 1 || states->front() != *expectedState_) {
        return respond(client, SOUP_STATUS_BAD_REQUEST);
      }
    }
    const auto errors = QueryValues(query.c_str(), "error");
    const bool signedIn = errors && errors->empty();
    finished_ = true;
    callbackUrl_ = "http://" + hostHeader_ + requestTarget;
    client->counted = true;
    // The result follows once the page is out, so that the browser has it before the listener
    // closes; a client that does not take it in time gets no more wait.
    GSource* grace = g_timeout_source_new(kPageWriteGraceMs);
    g_source_set_callback(grace, [](gpointer self) -> gboolean {
      static_cast<LoopbackBrowserSession*>(self)->deliverCallbackUrl();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
    g_source_attach(grace, context_.get());
    g_source_unref(grace);
    respond(client, SOUP_STATUS_OK, nullptr, "text/html; charset=utf-8", signedIn ? kSignedInPage : kNotSignedInPage);
  }

  // Writes the whole answer, then lets the client go once it has closed its side.
  void respond(Client* client, guint status, const char* reason = nullptr,
               const char* contentType = "text/plain; charset=utf-8", const char* body = nullptr) {
    if (reason == nullptr) reason = soup_status_get_phrase(status);
    if (body == nullptr) body = reason;
    std::string& out = client->response;
    out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += std::string("Content-Type: ") + contentType + "\r\n";
    out += "Content-Length: " + std::to_string(std::strlen(body)) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += std::string("Content-Security-Policy: ") + kPageSecurityPolicy + "\r\n";
    out += "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n";
    if (status == SOUP_STATUS_METHOD_NOT_ALLOWED) out += "Allow: GET\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    client->head.clear();
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(client->connection.get())),
                                    out.data(), out.size(), G_PRIORITY_DEFAULT, client->cancellable.get(),
                                    &LoopbackBrowserSession::onWritten, new Operation{this, client});
  }

  static void onWritten(GObject* stream, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Operation> operation(static_cast<Operation*>(data));
    auto* self = operation->self;
    Client* client = operation->client;
    const bool written = g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, nullptr);
    if (client->counted) self->deliverCallbackUrl();
    if (!written || client->releasing) return self->forget(client);
    // Closing with unread input would reset the connection and could lose the answer: end our
    // side, then wait (briefly) for the client to end its own.
    g_socket_shutdown(g_socket_connection_get_socket(client->connection.get()), FALSE, TRUE, nullptr);
    client->draining = true;
    self->setDeadline(client, kDrainTimeoutMs);
    self->readMore(client);
  }

  void deliverCallbackUrl() {
    if (delivered_) return;
    delivered_ = true;
    complete(std::move(callbackUrl_), std::nullopt);
    if (window_ && display_) WindowRaiser::request(*window_, *display_);
    g_main_loop_quit(loop_.get());
  }

  void complete(std::optional<std::string> callbackUrl, std::optional<SessionError> error) {
    CompletionHandler handler = std::exchange(completion_, nullptr);
    if (handler) handler(std::move(callbackUrl), std::move(error));
  }

  // --- any thread ---------------------------------------------------------------------------
  // Ends the loop from the listener's own context, whether it runs yet or not; the completion
  // handler is dropped uncalled.
  void requestStop() {
    if (!context_) return;
    GSource* stop = g_idle_source_new();
    g_source_set_priority(stop, G_PRIORITY_HIGH);
    g_source_set_callback(stop, [](gpointer data) -> gboolean {
      auto* self = static_cast<LoopbackBrowserSession*>(data);
      self->finished_ = true;
      self->delivered_ = true;
      self->completion_ = nullptr;
      g_main_loop_quit(self->loop_.get());
      return G_SOURCE_REMOVE;
    }, this, nullptr);
    g_source_attach(stop, context_.get());
    g_source_unref(stop);
  }

  // Fixed before the thread starts or handed over by start(); read-only afterwards.
  const std::string path_;
  std::string redirectUri_;
  std::string hostHeader_;  // "127.0.0.1:<port>"
  std::uint16_t port_ = 0;
  std::string authorizationUrl_;
  std::optional<std::string> expectedState_;
  std::shared_ptr<PresentationAnchor> anchor_;  // main thread
  std::optional<NativeWindowId> window_;
  std::optional<std::string> display_;  // the X display the host window is on, if any
  std::unique_ptr<GMainContext, GMainContextUnref> context_;
  std::unique_ptr<GMainLoop, GMainLoopUnref> loop_;

  // Main thread.
  std::promise<Launch> launch_;
  bool launchSent_ = false;
  std::thread thread_;

  // Listener thread only (after start()).
  CompletionHandler completion_;
  GObjectPtr<GSocketService> service_;
  std::list<std::unique_ptr<Client>> clients_;
  GObjectPtr<GCancellable> launchCancellable_;
  bool launchPending_ = false;
  bool finished_ = false;   // a result is out or the session is stopping: nothing counts now
  bool delivered_ = false;  // the callback URL has gone to the completion handler
  std::string callbackUrl_;
};

}  // namespace

std::shared_ptr<BrowserSession> openBrowserSession(const std::string& path) {
  auto session = std::make_shared<LoopbackBrowserSession>(path);
  if (!session->open()) return nullptr;
  return session;
}

}  // namespace quorvel
