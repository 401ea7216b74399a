#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/timer_service.h"

namespace vellmore {
namespace {

using namespace std::chrono_literals;

TEST(TimerService, OneShotFiresOnceAndCancelledNever) {
  TimerService service;
  std::promise<void> fired;
  std::atomic<int> runs{0};
  auto once = service.scheduleOnce(TimerService::Clock::now() + 10ms, [&] {
    if (runs++ == 0) fired.set_value();
  });
  std::atomic<bool> cancelledRan{false};
  auto cancelled = service.scheduleOnce(TimerService::Clock::now() + 30ms, [&] { cancelledRan = true; });
  cancelled->cancel();
  fired.get_future().wait();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(cancelledRan.load());
}

TEST(TimerService, CancelWaitsForRunningHandlerAndStopsRepeats) {
  TimerService service;
  std::atomic<int> runs{0};
  std::atomic<bool> inHandler{false};
  std::promise<void> entered;
  std::atomic<bool> signalled{false};
  auto timer = service.scheduleRepeating(TimerService::Clock::now(), 5ms, [&] {
    inHandler = true;
    if (!signalled.exchange(true)) entered.set_value();
    std::this_thread::sleep_for(20ms);
    ++runs;
    inHandler = false;
  });
  entered.get_future().wait();
  timer->cancel();
  EXPECT_FALSE(inHandler.load());
  const int after = runs.load();
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(runs.load(), after);
}

TEST(TimerService, RepeatingKeepsAbsoluteSchedule) {
  TimerService service;
  std::vector<TimerService::Clock::time_point> times;
  std::mutex m;
  std::promise<void> done;
  const auto start = TimerService::Clock::now();
  // Each run works for 8 ms of its 10 ms period: a schedule kept from the end of each run
  // would fall 8 ms behind per run, 232 ms by the thirtieth, while an absolute one stays
  // within one late wake of it (the margin is for a busy machine).
  auto timer = service.scheduleRepeating(start + 10ms, 10ms, [&] {
    {
      std::lock_guard lock(m);
      times.push_back(TimerService::Clock::now());
      if (times.size() == 30) done.set_value();
    }
    std::this_thread::sleep_for(8ms);
  });
  done.get_future().wait();
  timer->cancel();
  // The thirtieth run is due at start + 300 ms.
  EXPECT_LT(times[29] - start, 450ms);
}

}  // namespace
}  // namespace vellmore
