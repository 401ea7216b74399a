// The sign-in sheet on Linux: a GTK dialog holding a WebKitGTK view of the sign-in URL, over the
// host's window, titled with the origin of the page it shows and whether its connection is secure.
//
// Everything here runs on the main (JavaScript) thread: GTK is bound to one thread, so only the
// process's main thread, in one JavaScript environment at a time, gets a backend. GTK runs where
// the host's main loop is: when the host already runs GTK (its display is open) we just create
// windows, and drive its loop only if the host turns out not to; in plain Node we open the
// display ourselves (Wayland, or X11 for a host window on X11) and drive GLib's default main
// context from libuv (GlibLoopDriver), with unref'ed handles so the sheet never keeps Node alive
// on its own (the sign-in's thread-safe function does that while it is outstanding).
#include "glib_handles.h"
#include "session.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <node_api.h>
#include <uv.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

struct SecurityOriginUnref {
  void operator()(WebKitSecurityOrigin* origin) const { webkit_security_origin_unref(origin); }
};

constexpr const char* kSheetTitle = "Sign in";
constexpr int kSheetWidth = 520;
constexpr int kSheetHeight = 680;
constexpr const char* kSheetMarker = "quorvel-web-auth-sheet";
constexpr const char* kDisplayLostMessage = "The connection to the display was lost";
constexpr const char* kPageCrashedMessage = "The sign-in page stopped unexpectedly";
constexpr const char* kWorkerThreadMessage =
    "quorvel-web-auth: the sign-in sheet runs on the main thread only; "
    "load this module outside worker threads";
constexpr const char* kSecondEnvironmentMessage =
    "quorvel-web-auth: the sign-in sheet is already loaded in another JavaScript environment "
    "of this process";

// ---------------------------------------------------------------------------------------------
// GLib's default main context, driven from a libuv loop: prepare/query before libuv polls,
// a uv_poll per GLib fd and a timer for GLib's timeout, check/dispatch after the poll.
// Created and used on the loop's thread; close() frees it once libuv has closed its handles.
class GlibLoopDriver {
 public:
  explicit GlibLoopDriver(uv_loop_t* loop) : loop_(loop), context_(g_main_context_default()) {
    g_main_context_acquire(context_);
    uv_prepare_init(loop_, &prepare_);
    uv_check_init(loop_, &check_);
    uv_timer_init(loop_, &timer_);
    prepare_.data = check_.data = timer_.data = this;
    for (uv_handle_t* handle : ownHandles()) uv_unref(handle);
    uv_prepare_start(&prepare_, [](uv_prepare_t* handle) {
      static_cast<GlibLoopDriver*>(handle->data)->prepare();
    });
    uv_check_start(&check_, [](uv_check_t* handle) {
      static_cast<GlibLoopDriver*>(handle->data)->check();
    });
  }
  GlibLoopDriver(const GlibLoopDriver&) = delete;
  GlibLoopDriver& operator=(const GlibLoopDriver&) = delete;

  // The X connection after an I/O error: it stays readable forever, so stop polling it.
  void ignoreFd(int fd) { ignoredFds_.push_back(fd); }

  void close() {
    for (auto& [fd, watch] : watches_) closeWatch(watch);
    watches_.clear();
    for (uv_handle_t* handle : ownHandles()) {
      ++openHandles_;
      uv_close(handle, [](uv_handle_t* closed) {
        auto* self = static_cast<GlibLoopDriver*>(closed->data);
        if (--self->openHandles_ == 0) delete self;
      });
    }
    g_main_context_release(context_);
  }

 private:
  struct Watch {
    uv_poll_t handle{};
    int revents = 0;  // uv_poll_event bits seen since the last check
  };

  ~GlibLoopDriver() = default;

  std::vector<uv_handle_t*> ownHandles() {
    return {reinterpret_cast<uv_handle_t*>(&prepare_), reinterpret_cast<uv_handle_t*>(&check_),
            reinterpret_cast<uv_handle_t*>(&timer_)};
  }

  static int toUvEvents(gushort events) {
    int uvEvents = 0;
    if ((events & G_IO_IN) != 0) uvEvents |= UV_READABLE;
    if ((events & G_IO_OUT) != 0) uvEvents |= UV_WRITABLE;
    if ((events & G_IO_PRI) != 0) uvEvents |= UV_PRIORITIZED;
    return uvEvents;
  }

  static gushort toGlibEvents(int uvEvents) {
    unsigned events = 0;
    if ((uvEvents & UV_READABLE) != 0) events |= G_IO_IN;
    if ((uvEvents & UV_WRITABLE) != 0) events |= G_IO_OUT;
    if ((uvEvents & UV_PRIORITIZED) != 0) events |= G_IO_PRI;
    if ((uvEvents & UV_DISCONNECT) != 0) events |= G_IO_HUP;
    return static_cast<gushort>(events);
  }

  static void closeWatch(Watch* watch) {
    uv_close(reinterpret_cast<uv_handle_t*>(&watch->handle),
             [](uv_handle_t* closed) { delete static_cast<Watch*>(closed->data); });
  }

  void prepare() {
    g_main_context_prepare(context_, &maxPriority_);
    gint timeoutMs = -1;
    for (;;) {
      const gint capacity = static_cast<gint>(fds_.size());
      const gint needed = g_main_context_query(context_, maxPriority_, &timeoutMs, fds_.data(), capacity);
      fds_.resize(static_cast<size_t>(needed));
      if (needed <= capacity) break;
    }
    watchFds();
    if (timeoutMs >= 0) {
      uv_timer_start(&timer_, [](uv_timer_t*) {}, static_cast<uint64_t>(timeoutMs), 0);
    } else {
      uv_timer_stop(&timer_);
    }
    prepared_ = true;
  }

