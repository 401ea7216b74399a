// Costs of the X11 capture path per 1080p frame, and the frame rate the stream keeps at
// 30 and 60 fps on two pinned cores (Xvfb included), with a screen that changes all the
// time. Starts its own Xvfb. Not a test: prints figures only.
//
//   capture_bench [--cores 0,1] [--seconds 5]
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/x11/x11_capture_stream.h"
#include "platform/stream/cursor_blend.h"
#include "platform/stream/frame_budget.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_grab_shm.h"

using namespace vellmore;
using BenchClock = std::chrono::steady_clock;

namespace {

// Measures in two stages against one private server. First, single steps (grab, scale, opaque
// fill, cursor blend) are timed in tight loops while nothing is painting; then a whole capture
// stream runs against a window that keeps changing colour, once per frame rate. The stream hands
// samples to a counter that the main thread empties at the start and end of the measured interval,
// so start-up frames stay out of the rate. Affinity must be set before the server is forked, and
// the server must outlive every client connection.
class XvfbProcess {
 public:
  XvfbProcess() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // The pipe's write end stays open across exec, and Xvfb writes the display number it picked
      // to it, followed by a newline. No display number has to be chosen here, so a server already
      // running does not clash.
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-br",
             "-noreset", static_cast<char*>(nullptr));
      // Reached only if exec failed. Exiting closes the child's write end, which the parent sees
      // as end of file with no number read.
      _exit(127);
    }
    // The parent must drop its own copy of the write end, or a child that dies early would never
    // produce end of file and the read would wait for the full timeout.
    close(fds[1]);
    std::string number;
    // The 20-second limit applies to each byte, not to the whole number. Reading "99" and a
    // newline gives display ":99"; a timeout or early end of file before the first digit leaves
    // the text empty.
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
  }
  ~XvfbProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Mean over the whole loop, not a per-round spread: 250 ms for 100 rounds gives 2.5.
double msSince(BenchClock::time_point start, int count) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count() / count;
}

// A full-screen window whose colour flips as fast as the server takes it.
class Painter {
 public:
  explicit Painter(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~Painter() {
    running_ = false;
    thread_.join();
  }

 private:
  void run(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    uint32_t colour = 0x204080;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1920, 1080, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, &colour);
    xcb_map_window(c, w);
    for (uint32_t i = 0; running_; ++i) {
      // The window starts as 0x204080 and round 0 picks 0x806020, so even the first pass changes
      // the picture.
      colour = (i & 1) ? 0x204080u : 0x806020u;
      xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXEL, &colour);
      // Changing the background pixel alone repaints nothing; clearing does, and a width and
      // height of 0 extend the area to the window's full size.
      xcb_clear_area(c, 0, w, 0, 0, 0, 0);
      // The reply is thrown away: waiting for it flushes the requests and holds this thread until
      // the server has handled them, so repaints cannot pile up.
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      // Keeps flips below 250 a second, still well above the 60 fps the stream is asked for.
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    xcb_disconnect(c);
  }
  // Declared before the thread, so it is initialised by the time run() first reads it.
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class CountingOutput : public StreamOutput, public StreamDelegate {
 public:
  void onSample(CaptureStream&, const SampleBufferRef& sample, StreamOutputType) override {
    const auto& info = sample->sampleAttachments();
    // Only samples with status 0 and an image count as complete; others affect neither the rate
    // nor the latency.
    if (!info || info->empty() || info->front().status != 0 || !sample->imageBuffer()) return;
    const int64_t latency = hostTimeNanoseconds() - sample->presentationTime().nanoseconds();
    std::lock_guard lock(mutex_);
    ++complete_;
    latencyNs_ += latency;
  }
  void onStreamStopped(CaptureStream&, const PlatformError& e) override {
    std::fprintf(stderr, "stream stopped: %s\n", e.message.c_str());
  }
  // Reads and zeroes both totals under one lock, so a sample falls in exactly one interval and its
  // latency stays with its count.
  std::pair<int64_t, int64_t> take() {
    std::lock_guard lock(mutex_);
    auto r = std::pair{complete_, latencyNs_};
    complete_ = latencyNs_ = 0;
    return r;
  }

 private:
  std::mutex mutex_;
  int64_t complete_ = 0, latencyNs_ = 0;
};

void benchGrabAndScale(const std::string& display) {
  x11::X11Connection connection(display);
  xcb_connection_t* c = connection.get();
  xcb_screen_t* screen = connection.screen();
  stream::ShmSegment segment(1920 * 1080 * 4);
  std::string text;
  auto attachment = x11capture::ShmAttachment::attach(connection, segment, &text);
  if (!attachment) throw std::runtime_error(text);
  constexpr int kRounds = 100;
  auto start = BenchClock::now();
  // Each request waits for its reply before the next is sent, so the figure includes the round
  // trip and the server's copy into the segment.
  for (int i = 0; i < kRounds; ++i)
    free(xcb_shm_get_image_reply(c, xcb_shm_get_image(c, screen->root, 0, 0, 1920, 1080, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                      attachment->id(), 0),
                                 nullptr));
  std::printf("grab    1920x1080 MIT-SHM get_image        %6.2f ms/frame\n", msSince(start, kRounds));

  // Sized for the source frame, so both smaller targets fit.
  std::vector<uint8_t> out(1920 * 1080 * 4);
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{960, 540}}) {
    start = BenchClock::now();
    for (int i = 0; i < kRounds; ++i)
      libyuv::ARGBScale(segment.data(), 1920 * 4, 1920, 1080, out.data(), w * 4, w, h, libyuv::kFilterBilinear);
    std::printf("scale   1920x1080 -> %4dx%-4d bilinear     %6.2f ms/frame\n", w, h, msSince(start, kRounds));
  }
  start = BenchClock::now();
  auto* pixels = reinterpret_cast<uint32_t*>(segment.data());
  // Sets the top byte and leaves the colour alone: 0x00204080 becomes 0xFF204080.
  for (int i = 0; i < kRounds; ++i)
    for (size_t p = 0; p < 1920u * 1080u; ++p) pixels[p] |= 0xFF000000u;
  std::printf("alpha   1920x1080 opaque fill               %6.2f ms/frame\n", msSince(start, kRounds));
  std::vector<uint32_t> cursor(32 * 32, 0x80FFFFFFu);
  start = BenchClock::now();
  // One blend touches just 1,024 pixels, so 10,000 are timed to get a readable mean.
  for (int i = 0; i < kRounds * 100; ++i)
    stream::blendCursor({segment.data(), 1920, 1080, 1920 * 4}, {cursor.data(), 32, 32}, 500, 500, 1, 1);
  std::printf("cursor  32x32 blend                         %6.4f ms/frame\n", msSince(start, kRounds * 100));
  attachment.reset();
}

