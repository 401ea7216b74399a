#include "platform/x11/x11_input_state.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "platform/x11/x11_connection.h"

namespace vellmore {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
// Age reported before any press: this much plus the object's lifetime.
constexpr int64_t kNeverPressedAgeNs = 1'000'000 * kNanosecondsPerSecond;

// XCB's response_type keeps the "sent by SendEvent" flag in its top bit.
constexpr uint8_t kResponseTypeMask = 0x7f;

class X11InputState final : public InputState {
 public:
  explicit X11InputState(std::string displayName)
      : displayName_(std::move(displayName)),
        lastLeftNs_(hostTimeNanoseconds() - kNeverPressedAgeNs),
        lastRightNs_(lastLeftNs_.load()) {}

  ~X11InputState() override {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      // Wakes the event thread's poll; it then returns.
      [[maybe_unused]] const auto written = ::write(wakeFd_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  // Any thread.
  double secondsSinceLastPress(MouseEventType type) override {
    std::call_once(started_, [this] { startListening(); });
    const int64_t last = (type == MouseEventType::LeftMouseDown ? lastLeftNs_ : lastRightNs_).load();
    return static_cast<double>(hostTimeNanoseconds() - last) / static_cast<double>(kNanosecondsPerSecond);
  }

  // Any thread. Waits for a call of the previous listener in progress.
  void setPressListener(PressListener listener) override {
    std::lock_guard guard(listenerMutex_);
    listener_ = std::move(listener);
  }

 private:
  // Runs once, on the first caller's thread: connects and selects raw presses before
  // returning, so a press after the first query is never missed. Any failure leaves the
  // object without updates.
  void startListening() {
    std::unique_ptr<x11::X11Connection> connection;
    try {
      connection = std::make_unique<x11::X11Connection>(displayName_);
    } catch (const PlatformException&) {
      return;
    }
    xcb_connection_t* c = connection->get();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_input_id);
    if (!extension || !extension->present) return;
    if (auto version = connection->reply(xcb_input_xi_query_version_reply, xcb_input_xi_query_version(c, 2, 2));
        !version || version->major_version < 2)
      return;

    struct {
      xcb_input_event_mask_t header;
      uint32_t bits;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    if (connection->check(xcb_input_xi_select_events_checked(c, connection->root(), 1, &selection.header))) return;

    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return;
    inputOpcode_ = extension->major_opcode;
    connection_ = std::move(connection);
    wakeFd_ = std::move(wake);
    thread_ = std::thread([this] { run(); });
  }

  // The event thread: records presses until woken by the destructor or the connection
  // is lost.
  void run() {
    xcb_connection_t* connection = connection_->get();
    pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    for (;;) {
      while (x11::XcbEvent event{xcb_poll_for_event(connection)}) record(*event);
      if (connection_->hasError()) return;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  void record(const xcb_generic_event_t& event) {
    if ((event.response_type & kResponseTypeMask) != XCB_GE_GENERIC) return;
    const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
    if (generic.extension != inputOpcode_ || generic.event_type != XCB_INPUT_RAW_BUTTON_PRESS) return;
    const auto& press = reinterpret_cast<const xcb_input_raw_button_press_event_t&>(event);
    // Stamped on receipt: the server's own timestamps are on a clock we cannot map.
    const int64_t now = hostTimeNanoseconds();
    if (press.detail == 1) lastLeftNs_.store(now);
    if (press.detail == 3) lastRightNs_.store(now);
    if (press.detail == 1 || press.detail == 3) {
      std::lock_guard guard(listenerMutex_);
      if (listener_) listener_();
    }
  }

  const std::string displayName_;
  std::atomic<int64_t> lastLeftNs_;   // host time of the last press, ns
  std::atomic<int64_t> lastRightNs_;  // host time of the last press, ns
  std::mutex listenerMutex_;  // held while listener_ is called, so removing it waits for a call
  PressListener listener_;    // guarded by listenerMutex_
  std::once_flag started_;
  // Set once by startListening(), then used by the event thread alone.
  std::unique_ptr<x11::X11Connection> connection_;
  UniqueFd wakeFd_;
  uint8_t inputOpcode_ = 0;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<InputState> makeX11InputState(const std::string& displayName) {
  return std::make_unique<X11InputState>(displayName);
}

}  // namespace vellmore
