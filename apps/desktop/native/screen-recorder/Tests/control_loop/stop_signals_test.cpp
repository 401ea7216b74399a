// Stop signals reach the thread that runs the main loop, whichever thread they hit.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "session/run_sequence.h"

namespace vellmore {
namespace {

struct LoopLeft {};

TEST(StopSignals, EachSignalRunsTheHandlerOnTheLoopThread) {
  StopSignals signals;
  signals.install();
  const auto loopThread = std::this_thread::get_id();
  int handled = 0;
  // SIGINT sent to another thread, then SIGTERM to the process.
  std::thread sender([] {
    pthread_kill(pthread_self(), SIGINT);
    // A blocking call before the thread ends: ThreadSanitizer runs a handler it deferred
    // there, where it could otherwise lose a signal that is pending when the thread exits.
    sigset_t none;
    sigemptyset(&none);
    timespec brief{0, 1'000'000};
    sigtimedwait(&none, nullptr, &brief);
    kill(getpid(), SIGTERM);
  });
  sender.join();
  try {
    signals.runMainLoop([&] {
      EXPECT_EQ(std::this_thread::get_id(), loopThread);
      if (++handled == 2) throw LoopLeft{};
    });
  } catch (const LoopLeft&) {
  }
  EXPECT_EQ(handled, 2);
}

}  // namespace
}  // namespace vellmore