  // One uv_poll per distinct fd, restarted every iteration: GLib may close an fd and reuse its
  // number between two iterations, and a restart re-registers it with epoll.
  void watchFds() {
    std::map<int, int> wanted;
    for (const GPollFD& fd : fds_) {
      if (std::find(ignoredFds_.begin(), ignoredFds_.end(), fd.fd) != ignoredFds_.end()) continue;
      wanted[fd.fd] |= toUvEvents(fd.events);
    }
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (wanted.count(it->first) == 0) {
        closeWatch(it->second);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [fd, events] : wanted) {
      Watch*& watch = watches_[fd];
      if (watch == nullptr) {
        watch = new Watch();  // freed by closeWatch's close callback
        watch->handle.data = watch;
        if (uv_poll_init(loop_, &watch->handle, fd) != 0) {
          delete watch;
          watches_.erase(fd);
          continue;
        }
        uv_unref(reinterpret_cast<uv_handle_t*>(&watch->handle));
      } else {
        uv_poll_stop(&watch->handle);
      }
      watch->revents = 0;
      uv_poll_start(&watch->handle, events, [](uv_poll_t* handle, int status, int seen) {
        auto* self = static_cast<Watch*>(handle->data);
        self->revents |= status < 0 ? UV_DISCONNECT : seen;
      });
    }
  }

  void check() {
    if (!prepared_) return;  // started mid-iteration: wait for a prepare first
    prepared_ = false;
    for (GPollFD& fd : fds_) {
      const auto found = watches_.find(fd.fd);
      const int seen = found == watches_.end() ? 0 : found->second->revents;
      fd.revents = static_cast<gushort>(toGlibEvents(seen) & (fd.events | G_IO_HUP | G_IO_ERR));
    }
    if (g_main_context_check(context_, maxPriority_, fds_.data(), static_cast<gint>(fds_.size()))) {
      g_main_context_dispatch(context_);
    }
  }

  uv_loop_t* loop_;
  GMainContext* context_;  // the default context: not owned
  uv_prepare_t prepare_{};
  uv_check_t check_{};
  uv_timer_t timer_{};
  int openHandles_ = 0;
  gint maxPriority_ = 0;
  bool prepared_ = false;
  std::vector<GPollFD> fds_;
  std::map<int, Watch*> watches_;  // each freed by its close callback
  std::vector<int> ignoredFds_;
};

struct CloseLoopDriver {
  void operator()(GlibLoopDriver* driver) const { driver->close(); }
};

// ---------------------------------------------------------------------------------------------
class GtkSheetSession;

// Who opened the display the sheets go on, and so who runs its main loop: the host (its own GTK
// was up before the first sheet, and it drives GLib's default context) or this addon (drives it
// from libuv through GlibLoopDriver). Decided by the first start() that finds a display and kept
// for the process: GTK opens its default display once.
enum class DisplayOwner { NotYet, Addon, Host };

// Main thread only.
struct Backend {
  bool bound = false;  // a JavaScript environment owns the backend
  uv_loop_t* loop = nullptr;
  DisplayOwner owner = DisplayOwner::NotYet;
  bool displayLost = false;
  // Drives GLib's default context from this environment's libuv loop: always when the addon
  // opened the display; on the host's display only once the host was found not to run it.
  std::unique_ptr<GlibLoopDriver, CloseLoopDriver> driver;
  bool hostLoopSeen = false;                // the host's display: its loop has dispatched for us
  uv_timer_t* hostLoopCheck = nullptr;      // freed by its close callback
  GObjectPtr<WebKitWebContext> persistentContext;
  std::vector<GtkSheetSession*> liveSessions;  // sessions with a window up
};
Backend gBackend;

// How long a sheet on the host's display waits for the host's main loop to run before the addon
// drives it itself, in milliseconds. Generous: a host that does run its loop is never driven twice
// in practice, and one that does not would otherwise leave the sheet unshown and its sign-in open.
constexpr uint64_t kHostLoopGraceMs = 3000;

void CloseHostLoopCheck() {
  if (gBackend.hostLoopCheck == nullptr) return;
  uv_close(reinterpret_cast<uv_handle_t*>(std::exchange(gBackend.hostLoopCheck, nullptr)),
           [](uv_handle_t* closed) { delete reinterpret_cast<uv_timer_t*>(closed); });
}

// Main thread, for a sheet on a display the host opened: GTK there is the host's, and so, as a
// rule, is the loop that runs it. Should GLib's default context not dispatch within the grace
// period while Node's loop turns (a host that started GTK without running its loop), nobody else
// is driving it on this thread, and the addon does from then on. A context that another thread
// holds is left to that thread.
void WatchHostLoop() {
  if (gBackend.driver || gBackend.hostLoopSeen || gBackend.hostLoopCheck != nullptr) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer) -> gboolean {
    gBackend.hostLoopSeen = true;
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
  auto* timer = new uv_timer_t();
  uv_timer_init(gBackend.loop, timer);
  uv_unref(reinterpret_cast<uv_handle_t*>(timer));  // the sign-in keeps Node alive, not this
  gBackend.hostLoopCheck = timer;
  uv_timer_start(timer, [](uv_timer_t*) {
    CloseHostLoopCheck();
    if (gBackend.hostLoopSeen || gBackend.driver) return;
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) return;
    g_main_context_release(context);
    gBackend.driver.reset(new GlibLoopDriver(gBackend.loop));
  }, kHostLoopGraceMs, 0);
}

// WebKit's JavaScript engine takes a signal for its collector (SIGUSR1 by default, which Node's
// inspector uses). Give it a real-time signal nobody has claimed, unless the host chose one
// through JSC_SIGNAL_FOR_GC, with JavaScriptCore's exported JSConfigureSignalForGC: never
// through the environment, which other threads of the host read. An engine without that entry
// keeps its default.
void ChooseCollectorSignal() {
  if (std::getenv("JSC_SIGNAL_FOR_GC") != nullptr) return;
  // Node loads this module with RTLD_LOCAL, so its libraries are not in the global scope.
  void* engine = dlopen("libjavascriptcoregtk-4.1.so.0", RTLD_LAZY | RTLD_NOLOAD);
  if (engine == nullptr) return;
  using ConfigureSignal = bool (*)(int);
  auto configure = reinterpret_cast<ConfigureSignal>(dlsym(engine, "JSConfigureSignalForGC"));
  for (int signalNumber = SIGRTMAX - 2; configure != nullptr && signalNumber > SIGRTMIN; --signalNumber) {
    struct sigaction current {};
    if (sigaction(signalNumber, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != nullptr) continue;
    configure(signalNumber);
    break;
  }
  dlclose(engine);
}

void FailLiveSessions(const char* message);

// Xlib calls this on a lost connection; returning (instead of GDK's exit) leaves the display
// marked dead, and the exit handler below keeps Xlib from ending the process.
int OnDisplayIoError(Display* display) {
  if (!gBackend.displayLost) {
    gBackend.displayLost = true;
    if (gBackend.driver) gBackend.driver->ignoreFd(ConnectionNumber(display));
    // Not from inside Xlib: fail the sheets from the main loop.
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer) -> gboolean {
      FailLiveSessions(kDisplayLostMessage);
      return G_SOURCE_REMOVE;
    }, nullptr, nullptr);
  }
  return 0;
}

