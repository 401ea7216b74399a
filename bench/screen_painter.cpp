// Moving full-screen picture for the recorder benchmark: reads raw BGRA frames of the
// root window's size from stdin (e.g. `ffmpeg -re -f lavfi -i testsrc2 ... -f rawvideo -`)
// and puts each onto the root window through MIT-SHM. SDL-based players manage only about
// 10 frames per second on Xvfb at 1080p; this keeps up with 60.
// Between frames a 16x16 square in the top-left corner changes colour TICKER_HZ times a
// second (default 240), so every capture tick sees a change even when a frame of the
// picture arrives late; a recorder that skips unchanged screens is then measured on the
// full frame rate. Prints "painted N frames in S s" on stderr at the end of input.
// With "window" as the second argument it paints into a full-screen window of its own
// (WM_CLASS "bench.picture") instead of the root, so a composition of the windows sees it.
// Usage: DISPLAY=:N screen_painter [TICKER_HZ] [window] < frames.bgra
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace {

struct ConnectionDeleter {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};

// A System V shared-memory segment, detached and removed on destruction.
class SharedSegment {
 public:
  explicit SharedSegment(size_t sizeBytes) {
    id_ = shmget(IPC_PRIVATE, sizeBytes, IPC_CREAT | 0600);
    if (id_ < 0) return;
    void* address = shmat(id_, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return;
    address_ = static_cast<uint8_t*>(address);
  }
  ~SharedSegment() {
    if (address_ != nullptr) shmdt(address_);
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
  }
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  bool valid() const { return address_ != nullptr; }
  int id() const { return id_; }
  uint8_t* data() const { return address_; }

 private:
  int id_ = -1;
  uint8_t* address_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const long tickerHz = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 240;
  const auto tickerInterval = std::chrono::nanoseconds(tickerHz > 0 ? 1'000'000'000 / tickerHz : 0);
  ConnectionPtr connection(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(connection.get()) != 0) {
    std::fprintf(stderr, "screen_painter: cannot connect to the display\n");
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
  const uint16_t width = screen->width_in_pixels;
  const uint16_t height = screen->height_in_pixels;
  const size_t frameBytes = static_cast<size_t>(width) * height * 4;

  SharedSegment segment(frameBytes);
  if (!segment.valid()) {
    std::fprintf(stderr, "screen_painter: no shared memory\n");
    return 1;
  }
  const xcb_shm_seg_t shmSeg = xcb_generate_id(connection.get());
  xcb_shm_attach(connection.get(), shmSeg, static_cast<uint32_t>(segment.id()), 0);
  xcb_drawable_t target = screen->root;
  if (argc > 2 && std::strcmp(argv[2], "window") == 0) {
    const xcb_window_t window = xcb_generate_id(connection.get());
    const uint32_t background = 0;
    xcb_create_window(connection.get(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &background);
    const char wmClass[] = "bench-picture\0bench.picture";
    xcb_change_property(connection.get(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wmClass, wmClass);
    xcb_map_window(connection.get(), window);
    target = window;
  }
  const xcb_gcontext_t gc = xcb_generate_id(connection.get());
  xcb_create_gc(connection.get(), gc, target, 0, nullptr);

  const auto begin = std::chrono::steady_clock::now();
  auto nextTick = begin;
  uint32_t tick = 0;
  long painted = 0;
  size_t filled = 0;  // bytes of the next frame read so far
  for (;;) {
    int timeoutMs = -1;
    if (tickerHz > 0) {
      const auto wait = nextTick - std::chrono::steady_clock::now();
      timeoutMs = static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    }
    // The ticker goes first when due: a large frame arrives in many reads, and waiting for
    // a pause in the input would leave the square unchanged for most of a 4K frame.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = timeoutMs == 0 ? 0 : poll(&input, 1, timeoutMs);
    if (ready < 0) break;
    if (ready == 0) {
      const uint32_t colour = 0xFF000000u | ((tick * 0x3F1D47u) & 0xFFFFFFu);
      xcb_change_gc(connection.get(), gc, XCB_GC_FOREGROUND, &colour);
      const xcb_rectangle_t square{0, 0, 16, 16};
      xcb_poly_fill_rectangle(connection.get(), target, gc, 1, &square);
      xcb_flush(connection.get());
      ++tick;
      // Behind (a frame's put took longer than a tick): one change now, not a burst.
      nextTick = std::max(nextTick + tickerInterval, std::chrono::steady_clock::now());
      continue;
    }
    const ssize_t got = read(STDIN_FILENO, segment.data() + filled, frameBytes - filled);
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
    if (filled < frameBytes) continue;
    filled = 0;
    xcb_shm_put_image(connection.get(), target, gc, width, height, 0, 0, width, height, 0, 0,
                      screen->root_depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, shmSeg, 0);
    // Round trip: the server has copied the segment before the next frame overwrites it.
    std::unique_ptr<xcb_get_input_focus_reply_t, FreeDeleter> reply(
        xcb_get_input_focus_reply(connection.get(), xcb_get_input_focus(connection.get()), nullptr));
    if (!reply) break;
    ++painted;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::fprintf(stderr, "painted %ld frames in %.3f s\n", painted, seconds);
  xcb_shm_detach(connection.get(), shmSeg);
  xcb_free_gc(connection.get(), gc);
  return 0;
}
