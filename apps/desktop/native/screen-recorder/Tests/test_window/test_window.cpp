// vellmore-test-window: one plain XCB window that tests place, paint and steer.
//
// Usage: vellmore-test-window [options]
//   --x N --y N            position in root coordinates (default 100 100)
//   --width N --height N   size in pixels (default 320 240)
//   --title TEXT           WM_NAME and _NET_WM_NAME (UTF-8) (default "vellmore test window")
//   --class CLASS          WM_CLASS class (default "VellmoreTestWindow")
//   --instance NAME        WM_CLASS instance (default "vellmore-test-window")
//   --pid N                _NET_WM_PID value (default: this process's pid)
//   --no-pid               no _NET_WM_PID at all
//   --color RRGGBB         fill colour (default 3366CC)
//   --override-redirect    an override-redirect window (no window manager involvement)
//   --unmapped             create the window but do not map it
// The display comes from $DISPLAY.
//
// Also sets WM_PROTOCOLS with WM_DELETE_WINDOW (the client exits 0 on that message) and
// WM_NORMAL_HINTS with USPosition/PPosition and the size, so a window manager keeps the
// position. It repaints its fill colour (and any `rect` fills) on every Expose.
//
// Once the window is mapped and painted (or, with --unmapped, created) it writes one line
// `window <decimal id>` to stdout. Then it reads commands from stdin, one per line, and
// answers each with `ok` once it has taken effect (request flushed and a round-trip to
// the server done):
//   color RRGGBB          fill the whole window (forgets earlier `rect` fills)
//   rect X Y W H RRGGBB   fill a sub-rectangle, window coordinates (kept across Expose)
//   move X Y              move to root position X,Y
//   resize W H            resize
//   raise                 raise to the top of the stack
//   unmap                 unmap
//   map                   map again (answered once mapped and painted)
//   quit                  destroy the window, answer, exit 0
// A malformed command is answered with `error <reason>`. End of stdin: exit 0. Lost
// display connection: exit 1.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using ConnectionHandle = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct Options {
  int16_t x = 100, y = 100;
  uint16_t width = 320, height = 240;
  std::string title = "vellmore test window";
  std::string wmClass = "VellmoreTestWindow";
  std::string instance = "vellmore-test-window";
  std::optional<uint32_t> pid = static_cast<uint32_t>(getpid());
  uint32_t color = 0x3366CC;
  bool overrideRedirect = false;
  bool unmapped = false;
};

struct FillRect {
  int16_t x, y;
  uint16_t width, height;
  uint32_t color;
};

[[noreturn]] void usage(const std::string& message) {
  std::fprintf(stderr, "vellmore-test-window: %s\n", message.c_str());
  std::exit(2);
}

std::optional<long> parseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

std::optional<uint32_t> parseColor(const std::string& text) {
  if (text.size() != 6) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return std::nullopt;
  return static_cast<uint32_t>(value);
}

template <class T>
T checkedRange(const std::string& text, long low, long high, const char* what) {
  const auto value = parseInteger(text);
  if (!value || *value < low || *value > high) usage(std::string("bad value for ") + what + ": " + text);
  return static_cast<T>(*value);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--x") o.x = checkedRange<int16_t>(value(), INT16_MIN, INT16_MAX, "--x");
    else if (arg == "--y") o.y = checkedRange<int16_t>(value(), INT16_MIN, INT16_MAX, "--y");
    else if (arg == "--width") o.width = checkedRange<uint16_t>(value(), 1, UINT16_MAX, "--width");
    else if (arg == "--height") o.height = checkedRange<uint16_t>(value(), 1, UINT16_MAX, "--height");
    else if (arg == "--title") o.title = value();
    else if (arg == "--class") o.wmClass = value();
    else if (arg == "--instance") o.instance = value();
    else if (arg == "--pid") o.pid = checkedRange<uint32_t>(value(), 0, INT32_MAX, "--pid");
    else if (arg == "--no-pid") o.pid.reset();
    else if (arg == "--color") {
      const std::string text = value();
      const auto color = parseColor(text);
      if (!color) usage("bad colour: " + text);
      o.color = *color;
    } else if (arg == "--override-redirect") o.overrideRedirect = true;
    else if (arg == "--unmapped") o.unmapped = true;
    else usage("unknown option " + arg);
  }
  return o;
}

