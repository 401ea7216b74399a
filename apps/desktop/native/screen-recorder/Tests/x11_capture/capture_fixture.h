/*
 * Gives the tests both ends of a capture. TestClient changes what the X server shows, and each of
 * its window calls ends in sync(), so the change is on the server before the test goes on. The
 * stream's samples arrive at CollectingOutput, which copies the pixels under its mutex and wakes
 * whoever waits in waitForFrame(); RecordingDelegate does the same for stop errors. startAndWait()
 * and stopAndWait() turn the stream's completion callbacks into blocking calls with a timeout, so
 * a broken stream fails a test instead of hanging it.
 */
#pragma once
// Helpers for the X11 capture stream tests: solid-colour windows painted by the X server
// itself (background pixel, so exposures and redirection repaint them), an output that
// keeps a copy of the newest complete frame, and a delegate that records the stop.
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_service.h"
#include "platform/clock.h"
#include "support/stream_configuration.h"

namespace vellmore::testing {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
// The value goes to the server as it is, without a colour map lookup, so it relies on a root
// visual that lays pixels out as 0xRRGGBB. For example (220,20,30) becomes 0xDC141E.
inline uint32_t pixelOf(Rgb c) { return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b; }
inline std::string toString(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}
// Each channel is judged by itself and the limit is inclusive: with the default of 8, red 212
// still matches 220 but 211 does not.
inline bool near(Rgb a, Rgb b, int tolerance = 8) {
  auto d = [](uint8_t x, uint8_t y) { return std::abs(int{x} - int{y}); };
  return d(a.r, b.r) <= tolerance && d(a.g, b.g) <= tolerance && d(a.b, b.b) <= tolerance;
}

// One X client connection with the test's windows.
class TestClient {
 public:
  explicit TestClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    // xcb_connect returns a connection object even when it fails, so the error must be asked for
    // before the setup data is read.
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~TestClient() { xcb_disconnect(c_); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  struct WindowOptions {
    int16_t x = 0, y = 0;
    uint16_t width = 100, height = 100;
    Rgb color;
    std::string wmClass;  // empty: no WM_CLASS
    bool overrideRedirect = false;
    xcb_window_t parent = 0;  // 0: the root
    // Returns the object itself so that calls can be chained on the temporary from solid(), which
    // lives until the createWindow() call using it has ended.
    WindowOptions& withClass(std::string cls) { wmClass = std::move(cls); return *this; }
    WindowOptions& inside(xcb_window_t p) { parent = p; return *this; }
  };
  static WindowOptions solid(int16_t x, int16_t y, uint16_t width, uint16_t height, Rgb color) {
    WindowOptions o;
    o.x = x;
    o.y = y;
    o.width = width;
    o.height = height;
    o.color = color;
    return o;
  }
  xcb_window_t createWindow(const WindowOptions& o) {
    const xcb_window_t w = xcb_generate_id(c_);
    // The order must follow the bits of the value mask from low to high: back pixel first, then
    // override redirect.
    const uint32_t values[] = {pixelOf(o.color), o.overrideRedirect ? 1u : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, o.parent ? o.parent : screen_->root, o.x, o.y, o.width, o.height,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (!o.wmClass.empty()) {
      // WM_CLASS holds two strings, instance and class, each ended by a NUL that counts towards
      // the size. "other.app" gives 8 + 1 + 9 + 1 = 19 bytes. The NULs are built as one-character
      // strings because appending the literal "\0" would add nothing.
      const std::string value = "instance" + std::string(1, '\0') + o.wmClass + std::string(1, '\0');
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          static_cast<uint32_t>(value.size()), value.data());
    }
    // Mapped only after the class is set, so a client that reacts to the window appearing can
    // already read it.
    xcb_map_window(c_, w);
    sync();
    return w;
  }
  void setColor(xcb_window_t w, Rgb color) {
    const uint32_t value = pixelOf(color);
    xcb_change_window_attributes(c_, w, XCB_CW_BACK_PIXEL, &value);
    // A new background pixel alone repaints nothing; clearing does. Width and height 0 reach to
    // the window's far edges, so the whole window is painted.
    xcb_clear_area(c_, 1, w, 0, 0, 0, 0);
    sync();
  }
  void raise(xcb_window_t w) {
    const uint32_t value = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &value);
    sync();
  }
  void resize(xcb_window_t w, uint32_t width, uint32_t height) {
    const uint32_t values[] = {width, height};
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    sync();
  }
  void warpPointer(int16_t x, int16_t y) {
    // With no source window the move is unconditional, and with the root as destination x and y
    // are absolute screen coordinates.
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }
  // Waits until the server has handled everything sent so far.
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// A copy of one delivered complete frame.
struct FrameCopy {
  int32_t width = 0, height = 0;
  // Rows are packed without padding, width * 4 bytes each.
  std::vector<uint8_t> bgra;
  MediaTime presentation, duration, decode;
  int64_t index = 0;    // complete frames delivered before it
  bool repeat = false;  // the previous complete frame's picture again (a still screen's refresh)
  Rgb at(int32_t x, int32_t y) const {
    // Not bounds-checked: x and y must lie inside the frame. In a 640 wide frame, (150, 80) is at
    // byte (80 * 640 + 150) * 4 = 205400.
    const uint8_t* p = bgra.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
    return Rgb{p[2], p[1], p[0]};
  }
};

// Counts samples and keeps the newest complete frame. Optionally holds on to samples (to
// exhaust the stream's slot pool).
class CollectingOutput : public StreamOutput {
 public:
  void onSample(CaptureStream&, const SampleBufferRef& sample, StreamOutputType type) override {
    std::lock_guard lock(mutex_);
    // Comes before the type check, so late audio counts as well as late video.
    if (stopped_) ++callsAfterStop_;
    if (type != StreamOutputType::Screen) return;
    ++samples_;
    const auto& info = sample->sampleAttachments();
    const bool complete = info && !info->empty() && info->front().status == 0 && sample->imageBuffer();
    if (!complete) {
      // Waiters wake here too although last_ is unchanged, so a waitForFrame() condition can see
      // the same frame more than once.
      changed_.notify_all();
      return;
    }
    const auto& image = *sample->imageBuffer();
    FrameCopy copy;
    copy.index = complete_++;
    // Compares addresses, not pixels. The first frame is never a repeat, since lastImage_ is still
    // null.
    copy.repeat = sample->imageBuffer() == lastImage_;
    // Held, so a new picture can never be given the same address.
    lastImage_ = sample->imageBuffer();
    if (holdSamples_) held_.push_back(sample);
    copy.width = image.width();
    copy.height = image.height();
    copy.bgra.resize(static_cast<size_t>(image.width()) * static_cast<size_t>(image.height()) * 4);
    // Copied row by row because the source's stride may differ from the packed row length.
    for (int32_t y = 0; y < image.height(); ++y)
      std::memcpy(copy.bgra.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width()) * 4,
                  image.bgra() + static_cast<ptrdiff_t>(y) * image.strideBytes(), static_cast<size_t>(image.width()) * 4);
    copy.presentation = sample->presentationTime();
    copy.duration = sample->duration();
    copy.decode = sample->timingEntries().front().decode;
    last_ = std::move(copy);
    changed_.notify_all();
  }