void KeepProcessOnIoError(Display* /*display*/, void* /*data*/) {}

struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
struct FreeMemory {
  void operator()(void* memory) const { std::free(memory); }
};

// Whether `id` names a window on the X server of $DISPLAY, asked over a connection of its own
// (xcb reports a bad id as a value, with no process-wide error handler). Main thread, before GTK
// starts.
bool NamesLiveX11Window(NativeWindowId id) {
  if (id == 0 || id > UINT32_MAX || std::getenv("DISPLAY") == nullptr) return false;
  std::unique_ptr<xcb_connection_t, XcbDisconnect> connection(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(connection.get()) != 0) return false;
  xcb_generic_error_t* error = nullptr;
  const std::unique_ptr<xcb_get_window_attributes_reply_t, FreeMemory> attributes(
      xcb_get_window_attributes_reply(
          connection.get(), xcb_get_window_attributes(connection.get(), static_cast<xcb_window_t>(id)),
          &error));
  std::free(error);
  return attributes != nullptr;
}

// The GDK backends to try, in order. A host window that is an X11 window (a host on X11, or on
// Xwayland in a Wayland session) puts the sheet on X11, where it can be transient for that
// window; otherwise Wayland comes first, as in GTK itself. GDK_BACKEND, when the user set it,
// still narrows this list.
const char* BackendsFor(const std::optional<NativeWindowId>& hostWindow) {
  return hostWindow && NamesLiveX11Window(*hostWindow) ? "x11,wayland" : "wayland,x11";
}

// Opens the display on first use. False when there is no usable display. Main thread.
bool EnsureGtk(const std::optional<NativeWindowId>& hostWindow) {
  if (gBackend.displayLost) return false;
  switch (gBackend.owner) {
    case DisplayOwner::Addon:
      if (!gBackend.driver) gBackend.driver.reset(new GlibLoopDriver(gBackend.loop));  // a later environment's loop
      return true;
    case DisplayOwner::Host:
      if (gdk_display_get_default() == nullptr) return false;  // the host has closed it since
      WatchHostLoop();
      return true;
    case DisplayOwner::NotYet:
      break;
  }
  ChooseCollectorSignal();
  if (gdk_display_get_default() != nullptr) {
    gBackend.owner = DisplayOwner::Host;
    WatchHostLoop();
    return true;
  }
  // Chosen here, not through GDK_BACKEND: the environment belongs to the host and its threads.
  gdk_set_allowed_backends(BackendsFor(hostWindow));
  // False only when no display opened; a later start() tries again.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  gBackend.owner = DisplayOwner::Addon;
  gBackend.driver.reset(new GlibLoopDriver(gBackend.loop));
  if (GDK_IS_X11_DISPLAY(display)) {
    // Protocol errors (a host window destroyed under us) are trapped for good rather than
    // ending the process through GDK's default handler; GDK's own traps nest inside this one.
    gdk_x11_display_error_trap_push(display);
    XSetIOErrorHandler(OnDisplayIoError);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), KeepProcessOnIoError, nullptr);
  }
  return true;
}

// Owner-only access to a store: a folder 0700 with everything in it 0700 (folders) or 0600
// (files), made now where missing and tightened where it exists. Symbolic links are neither
// followed nor changed. Main thread; a few dozen entries at most.
void TightenTree(int parent, const char* name, int depth) {
  const int fd = openat(parent, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_uid != geteuid()) {
    close(fd);
    return;
  }
  if (S_ISREG(info.st_mode)) {
    if ((info.st_mode & 07777) != 0600) fchmod(fd, 0600);
    close(fd);
    return;
  }
  if (!S_ISDIR(info.st_mode)) {
    close(fd);
    return;
  }
  if ((info.st_mode & 07777) != 0700) fchmod(fd, 0700);
  DIR* dir = depth < 8 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    close(fd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    TightenTree(dirfd(dir), entry->d_name, depth + 1);
  }
  closedir(dir);  // closes fd
}

void MakePrivateStore(const std::string& path) {
  g_mkdir_with_parents(path.c_str(), 0700);
  TightenTree(AT_FDCWD, path.c_str(), 0);
}

// An owner-only empty file where `path` has none: SQLite takes an empty file as an empty
// database and keeps the mode of the file it finds (its journals follow it).
void PrecreatePrivateFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

void RefuseDownload(WebKitWebContext* /*context*/, WebKitDownload* download, gpointer /*data*/) {
  webkit_download_cancel(download);
}

// What every sheet's context refuses: certificates WebKit does not trust, downloads, and a disk
// cache (its records would keep the sign-in URLs).
void HardenContext(WebKitWebContext* context) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(context, "download-started", toGCallback(&RefuseDownload), nullptr);
}

std::string PersistentDataDir() { return std::string(g_get_user_data_dir()) + "/quorvel-web-auth"; }
std::string PersistentCacheDir() {
  return std::string(g_get_user_cache_dir()) + "/quorvel-web-auth";
}

// The user's data dir ($XDG_DATA_HOME, else ~/.local/share)/quorvel-web-auth keeps cookies
// across sign-ins and runs; WebKit's own records (HSTS) go to the cache dir's. Both owner-only.
WebKitWebContext* PersistentContext() {
  if (!gBackend.persistentContext) {
    const std::string base = PersistentDataDir();
    const std::string cache = PersistentCacheDir();
    MakePrivateStore(base);
    MakePrivateStore(cache);
    PrecreatePrivateFile(base + "/cookies.sqlite");
    PrecreatePrivateFile(cache + "/hsts-storage.sqlite");
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    webkit_website_data_manager_set_tls_errors_policy(manager.get(), WEBKIT_TLS_ERRORS_POLICY_FAIL);
    gBackend.persistentContext.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    HardenContext(gBackend.persistentContext.get());
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()),
        (base + "/cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  return gBackend.persistentContext.get();
}

// Files WebKit made in the persistent stores since they were opened, made owner-only (their
// folders already keep other users out).
void TightenPersistentStores() {
  if (!gBackend.persistentContext) return;
  TightenTree(AT_FDCWD, PersistentDataDir().c_str(), 0);
  TightenTree(AT_FDCWD, PersistentCacheDir().c_str(), 0);
}

// A context of its own per ephemeral sign-in: nothing is shared with any other.
GObjectPtr<WebKitWebContext> EphemeralContext() {
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new_ephemeral());
  webkit_website_data_manager_set_tls_errors_policy(manager.get(), WEBKIT_TLS_ERRORS_POLICY_FAIL);
  GObjectPtr<WebKitWebContext> context(
      webkit_web_context_new_with_website_data_manager(manager.get()));
  HardenContext(context.get());
  return context;
}