class TestWindow {
 public:
  explicit TestWindow(const Options& options) : options_(options), color_(options.color) {
    int screenNumber = 0;
    connection_.reset(xcb_connect(nullptr, &screenNumber));
    if (xcb_connection_has_error(connection_.get())) {
      std::fprintf(stderr, "vellmore-test-window: cannot open display\n");
      std::exit(1);
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_.get()));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    screen_ = it.data;
  }

  void create() {
    xcb_connection_t* c = connection_.get();
    window_ = xcb_generate_id(c);
    const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    const uint32_t values[] = {color_, options_.overrideRedirect ? 1u : 0u,
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen_->root, options_.x, options_.y, options_.width,
                      options_.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, mask, values);
    gc_ = xcb_generate_id(c);
    xcb_create_gc(c, gc_, window_, 0, nullptr);

    const xcb_atom_t utf8 = atom("UTF8_STRING");
    setProperty(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, options_.title.size(), options_.title.data());
    setProperty(atom("_NET_WM_NAME"), utf8, 8, options_.title.size(), options_.title.data());
    std::string wmClass = options_.instance;
    wmClass.push_back('\0');
    wmClass += options_.wmClass;
    wmClass.push_back('\0');
    setProperty(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wmClass.size(), wmClass.data());
    if (options_.pid) {
      const uint32_t pid = *options_.pid;
      setProperty(atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      setProperty(XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8, std::strlen(host), host);
    }
    wmProtocols_ = atom("WM_PROTOCOLS");
    wmDeleteWindow_ = atom("WM_DELETE_WINDOW");
    setProperty(wmProtocols_, XCB_ATOM_ATOM, 32, 1, &wmDeleteWindow_);

    xcb_size_hints_t hints{};
    xcb_icccm_size_hints_set_position(&hints, 1, options_.x, options_.y);
    xcb_icccm_size_hints_set_size(&hints, 1, options_.width, options_.height);
    xcb_icccm_set_wm_normal_hints(c, window_, &hints);

    if (options_.unmapped) {
      roundTrip();
    } else {
      mapAndPaint();
    }
    std::printf("window %u\n", window_);
    std::fflush(stdout);
  }

  // Runs until quit, end of stdin, WM_DELETE_WINDOW or a lost connection; the exit status.
  int run() {
    const int xFd = xcb_get_file_descriptor(connection_.get());
    std::string pending;
    for (;;) {
      if (auto status = drainEvents()) return *status;
      pollfd fds[] = {{xFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, newline);
          pending.erase(0, newline + 1);
          if (auto status = command(line)) return *status;
        }
      }
    }
  }

 private:
  xcb_atom_t atom(const char* name) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_.get(), xcb_intern_atom(connection_.get(), 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  void setProperty(xcb_atom_t property, xcb_atom_t type, uint8_t format, size_t count, const void* data) {
    xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, window_, property, type, format,
                        static_cast<uint32_t>(count), data);
  }

  void roundTrip() {
    XcbReply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()), nullptr));
    if (!reply) {
      std::fprintf(stderr, "vellmore-test-window: display connection lost\n");
      std::exit(1);
    }
  }

  void fill(int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t color) {
    xcb_change_gc(connection_.get(), gc_, XCB_GC_FOREGROUND, &color);
    const xcb_rectangle_t rect{x, y, width, height};
    xcb_poly_fill_rectangle(connection_.get(), window_, gc_, 1, &rect);
  }

  void paint() {
    // The window's own size, not an oversized rectangle: the server's damage tracking adds
    // the window's origin to 16-bit box edges, so a fill reaching past 32767 on screen
    // wraps, reports no damage, and damage-driven capture never sees the new colour.
    fill(0, 0, options_.width, options_.height, color_);
    for (const FillRect& r : rects_) fill(r.x, r.y, r.width, r.height, r.color);
  }

  // Maps and waits (5 s at most) for MapNotify, then paints: drawing before the window is
  // viewable would be lost.
  void mapAndPaint() {
    xcb_map_window(connection_.get(), window_);
    xcb_flush(connection_.get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool mapped = false;
    while (!mapped) {
      while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_.get())) {
        XcbReply<xcb_generic_event_t> event(raw);
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) mapped = true;
        else deferred_.push_back(std::move(event));
      }
      if (mapped) break;
      if (xcb_connection_has_error(connection_.get())) std::exit(1);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{xcb_get_file_descriptor(connection_.get()), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
    paint();
    roundTrip();
  }

  // Handles queued events; an exit status when the client should end.
  std::optional<int> drainEvents() {
    std::vector<XcbReply<xcb_generic_event_t>> events = std::move(deferred_);
    deferred_.clear();
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_.get())) events.emplace_back(raw);
    for (const auto& event : events) {
      switch (event->response_type & 0x7f) {
        case XCB_EXPOSE:
          paint();
          xcb_flush(connection_.get());
          break;
        case XCB_CLIENT_MESSAGE: {
          const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
          if (message->type == wmProtocols_ && message->format == 32 && message->data.data32[0] == wmDeleteWindow_)
            return 0;
          break;
        }
        default:
          break;
      }
    }
    if (xcb_connection_has_error(connection_.get())) return 1;
    return std::nullopt;
  }

  void reply(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }

  std::optional<int> command(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    auto integer = [&](size_t i, long low, long high) -> std::optional<long> {
      if (i >= args.size()) return std::nullopt;
      const auto v = parseInteger(args[i]);
      if (!v || *v < low || *v > high) return std::nullopt;
      return v;
    };
    xcb_connection_t* c = connection_.get();
    if (word.empty()) return std::nullopt;
    if (word == "quit" && args.empty()) {
      // Answered once the window is gone, so callers can check its absence right away.
      xcb_destroy_window(c, window_);
      xcb_flush(c);
      roundTrip();
      reply("ok");
      return 0;
    }
    if (word == "color" && args.size() == 1 && parseColor(args[0])) {
      color_ = *parseColor(args[0]);
      rects_.clear();
      xcb_change_window_attributes(c, window_, XCB_CW_BACK_PIXEL, &color_);
      paint();
    } else if (word == "rect" && args.size() == 5 && integer(0, INT16_MIN, INT16_MAX) && integer(1, INT16_MIN, INT16_MAX) &&
               integer(2, 1, UINT16_MAX) && integer(3, 1, UINT16_MAX) && parseColor(args[4])) {
      rects_.push_back({static_cast<int16_t>(*integer(0, INT16_MIN, INT16_MAX)),
                        static_cast<int16_t>(*integer(1, INT16_MIN, INT16_MAX)),
                        static_cast<uint16_t>(*integer(2, 1, UINT16_MAX)),
                        static_cast<uint16_t>(*integer(3, 1, UINT16_MAX)), *parseColor(args[4])});
      paint();
    } else if (word == "move" && args.size() == 2 && integer(0, INT16_MIN, INT16_MAX) && integer(1, INT16_MIN, INT16_MAX)) {
      const uint32_t values[] = {static_cast<uint32_t>(static_cast<int32_t>(*integer(0, INT16_MIN, INT16_MAX))),
                                 static_cast<uint32_t>(static_cast<int32_t>(*integer(1, INT16_MIN, INT16_MAX)))};
      xcb_configure_window(c, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    } else if (word == "resize" && args.size() == 2 && integer(0, 1, UINT16_MAX) && integer(1, 1, UINT16_MAX)) {
      const uint32_t values[] = {static_cast<uint32_t>(*integer(0, 1, UINT16_MAX)),
                                 static_cast<uint32_t>(*integer(1, 1, UINT16_MAX))};
      xcb_configure_window(c, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
      options_.width = static_cast<uint16_t>(values[0]);
      options_.height = static_cast<uint16_t>(values[1]);
      paint();
    } else if (word == "raise" && args.empty()) {
      const uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    } else if (word == "unmap" && args.empty()) {
      xcb_unmap_window(c, window_);
    } else if (word == "map" && args.empty()) {
      mapAndPaint();
    } else {
      reply("error bad command: " + line);
      return std::nullopt;
    }
    xcb_flush(c);
    roundTrip();
    reply("ok");
    return std::nullopt;
  }

  Options options_;
  ConnectionHandle connection_;
  xcb_screen_t* screen_ = nullptr;  // owned by the connection's setup
  xcb_window_t window_ = XCB_NONE;
  xcb_gcontext_t gc_ = XCB_NONE;
  xcb_atom_t wmProtocols_ = XCB_ATOM_NONE, wmDeleteWindow_ = XCB_ATOM_NONE;
  uint32_t color_;
  std::vector<FillRect> rects_;
  std::vector<XcbReply<xcb_generic_event_t>> deferred_;  // events read while waiting for MapNotify
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  TestWindow window(options);
  window.create();
  return window.run();
}