  // Waits for a complete frame (newer than any seen) that satisfies `accept`.
  std::optional<FrameCopy> waitForFrame(const std::function<bool(const FrameCopy&)>& accept,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    std::optional<FrameCopy> found;
    // The condition is tested before the first wait, so a frame delivered earlier can satisfy it
    // at once. To insist on a later one, take completeFrames() beforehand and compare it with the
    // frame's index. `accept` runs with mutex_ held and must not call this object's locking
    // methods, or it deadlocks.
    changed_.wait_for(lock, timeout, [&] {
      if (last_ && accept(*last_)) found = last_;
      return found.has_value();
    });
    return found;
  }
  std::optional<FrameCopy> waitForAnyFrame() {
    return waitForFrame([](const FrameCopy&) { return true; });
  }
  void holdSamples(bool hold) {
    std::lock_guard lock(mutex_);
    holdSamples_ = hold;
    // Lets go of all held samples at once; lastImage_ still keeps the newest picture alive.
    if (!hold) held_.clear();
  }
  void markStopped() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  int64_t samples() const { std::lock_guard lock(mutex_); return samples_; }
  int64_t completeFrames() const { std::lock_guard lock(mutex_); return complete_; }
  int64_t callsAfterStop() const { std::lock_guard lock(mutex_); return callsAfterStop_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<FrameCopy> last_;
  std::shared_ptr<const ImageBuffer> lastImage_;
  std::vector<SampleBufferRef> held_;
  bool holdSamples_ = false;
  bool stopped_ = false;
  int64_t samples_ = 0, complete_ = 0, callsAfterStop_ = 0;
};

class RecordingDelegate : public StreamDelegate {
 public:
  void onStreamStopped(CaptureStream&, const PlatformError& error) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
    changed_.notify_all();
  }
  std::optional<PlatformError> waitForStop(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !errors_.empty(); });
    if (errors_.empty()) return std::nullopt;
    // The error is not consumed: further calls return the same first one, and stopCount() tells
    // whether more came.
    return errors_.front();
  }
  size_t stopCount() const { std::lock_guard lock(mutex_); return errors_.size(); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PlatformError> errors_;
};

// Runs startCapture or stopCapture and waits for its completion.
inline std::optional<PlatformError> startAndWait(CaptureStream& stream) {
  std::promise<std::optional<PlatformError>> done;
  auto result = done.get_future();
  stream.startCapture([&done](std::optional<PlatformError> e) { done.set_value(std::move(e)); });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    return PlatformError{"test", -1, "start did not complete"};
  // An empty result means the stream started.
  return result.get();
}
inline bool stopAndWait(CaptureStream& stream) {
  // Shared with the callback, so a completion that arrives after the timeout below still finds a
  // live promise.
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  stream.stopCapture([done](std::optional<PlatformError>) { done->set_value(); });
  return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

inline ContentFilter displayFilter(int64_t width, int64_t height, double x = 0, double y = 0) {
  // Size in pixels and in points are equal here; x and y place the display on the root. With x =
  // 640, a source rect starting at 50 begins at root x = 690, so a window at 700 appears at frame
  // x = 10.
  CaptureDisplay display{1, width, height, Rect{x, y, static_cast<double>(width), static_cast<double>(height)}};
  return ContentFilter::displayExcluding(display, {}, {});
}
}  // namespace vellmore::testing