bool SchemeMatches(const char* uri, const std::string& scheme) {
  if (uri == nullptr) return false;
  GCharPtr found(g_uri_parse_scheme(uri));
  return found && g_ascii_strcasecmp(found.get(), scheme.c_str()) == 0;
}

// What the title shows of a page: its origin ("https://accounts.example.com", default ports
// left out; WebKit's URLs carry IDN hosts in their ASCII form), or its scheme ("data:") when it
// has none; never the path, query or user info.
std::string OriginOf(const char* uri) {
  if (uri == nullptr || *uri == '\0') return {};
  std::unique_ptr<WebKitSecurityOrigin, SecurityOriginUnref> origin(
      webkit_security_origin_new_for_uri(uri));
  if (origin && webkit_security_origin_get_host(origin.get()) != nullptr) {
    GCharPtr text(webkit_security_origin_to_string(origin.get()));
    if (text) return text.get();
  }
  GCharPtr scheme(g_uri_parse_scheme(uri));
  return scheme ? std::string(scheme.get()) + ":" : std::string();
}

// The host named in messages about a page ("127.0.0.1", "accounts.example.com").
std::string HostOf(const char* uri) {
  if (uri == nullptr) return {};
  const GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  const char* found = parsed ? g_uri_get_host(parsed.get()) : nullptr;
  return found != nullptr ? found : uri;
}

// "The sign-in page at https://accounts.example.com did not load".
std::string DidNotLoad(const std::string& uri) {
  const std::string origin = OriginOf(uri.c_str());
  return origin.empty() ? std::string("The sign-in page did not load")
                        : "The sign-in page at " + origin + " did not load";
}

bool IsBlank(const char* uri) {
  return uri == nullptr || *uri == '\0' || g_str_has_prefix(uri, "about:");
}

// "The connection to 127.0.0.1 is not secure: its certificate is not signed by a trusted
// authority"; every problem GIO found is named.
std::string DescribeCertificateProblem(const std::string& host, GTlsCertificateFlags errors) {
  struct Problem {
    GTlsCertificateFlags flag;
    const char* text;
  };
  static constexpr Problem kProblems[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, "its certificate is not signed by a trusted authority"},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "its certificate is for another host"},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "its certificate is not valid yet"},
      {G_TLS_CERTIFICATE_EXPIRED, "its certificate has expired"},
      {G_TLS_CERTIFICATE_REVOKED, "its certificate has been revoked"},
      {G_TLS_CERTIFICATE_INSECURE, "its certificate uses an insecure algorithm"},
  };
  const auto bits = static_cast<unsigned>(errors);
  std::string found;
  unsigned described = 0;
  for (const Problem& problem : kProblems) {
    const auto flag = static_cast<unsigned>(problem.flag);
    if ((bits & flag) == 0) continue;
    found += found.empty() ? "" : "; ";
    found += problem.text;
    described |= flag;
  }
  if ((bits & ~described) != 0 || found.empty()) {
    found += found.empty() ? "" : "; ";
    found += "its certificate could not be verified";
  }
  return "The connection to " + host + " is not secure: " + found;
}

// The host window as GDK sees it, looked up on the default display first, then on any other X11
// display the process has open; none for an id no display knows.
GObjectPtr<GdkWindow> FindHostWindow(NativeWindowId id) {
  std::vector<GdkDisplay*> displays;
  if (GdkDisplay* preferred = gdk_display_get_default()) displays.push_back(preferred);
  GSList* open = gdk_display_manager_list_displays(gdk_display_manager_get());
  for (GSList* item = open; item != nullptr; item = item->next) {
    auto* display = static_cast<GdkDisplay*>(item->data);
    if (std::find(displays.begin(), displays.end(), display) == displays.end()) {
      displays.push_back(display);
    }
  }
  g_slist_free(open);
  for (GdkDisplay* display : displays) {
    if (!GDK_IS_X11_DISPLAY(display)) continue;
    // A bogus or vanished id gives no window, or a trapped X error.
    gdk_x11_display_error_trap_push(display);
    GObjectPtr<GdkWindow> host(
        gdk_x11_window_foreign_new_for_display(display, static_cast<Window>(id)));
    const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
    if (host && !failed) return host;
  }
  return {};
}

// The host window's area on its screen, asked of the X server now (the host may have moved).
std::optional<GdkRectangle> HostArea(GdkWindow* host) {
  GdkDisplay* display = gdk_window_get_display(host);
  GdkRectangle area{};
  gdk_x11_display_error_trap_push(display);
  gdk_window_get_origin(host, &area.x, &area.y);
  gdk_window_get_geometry(host, nullptr, nullptr, &area.width, &area.height);
  if (gdk_x11_display_error_trap_pop(display) != 0 || area.width <= 0 || area.height <= 0) {
    return std::nullopt;
  }
  return area;
}

// Sizes the (not yet realized) sheet to fit the work area of the host's monitor and places it
// centred on the host, kept on that monitor.
void CentreOn(GtkWindow* sheet, const GdkRectangle& host) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(sheet));
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_point(display, host.x + host.width / 2, host.y + host.height / 2);
  GdkRectangle work{host.x, host.y, kSheetWidth, kSheetHeight};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &work);
  const int width = std::min(kSheetWidth, work.width);
  const int height = std::min(kSheetHeight, work.height);
  gtk_window_set_default_size(sheet, width, height);
  const int x = std::clamp(host.x + (host.width - width) / 2, work.x, work.x + work.width - width);
  const int y =
      std::clamp(host.y + (host.height - height) / 2, work.y, work.y + work.height - height);
  gtk_window_move(sheet, x, y);
}