void benchStream(const std::string& display, int fps, int seconds) {
  CountingOutput output;
  StreamConfiguration configuration;
  configuration.width = 1920;
  configuration.height = 1080;
  configuration.minimumFrameInterval = MediaTime::make(1, fps);
  configuration.queueDepth = stream::kCapturePoolFrames;
  ContentFilter filter = ContentFilter::displayExcluding(CaptureDisplay{1, 1920, 1080, Rect{0, 0, 1920, 1080}}, {}, {});
  auto stream = makeX11CaptureStream(display, filter, configuration, output);
  stream->addOutput(output, StreamOutputType::Screen);
  std::promise<std::optional<PlatformError>> started;
  // The promise turns the callback into a wait; an empty optional means the start succeeded.
  stream->startCapture([&](std::optional<PlatformError> e) { started.set_value(e); });
  if (auto e = started.get_future().get()) throw std::runtime_error(e->message);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Discards what arrived during the half-second warm-up.
  output.take();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto [frames, latencyNs] = output.take();
  std::promise<void> stopped;
  stream->stopCapture([&](std::optional<PlatformError>) { stopped.set_value(); });
  stopped.get_future().wait();
  // With 145 frames in 5 seconds the rate is 29.0, printed as 96.7% of 30 fps.
  const double rate = static_cast<double>(frames) / seconds;
  std::printf("stream  1080p at %2d fps: %6.1f complete frames/s (%5.1f%%), grab-to-output %5.2f ms\n", fps, rate,
              100.0 * rate / fps, frames ? static_cast<double>(latencyNs) / static_cast<double>(frames) / 1e6 : 0.0);
  // take() resets only the output's own totals, so these counters need not match the frames
  // measured above.
  const StreamStatistics statistics = stream->statistics();
  std::printf("        delivered %llu, dropped with the output behind %llu, grabs without a free slot %llu\n",
              static_cast<unsigned long long>(statistics.framesDelivered),
              static_cast<unsigned long long>(statistics.framesDroppedQueueFull),
              static_cast<unsigned long long>(statistics.framesDroppedNoSlot));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> cores = {0, 1};
  int seconds = 5;
  // Arguments are read as name and value pairs; unknown names are skipped with their value, and a
  // last name without one is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    // Text that is not a number reads as 0 and is raised to 1, which keeps the rate's divisor
    // above zero.
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--cores") == 0) {
      cores.clear();
      // "0,1" stores 0, skips to the comma, steps over it and stores 1.
      for (const char* p = argv[i + 1]; *p;) {
        cores.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    }
  }
  // Pin before Xvfb starts, so the server shares the same cores.
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : cores) CPU_SET(static_cast<size_t>(core), &set);
  // A refused affinity is reported, but the benchmark carries on.
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  std::printf("pinned to %zu core(s)\n", cores.size());
  try {
    XvfbProcess xvfb;
    benchGrabAndScale(xvfb.display());
    // Created after the single-step timings so repainting does not compete with them, and
    // destroyed before the server it is connected to.
    Painter painter(xvfb.display());
    for (int fps : {30, 60}) benchStream(xvfb.display(), fps, seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capture_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
