#include "session/run_sequence.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/diagnostic_log.h"

namespace vellmore {

namespace {

// The write end of the stop pipe, read by the signal handler; -1 until installed.
std::atomic<int> stopPipeWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free fd");

extern "C" void onStopSignal(int signalNumber) {
  const int savedErrno = errno;
  const int fd = stopPipeWriteFd.load(std::memory_order_relaxed);
  const char byte = static_cast<char>(signalNumber);  // which one, for the diagnostic log
  // Non-blocking: with the pipe full a stop is already pending, so the byte may be lost.
  if (fd >= 0) {
    const ssize_t written = ::write(fd, &byte, 1);
    static_cast<void>(written);
  }
  errno = savedErrno;
}

void installStopHandler(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART: the threads the signal interrupts (stdin reader, capture, writer) resume
  // their system calls instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  if (sigaction(signalNumber, &action, nullptr) != 0) throw std::system_error(errno, std::generic_category(), "sigaction");
}

}  // namespace

StopSignals::~StopSignals() { stopPipeWriteFd.store(-1); }

void StopSignals::install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  readFd_.reset(fds[0]);
  writeFd_.reset(fds[1]);
  if (::fcntl(writeFd_.get(), F_SETFL, O_NONBLOCK) != 0 || ::fcntl(readFd_.get(), F_SETFL, O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "fcntl");
  stopPipeWriteFd.store(writeFd_.get());
  installStopHandler(SIGINT);
  installStopHandler(SIGTERM);
}

void StopSignals::runMainLoop(const std::function<void()>& onStop) {
  for (;;) {
    // poll, not a blocking read: a signal interrupts poll even with SA_RESTART, and
    // sanitizer runtimes that defer handlers to blocking calls then run ours at once.
    pollfd readable{readFd_.get(), POLLIN, 0};
    if (::poll(&readable, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::array<char, 16> bytes{};
    const ssize_t n = ::read(readFd_.get(), bytes.data(), bytes.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;  // cannot happen while we hold the write end; don't spin if it does
    // One byte per signal; onStop returns only when another ending is already under way.
    for (ssize_t i = 0; i < n; ++i) {
      logLine("end", bytes[static_cast<size_t>(i)] == SIGINT ? "SIGINT" : "SIGTERM");
      onStop();
    }
  }
  // Without the pipe, the run still ends through the control loop, a timer or the stream.
  for (;;) ::pause();
}

SessionControls::SessionControls(std::shared_ptr<Recorder> recorder, std::shared_ptr<ClickSampler> clicks,
                                 std::shared_ptr<Timer> holdTimer)
    : recorder_(std::move(recorder)), clicks_(std::move(clicks)), holdTimer_(std::move(holdTimer)) {}

void SessionControls::cancelHoldTimer() {
  if (holdTimer_) holdTimer_->cancel();
}
void SessionControls::stopClicks() { clicks_->stop(); }
void SessionControls::disableClicks() { clicks_->setEnabled(false); }
void SessionControls::enableClicks() { clicks_->setEnabled(true); }
void SessionControls::go() { recorder_->go(); }
void SessionControls::cancelHold() { recorder_->cancelHold(); }
void SessionControls::finish() { recorder_->finish(); }
void SessionControls::pause() { recorder_->setPaused(true); }
void SessionControls::resume() { recorder_->setPaused(false); }
bool SessionControls::isHolding() { return recorder_->isHolding(); }

void startControlLoop(std::shared_ptr<RecordingControls> controls, HostChannel& host, Clock& clock) {
  std::thread([controls = std::move(controls), &host, &clock] {
    runControlLoop(STDIN_FILENO, *controls, host, clock);
  }).detach();
}

}  // namespace vellmore