// Without a usable host window: the process's active toplevel, then any of its visible
// toplevels (never another sheet).
GtkWindow* FallbackParent() {
  GtkWindow* fallback = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (int pass = 0; pass < 2 && fallback == nullptr; ++pass) {
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      GtkWindow* candidate = GTK_WINDOW(item->data);
      if (g_object_get_data(G_OBJECT(candidate), kSheetMarker) != nullptr) continue;
      if (!gtk_widget_get_visible(GTK_WIDGET(candidate))) continue;
      if (pass == 0 && !gtk_window_is_active(candidate)) continue;
      fallback = candidate;
      break;
    }
  }
  g_list_free(toplevels);
  return fallback;
}

// The schemes a sheet shows pages of. WebKit cannot show any other (mailto:, view-source:, an
// application's own scheme), and the sheet never hands one to the desktop either.
bool CanShow(const char* uri) {
  GCharPtr scheme(uri != nullptr ? g_uri_parse_scheme(uri) : nullptr);
  if (!scheme) return false;
  for (const char* shown : {"http", "https", "about", "data", "blob"}) {
    if (g_ascii_strcasecmp(scheme.get(), shown) == 0) return true;
  }
  return false;
}

// Why the sheet refused to show `uri`: "the sheet does not open mailto: URLs".
std::string NotShownReason(const char* uri) {
  GCharPtr scheme(uri != nullptr ? g_uri_parse_scheme(uri) : nullptr);
  return scheme ? "the sheet does not open " + std::string(scheme.get()) + ": URLs"
                : std::string("the sheet does not open this URL");
}

SessionError Failure(std::string message, std::string reason = {}) {
  return SessionError{SessionErrorKind::Other, std::move(message), std::move(reason)};
}

SessionError Cancelled() { return SessionError{SessionErrorKind::CancelledLogin, {}, {}}; }

// How long a main-frame load may go without an answer before the sign-in fails.
constexpr guint kNoAnswerSeconds = 30;

// ---------------------------------------------------------------------------------------------
// The page is hostile: it gets no dialog (each would wait for the user, and GTK's print dialog
// runs a nested main loop on the JavaScript thread), no download, no popup, no fullscreen and no
// permission; it cannot end the sign-in by navigating somewhere WebKit cannot show, and a frame
// of it cannot choose the callback.
class GtkSheetSession final : public Session {
 public:
  GtkSheetSession(std::string url, std::string callbackScheme, CompletionHandler completion)
      : url_(std::move(url)), callbackScheme_(std::move(callbackScheme)),
        completion_(std::move(completion)) {}

  ~GtkSheetSession() override {
    stopPendingOpen();
    closeWindow();
  }

  void setPresentationContextProvider(std::shared_ptr<PresentationAnchor> anchor) override {
    anchor_ = std::move(anchor);
  }
  void setBrowserDataMode(BrowserDataMode mode) override { dataMode_ = mode; }

  // Only what decides whether the sheet can be shown runs inside start(); the view, the window
  // and the first load follow from the main loop right after (see open()).
  bool start() override {
    if (started_ || resultOut_) return false;
    started_ = true;
    if (!EnsureGtk(anchor_ ? anchor_->window : std::nullopt)) {
      startFailureReason_ = gBackend.displayLost ? "the connection to the display was lost"
                                                 : "there is no display to show the sign-in sheet on";
      return false;
    }
    openSource_ = g_idle_add_full(G_PRIORITY_HIGH, [](gpointer data) -> gboolean {
      auto* self = static_cast<GtkSheetSession*>(data);
      self->openSource_ = 0;
      self->open();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
    return true;
  }

  std::string startFailureReason() const override { return startFailureReason_; }

  // Closes the sheet now; the cancelled-login completion follows from the main loop, never
  // from inside cancel().
  void cancel() override {
    if (resultOut_) return;
    resultOut_ = true;
    stopPendingOpen();
    closeWindow();
    auto* handler = new CompletionHandler(std::exchange(completion_, nullptr));
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
      auto* deferred = static_cast<CompletionHandler*>(data);
      if (*deferred) (*deferred)(std::nullopt, Cancelled());
      return G_SOURCE_REMOVE;
    }, handler, [](gpointer data) { delete static_cast<CompletionHandler*>(data); });
  }

  // Main thread: the first result wins, closes the sheet and releases the handler.
  void complete(std::optional<std::string> callbackUrl, std::optional<SessionError> error) {
    if (resultOut_) return;
    resultOut_ = true;
    stopPendingOpen();
    closeWindow();
    CompletionHandler handler = std::exchange(completion_, nullptr);
    if (handler) handler(std::move(callbackUrl), std::move(error));
  }

 private:
  void stopPendingOpen() {
    if (openSource_ != 0) g_source_remove(std::exchange(openSource_, 0));
  }

  // Main loop, right after start(): the view, the window over the host, the first load.
  void open() {
    if (resultOut_) return;
    if (gBackend.displayLost) {
      complete(std::nullopt, Failure(kDisplayLostMessage));
      return;
    }
    GObjectPtr<WebKitWebContext> ephemeral;
    WebKitWebContext* context = nullptr;
    if (dataMode_ == BrowserDataMode::Ephemeral) {
      ephemeral = EphemeralContext();
      context = ephemeral.get();
    } else {
      context = PersistentContext();
    }
    GObjectPtr<WebKitSettings> settings(webkit_settings_new_with_settings(
        "enable-fullscreen", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "allow-modal-dialogs", FALSE, "enable-developer-extras", FALSE, nullptr));
    // The view takes its own references on the context and settings; the window owns the
    // (floating) overlay, which owns the view and the loading bar.
    view_ = static_cast<GtkWidget*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                 "settings", settings.get(), nullptr));
    loadingBar_ = gtk_progress_bar_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(loadingBar_), "osd");
    gtk_widget_set_valign(loadingBar_, GTK_ALIGN_START);
    gtk_widget_set_no_show_all(loadingBar_, TRUE);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), view_);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), loadingBar_);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* sheet = GTK_WINDOW(window_);
    g_object_set_data(G_OBJECT(window_), kSheetMarker, this);
    gtk_window_set_title(sheet, kSheetTitle);
    gtk_window_set_type_hint(sheet, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_modal(sheet, TRUE);
    gtk_window_set_default_size(sheet, kSheetWidth, kSheetHeight);
    gtk_container_add(GTK_CONTAINER(window_), overlay);

    const std::pair<const char*, GCallback> viewSignals[] = {
        {"decide-policy", toGCallback(&GtkSheetSession::onDecidePolicy)},
        {"create", toGCallback(&GtkSheetSession::onCreate)},
        {"load-changed", toGCallback(&GtkSheetSession::onLoadChanged)},
        {"load-failed", toGCallback(&GtkSheetSession::onLoadFailed)},
        {"load-failed-with-tls-errors", toGCallback(&GtkSheetSession::onLoadFailedWithTlsErrors)},
        {"web-process-terminated", toGCallback(&GtkSheetSession::onWebProcessTerminated)},
        {"notify::estimated-load-progress", toGCallback(&GtkSheetSession::onLoadProgress)},
        {"notify::is-loading", toGCallback(&GtkSheetSession::onLoadProgress)},
        {"script-dialog", toGCallback(&GtkSheetSession::onScriptDialog)},
        {"print", toGCallback(&GtkSheetSession::refusePrint)},
        {"run-file-chooser", toGCallback(&GtkSheetSession::onFileChooser)},
        {"run-color-chooser", toGCallback(&GtkSheetSession::onColorChooser)},
        {"authenticate", toGCallback(&GtkSheetSession::onAuthenticate)},
        {"context-menu", toGCallback(&GtkSheetSession::refuseContextMenu)},
        {"enter-fullscreen", toGCallback(&GtkSheetSession::refuseFullscreen)},
        {"permission-request", toGCallback(&GtkSheetSession::onPermissionRequest)},
        {"resource-load-started", toGCallback(&GtkSheetSession::onResourceLoadStarted)},
    };
    for (const auto& [name, handler] : viewSignals) g_signal_connect(view_, name, handler, this);
    g_signal_connect(window_, "delete-event", toGCallback(&GtkSheetSession::onDeleteEvent), this);
    g_signal_connect(window_, "destroy", toGCallback(&GtkSheetSession::onDestroy), this);

    presentOverAnchor();
    gtk_widget_show_all(window_);
    // Asks for the focus: on X11 through the window manager; on Wayland through xdg-activation,
    // with a token GTK requests for the sheet (or the startup token the host was launched with).
    gtk_window_present(sheet);
    gBackend.liveSessions.push_back(this);
    requestedUri_ = url_;
    if (!CanShow(url_.c_str())) {
      complete(std::nullopt, Failure(DidNotLoad(url_), NotShownReason(url_.c_str())));
      return;
    }
    awaitAnswer();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url_.c_str());
  }

  // A dialog over the host window: on its screen, transient for it and centred on it. Without
  // a usable host window, over the process's own fallback toplevel; else centred on the screen.
  // On Wayland a window of another client cannot be a parent and clients do not place their
  // windows: the sheet is transient for one of the process's own windows if there is one, and
  // the compositor places it (GNOME centres a lone window on its monitor). Realizes the sheet.
  void presentOverAnchor() {
    GtkWindow* sheet = GTK_WINDOW(window_);
    GObjectPtr<GdkWindow> host;
    if (anchor_ && anchor_->window) host = FindHostWindow(*anchor_->window);
    std::optional<GdkRectangle> hostArea;
    if (host) {
      gtk_window_set_screen(sheet, gdk_window_get_screen(host.get()));
      hostArea = HostArea(host.get());
      if (hostArea) CentreOn(sheet, *hostArea);
    }
    if (!hostArea) {
      host.reset();
      if (GtkWindow* fallback = FallbackParent()) {
        gtk_window_set_transient_for(sheet, fallback);
        gtk_window_set_position(sheet, GTK_WIN_POS_CENTER_ON_PARENT);
      } else {
        gtk_window_set_position(sheet, GTK_WIN_POS_CENTER);
      }
    }
    gtk_widget_realize(window_);
    if (host) {
      GdkDisplay* display = gdk_window_get_display(host.get());
      gdk_x11_display_error_trap_push(display);
      gdk_window_set_transient_for(gtk_widget_get_window(window_), host.get());
      gdk_x11_display_error_trap_pop_ignored(display);  // gone meanwhile: the sheet stands alone
    }
  }

  // The title names the origin of the page now shown and whether its connection is secure:
  // HTTPS with a certificate WebKit accepted. The error policy refuses any other certificate
  // before a page commits; a committed page with certificate errors is refused all the same.
  void showCommittedPage() {
    auto* view = WEBKIT_WEB_VIEW(view_);
    const char* uri = webkit_web_view_get_uri(view);
    GCharPtr scheme(uri != nullptr ? g_uri_parse_scheme(uri) : nullptr);
    const bool https = scheme && g_ascii_strcasecmp(scheme.get(), "https") == 0;
    GTlsCertificate* certificate = nullptr;
    GTlsCertificateFlags errors = static_cast<GTlsCertificateFlags>(0);
    const bool hasTls = webkit_web_view_get_tls_info(view, &certificate, &errors) != FALSE;
    if (https && hasTls && errors != 0) {
      complete(std::nullopt, Failure(DescribeCertificateProblem(HostOf(uri), errors)));
      return;
    }
    if (!IsBlank(uri)) committedPage_ = true;
    const bool secure = https && hasTls && certificate != nullptr;
    const std::string origin = OriginOf(uri);
    const std::string title =
        origin.empty() ? std::string(kSheetTitle)
                       : std::string(kSheetTitle) + " to " + origin +
                             (secure ? " (secure connection)" : " (not secure)");
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }

  // Hides the sheet now and destroys it from the main loop: this often runs inside one of the
  // view's signals, and WebKit still uses the view after some of them return (destroying it
  // inside web-process-terminated crashed the host).
  void closeWindow() {
    std::erase(gBackend.liveSessions, this);
    stopAwaitingAnswer();
    if (window_ == nullptr) return;
    GtkWidget* window = std::exchange(window_, nullptr);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window, this);
    view_ = nullptr;
    loadingBar_ = nullptr;
    gtk_widget_hide(window);
    // The reference keeps the widget valid even if something else destroys it first.
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
      gtk_widget_destroy(static_cast<GtkWidget*>(data));
      TightenPersistentStores();
      return G_SOURCE_REMOVE;
    }, g_object_ref(window), g_object_unref);
  }

  // The no-answer deadline of the main frame's load of requestedUri_: from the start of the load
  // (or its latest redirect, an answer too) until its page commits.
  void awaitAnswer() {
    stopAwaitingAnswer();
    noAnswerSource_ = g_timeout_add_seconds(kNoAnswerSeconds, [](gpointer data) -> gboolean {
      auto* self = static_cast<GtkSheetSession*>(data);
      self->noAnswerSource_ = 0;
      const std::string host = HostOf(self->requestedUri_.c_str());
      self->complete(std::nullopt,
                     Failure(DidNotLoad(self->requestedUri_) + ": " + host + " did not answer within " +
                                 std::to_string(kNoAnswerSeconds) + " seconds",
                             host + " did not answer"));
      return G_SOURCE_REMOVE;
    }, this);
  }

  void stopAwaitingAnswer() {
    if (noAnswerSource_ != 0) g_source_remove(std::exchange(noAnswerSource_, 0));
  }

  // Main-frame navigations and the page's own popups to the callback scheme end the sign-in.
  // WebKit asks the same question for every frame and cannot say which frame asks: a callback
  // URL is let through here, and counts once the main frame's load of it fails (onLoadFailed);
  // a frame's fails on its own, unseen.
  static gboolean onDecidePolicy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkSheetSession*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return self->decideResponse(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);  // a popup opens nowhere
      if (SchemeMatches(uri, self->callbackScheme_)) self->complete(std::string(uri), std::nullopt);
      return TRUE;
    }
    if (SchemeMatches(uri, self->callbackScheme_)) return FALSE;  // see onLoadFailed
    if (!CanShow(uri)) {
      // Not for the sheet, and not for the desktop either: the page stays as it is.
      self->refusedCause_ = NotShownReason(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // A response WebKit would save rather than show (an attachment, a type it cannot show) is
  // refused: nothing is downloaded.
  gboolean decideResponse(WebKitPolicyDecision* decision) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const bool attachment = IsAttachment(webkit_response_policy_decision_get_response(response));
    if (!attachment && webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      refusedCause_ = "it answered with a file to download, which the sheet does not save";
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static bool IsAttachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (headers == nullptr) return false;
    const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
    if (disposition == nullptr) return false;
    GCharPtr lowered(g_ascii_strdown(disposition, -1));
    return g_str_has_prefix(g_strstrip(lowered.get()), "attachment");
  }

  // window.open() and the like: the page's own popup, opened nowhere. One to the callback
  // scheme ends the sign-in.
  static GtkWidget* onCreate(WebKitWebView* /*view*/, WebKitNavigationAction* action,
                             gpointer data) {
    auto* self = static_cast<GtkSheetSession*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (SchemeMatches(uri, self->callbackScheme_)) self->complete(std::string(uri), std::nullopt);
    return nullptr;
  }

  // Every dialog is answered at once, as if dismissed: a confirm() is false, a prompt() null;
  // leaving a page that asks first is allowed (it cannot hold the user on it).
  static gboolean onScriptDialog(WebKitWebView* /*view*/, WebKitScriptDialog* dialog,
                                 gpointer /*data*/) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        break;
      case WEBKIT_SCRIPT_DIALOG_ALERT:
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        break;
    }
    return TRUE;
  }

  static gboolean refusePrint(WebKitWebView* /*view*/, WebKitPrintOperation* /*operation*/,
                              gpointer /*data*/) {
    return TRUE;
  }

  static gboolean refuseContextMenu(WebKitWebView* /*view*/, WebKitContextMenu* /*menu*/,
                                    GdkEvent* /*event*/, WebKitHitTestResult* /*hit*/,
                                    gpointer /*data*/) {
    return TRUE;
  }

  static gboolean refuseFullscreen(WebKitWebView* /*view*/, gpointer /*data*/) { return TRUE; }

  static gboolean onFileChooser(WebKitWebView* /*view*/, WebKitFileChooserRequest* request,
                                gpointer /*data*/) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
  }

  static gboolean onColorChooser(WebKitWebView* /*view*/, WebKitColorChooserRequest* request,
                                 gpointer /*data*/) {
    webkit_color_chooser_request_cancel(request);
    return TRUE;
  }

  // No password dialog: the load goes on without credentials, and the page shows what the
  // server answers to that.
  static gboolean onAuthenticate(WebKitWebView* /*view*/, WebKitAuthenticationRequest* request,
                                 gpointer /*data*/) {
    webkit_authentication_request_authenticate(request, nullptr);
    return TRUE;
  }

  static gboolean onPermissionRequest(WebKitWebView* /*view*/, WebKitPermissionRequest* request,
                                      gpointer /*data*/) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // The loading bar shows while the main frame loads.
  static void onLoadProgress(WebKitWebView* view, GParamSpec* /*property*/, gpointer data) {
    auto* self = static_cast<GtkSheetSession*>(data);
    if (self->loadingBar_ == nullptr) return;
    if (webkit_web_view_is_loading(view)) {
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(self->loadingBar_),
                                    std::max(0.1, webkit_web_view_get_estimated_load_progress(view)));
      gtk_widget_show(self->loadingBar_);
    } else {
      gtk_widget_hide(self->loadingBar_);
    }
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkSheetSession*>(data);
    if (self->resultOut_) return;
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        self->loadCommitted_ = false;
        self->loadAsked_ = false;
        [[fallthrough]];
      case WEBKIT_LOAD_REDIRECTED:
        if (const char* uri = webkit_web_view_get_uri(view); !IsBlank(uri)) {
          self->requestedUri_ = uri;
          self->refusedCause_.clear();
        }
        self->awaitAnswer();
        break;
      case WEBKIT_LOAD_COMMITTED:
        self->loadCommitted_ = true;
        self->stopAwaitingAnswer();
        self->showCommittedPage();
        break;
      case WEBKIT_LOAD_FINISHED:
        self->stopAwaitingAnswer();
        // A refused navigation (a port WebKit blocks, say) ends on about:blank, and a load
        // cancelled before any page came ends on nothing, without load-failed: the sheet would
        // stay blank for good.
        if (!webkit_web_view_is_loading(view) && IsBlank(webkit_web_view_get_uri(view))) {
          self->failBlank();
        }
        break;
    }
  }

  void failBlank() {
    if (committedPage_ && refusedCause_.empty()) {
      // A page was shown and then went to about:blank by itself.
      complete(std::nullopt, Failure("The sign-in page at " + OriginOf(requestedUri_.c_str()) +
                                         " left for a blank page",
                                     "the page navigated to about:blank"));
      return;
    }
    complete(std::nullopt, Failure(DidNotLoad(requestedUri_), refusedCause_));
  }

  static gboolean onLoadFailedWithTlsErrors(WebKitWebView* /*view*/, const gchar* failingUri,
                                            GTlsCertificate* /*certificate*/,
                                            GTlsCertificateFlags errors, gpointer data) {
    auto* self = static_cast<GtkSheetSession*>(data);
    if (self->resultOut_) return TRUE;
    self->complete(std::nullopt, Failure(DescribeCertificateProblem(HostOf(failingUri), errors)));
    return TRUE;  // no exception for the certificate, and no error page either
  }

  // Main frame only (WebKit reports no other frame's loads here).
  static gboolean onLoadFailed(WebKitWebView* /*view*/, WebKitLoadEvent /*event*/,
                               const gchar* failingUri, GError* error, gpointer data) {
    auto* self = static_cast<GtkSheetSession*>(data);
    if (self->resultOut_ || error == nullptr) return FALSE;
    if (SchemeMatches(failingUri, self->callbackScheme_)) {
      // The main frame's own navigation to the callback, which WebKit cannot show.
      self->complete(std::string(failingUri), std::nullopt);
      return TRUE;
    }
    // Follow-ups of a navigation refused in onDecidePolicy or of a newer one, not failures of
    // the page.
    if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
      return FALSE;
    }
    const std::string detail = error->message != nullptr ? error->message : "";
    std::string message;
    if (error->domain == G_TLS_ERROR) {
      message = "The secure connection to " + HostOf(failingUri) + " failed";
    } else {
      message = DidNotLoad(failingUri != nullptr ? failingUri : "");
    }
    if (!detail.empty()) message += ": " + detail;
    self->complete(std::nullopt, Failure(std::move(message), detail));
    return TRUE;
  }

  // Before a load commits, the only resource loading is the main frame's page.
  static void onResourceLoadStarted(WebKitWebView* /*view*/, WebKitWebResource* /*resource*/,
                                    WebKitURIRequest* /*request*/, gpointer data) {
    auto* self = static_cast<GtkSheetSession*>(data);
    if (!self->loadCommitted_) self->loadAsked_ = true;
  }

  static void onWebProcessTerminated(WebKitWebView* /*view*/,
                                     WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkSheetSession*>(data);
    if (reason == WEBKIT_WEB_PROCESS_CRASHED && self->loadAsked_ && !self->loadCommitted_) {
      // Ended on the server's answer to a page it had asked for, before showing anything:
      // WebKit ends the web process of a page redirected to a file: URL, for one.
      self->complete(std::nullopt,
                     Failure(DidNotLoad(self->requestedUri_),
                             "WebKit stopped the page on its server's answer (as it does for a "
                             "redirect to a file: URL)"));
      return;
    }
    self->complete(std::nullopt,
                   Failure(kPageCrashedMessage, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                    ? "the page used more memory than allowed"
                                                    : ""));
  }

  static gboolean onDeleteEvent(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer data) {
    static_cast<GtkSheetSession*>(data)->complete(std::nullopt, Cancelled());
    return TRUE;  // complete() has closed the window already
  }

  // Destroyed by someone else (GTK, the display going away): the user did not sign in.
  static void onDestroy(GtkWidget* /*window*/, gpointer data) {
    auto* self = static_cast<GtkSheetSession*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->loadingBar_ = nullptr;
    self->complete(std::nullopt, Cancelled());
  }

  std::string url_;
  std::string callbackScheme_;
  CompletionHandler completion_;
  std::shared_ptr<PresentationAnchor> anchor_;
  std::string requestedUri_;       // the main frame's latest navigation target, for messages
  std::string refusedCause_;       // why the latest load of the main frame was refused, if it was
  std::string startFailureReason_;
  BrowserDataMode dataMode_ = BrowserDataMode::Persistent;
  GtkWidget* window_ = nullptr;      // toplevel: GTK holds it until we destroy it
  GtkWidget* view_ = nullptr;        // owned by window_
  GtkWidget* loadingBar_ = nullptr;  // owned by window_
  guint openSource_ = 0;             // the pending open(), if any
  guint noAnswerSource_ = 0;         // the running no-answer deadline, if any
  bool started_ = false;
  bool committedPage_ = false;  // a page other than about:blank has been shown
  bool loadCommitted_ = false;  // the main frame's latest load has committed
  bool loadAsked_ = false;      // the main frame's latest load has asked its server
  bool resultOut_ = false;
};

void FailLiveSessions(const char* message) {
  std::vector<GtkSheetSession*> live = gBackend.liveSessions;
  for (GtkSheetSession* session : live) {
    session->complete(std::nullopt, Failure(message));
  }
}

// The sheets of the one environment allowed to show them.
class GtkSessionBackend final : public SessionBackend {
 public:
  explicit GtkSessionBackend(uv_loop_t* loop) {
    gBackend.bound = true;
    gBackend.loop = loop;
  }
  ~GtkSessionBackend() override {
    CloseHostLoopCheck();
    gBackend.driver.reset();
    gBackend.persistentContext.reset();
    gBackend.loop = nullptr;
    gBackend.bound = false;
  }

  std::shared_ptr<Session> createSession(std::string url, std::string callbackScheme,
                                         CompletionHandler completion) override {
    return std::make_shared<GtkSheetSession>(std::move(url), std::move(callbackScheme),
                                             std::move(completion));
  }
};

}  // namespace

std::unique_ptr<SessionBackend> createSessionBackend(napi_env env, napi_value /*exports*/) {
  // A worker's thread may end while GTK, bound to it, lives on; the host's own GTK, if any, is
  // on the main thread.
  if (gettid() != getpid()) {
    // Loading this module ran the constructors of GLib, GTK and WebKit on this thread, and some
    // left thread-specific data whose destructors run when the thread ends: Node unloads a
    // module that refuses to register, so keep the code those destructors are in.
    PinThisModule();
    napi_throw_error(env, nullptr, kWorkerThreadMessage);
    return nullptr;
  }
  if (gBackend.bound) {
    napi_throw_error(env, nullptr, kSecondEnvironmentMessage);
    return nullptr;
  }
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) {
    napi_throw_error(env, nullptr, "quorvel-web-auth: no event loop in this environment");
    return nullptr;
  }
  return std::make_unique<GtkSessionBackend>(loop);
}

}  // namespace quorvel
