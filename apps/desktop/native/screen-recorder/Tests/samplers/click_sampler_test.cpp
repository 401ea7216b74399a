#include "samplers/click_sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <tuple>

#include "samplers/sampler_fakes.h"
#include "support/captured_host.h"

namespace vellmore {
namespace {

using namespace std::chrono_literals;
using testing::CapturedHost;
using testing::FakeClock;
using testing::FakeInputState;
using testing::waitUntil;

constexpr auto kLeft = MouseEventType::LeftMouseDown;
constexpr auto kRight = MouseEventType::RightMouseDown;

// A sampler whose ticks the test drives: started (seeded, enabled) and then stopped, so
// its own timer never polls again and tick() is called by hand.
class ClickSamplerLogic : public ::testing::Test {
 protected:
  void startDetached() {
    sampler->start();
    sampler->stop();
  }
  std::vector<nlohmann::json> clicks() { return host.eventsOfType("click"); }

  FakeInputState input{5.0};
  FakeClock clock;
  CapturedHost host;
  TimerService timers;
  std::shared_ptr<ClickSampler> sampler = ClickSampler::create(input, clock, host.channel(), timers);
};

TEST_F(ClickSamplerLogic, PressBeforeStartIsNotReported) {
  input.setAge(kLeft, 0.05);  // pressed 50 ms before start
  startDetached();
  input.advance(0.016);
  sampler->tick();
  EXPECT_TRUE(clicks().empty());
}

TEST_F(ClickSamplerLogic, EqualOrGrowingReadingsGiveNoEvent) {
  startDetached();
  sampler->tick();  // equal to the seed
  sampler->tick();
  input.advance(0.016);
  sampler->tick();
  EXPECT_TRUE(clicks().empty());
}

TEST_F(ClickSamplerLogic, FirstTickWithoutSeedOnlyRecordsTheReading) {
  sampler->setEnabled(true);
  input.setAge(kLeft, 0.001);
  sampler->tick();
  EXPECT_TRUE(clicks().empty());
  input.setAge(kLeft, 0.0005);
  sampler->tick();
  EXPECT_EQ(clicks().size(), 1u);
}

TEST_F(ClickSamplerLogic, PressWhileDisabledIsAbsorbedAndLaterPressReported) {
  startDetached();
  sampler->setEnabled(false);
  input.setAge(kLeft, 0.004);
  sampler->tick();
  sampler->setEnabled(true);
  input.advance(0.016);
  sampler->tick();
  EXPECT_TRUE(clicks().empty());

  input.setAge(kLeft, 0.003);
  sampler->tick();
  ASSERT_EQ(clicks().size(), 1u);
  EXPECT_EQ(clicks()[0]["button"], "left");
}

TEST_F(ClickSamplerLogic, BothButtonsInOneTickReportLeftThenRight) {
  startDetached();
  clock.setWallSeconds(1000.5);
  input.setAge(kRight, 0.002);
  input.setAge(kLeft, 0.010);
  sampler->tick();
  const auto lines = host.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"type":"click","t":1000490,"button":"left"})");
  EXPECT_EQ(lines[1], R"({"type":"click","t":1000498,"button":"right"})");
}

TEST_F(ClickSamplerLogic, PressTimeTruncatesNowAndAgeSeparately) {
  struct Case {
    const char* name;
    double now;
    double age;
    int64_t t;
  };
  const Case cases[] = {
      {"250 ms before the tick", 1734512345.678, 0.25, static_cast<int64_t>(1734512345.678 * 1000.0) - 250},
      // trunc(1000000.1) - trunc(250.9) = 999750; truncating the difference would give 999749.
      {"separate truncation", 1000.0001, 0.2509, 999750},
      {"sub-millisecond age", 1000.0, 0.0004, 1000000},
  };
  startDetached();
  for (const auto& c : cases) {
    host.clear();
    input.setAge(kLeft, 5.0);
    sampler->tick();
    clock.setWallSeconds(c.now);
    input.setAge(kLeft, c.age);
    sampler->tick();
    ASSERT_EQ(clicks().size(), 1u) << c.name;
    EXPECT_EQ(clicks()[0]["t"].get<int64_t>(), c.t) << c.name;
  }
}

TEST(ClickSampler, TimerReportsPressesUntilStopped) {
  FakeInputState input{5.0};
  FakeClock clock;
  CapturedHost host;
  TimerService timers;
  auto sampler = ClickSampler::create(input, clock, host.channel(), timers);
  sampler->start();
  EXPECT_TRUE(sampler->isSampling());
  EXPECT_TRUE(sampler->isEnabled());

  input.setAge(kRight, 0.001);
  ASSERT_TRUE(waitUntil([&] { return host.eventsOfType("click").size() == 1; }));
  EXPECT_EQ(host.eventsOfType("click")[0]["button"], "right");

  sampler->stop();
  EXPECT_FALSE(sampler->isSampling());
  const int queriesAtStop = input.queries();
  input.setAge(kLeft, 0.0001);
  std::this_thread::sleep_for(80ms);  // five periods
  EXPECT_EQ(input.queries(), queriesAtStop);
  EXPECT_EQ(host.eventsOfType("click").size(), 1u);

  sampler->start();  // a stopped sampler is never restarted
  EXPECT_FALSE(sampler->isSampling());
}

// With press notifications nothing polls: each press told of is read at once, by the
// sampler's own thread, with the same time and enabling rules as a poll.
TEST(ClickSampler, NotifiedPressesAreReportedWithoutPollingUntilStopped) {
  FakeInputState input{5.0, FakeInputState::Ages::Growing};
  FakeClock clock;
  CapturedHost host;
  TimerService timers;
  auto sampler = ClickSampler::create(input, clock, host.channel(), timers, ClickTrigger::PressNotifications);
  input.press(kLeft, 0.5);  // before start: never reported
  sampler->start();
  ASSERT_TRUE(sampler->isSampling());
  EXPECT_TRUE(input.hasListener());
  const int seeded = input.queries();
  EXPECT_EQ(seeded, 2);
  std::this_thread::sleep_for(50ms);  // three polling periods
  EXPECT_EQ(input.queries(), seeded);

  clock.setWallSeconds(2000.0);
  input.press(kRight, 0.004);
  ASSERT_TRUE(waitUntil([&] { return host.eventsOfType("click").size() == 1; }));
  const auto first = host.eventsOfType("click").front();
  EXPECT_EQ(first["button"], "right");
  // The press time: 4 ms before now, less the little the reading came after the press.
  EXPECT_LE(first["t"].get<int64_t>(), 1999996);
  EXPECT_GE(first["t"].get<int64_t>(), 1999900);

  // Absorbed while disabled, as a poll would.
  sampler->setEnabled(false);
  input.press(kLeft, 0.002);
  ASSERT_TRUE(waitUntil([&] { return input.queries() >= seeded + 4; }));
  sampler->setEnabled(true);
  input.setAge(kLeft, 1.0);  // only older: no new press
  input.press(kRight, 0.001);
  ASSERT_TRUE(waitUntil([&] { return host.eventsOfType("click").size() == 2; }));
  EXPECT_EQ(host.eventsOfType("click")[1]["button"], "right");

  sampler->stop();
  EXPECT_FALSE(sampler->isSampling());
  EXPECT_FALSE(input.hasListener());
  const int queriesAtStop = input.queries();
  input.press(kLeft, 0.0001);
  sampler->start();  // a stopped sampler is never restarted
  EXPECT_FALSE(input.hasListener());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(input.queries(), queriesAtStop);
  EXPECT_EQ(host.eventsOfType("click").size(), 2u);
}

// Between notified presses nothing reads the counters, so a press must be told from the
// previous reading as it has aged since: here the second press is read 4 ms after it
// happened, later than the first one was (1 ms), as on a busy machine.
TEST(ClickSampler, ANotifiedPressReadLaterThanThePreviousOneIsReported) {
  FakeInputState input{5.0, FakeInputState::Ages::Growing};
  FakeClock clock;
  CapturedHost host;
  TimerService timers;
  auto sampler = ClickSampler::create(input, clock, host.channel(), timers, ClickTrigger::PressNotifications);
  sampler->start();
  for (const auto& [button, firstAge, secondAge] :
       {std::tuple{kLeft, 0.001, 0.004}, std::tuple{kRight, 0.0005, 0.2}}) {
    const size_t before = host.eventsOfType("click").size();
    input.press(button, firstAge);
    ASSERT_TRUE(waitUntil([&] { return host.eventsOfType("click").size() == before + 1; }));
    std::this_thread::sleep_for(300ms);
    input.press(button, secondAge);
    ASSERT_TRUE(waitUntil([&] { return host.eventsOfType("click").size() == before + 2; }));
  }
  sampler->stop();
  EXPECT_EQ(host.eventsOfType("click").size(), 4u);
}

// stop() racing a stream of notified presses: nothing is read or emitted once it returns,
// and destroying a running sampler ends its thread and removes its listener.
TEST(ClickSampler, NoNotifiedPressIsReadAfterStopReturns) {
  FakeInputState input{5.0, FakeInputState::Ages::Growing};
  FakeClock clock;
  CapturedHost host;
  TimerService timers;
  for (int round = 0; round < 50; ++round) {
    auto sampler = ClickSampler::create(input, clock, host.channel(), timers, ClickTrigger::PressNotifications);
    sampler->start();
    std::atomic<bool> pressing{true};
    std::thread presser([&] {
      for (double age = 0.5; pressing; age /= 2) input.press(kLeft, age);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    if (round % 2 == 0) {
      sampler->stop();
    } else {
      sampler.reset();
    }
    const int queries = input.queries();
    const size_t lines = host.lines().size();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(input.queries(), queries) << "round " << round;
    EXPECT_EQ(host.lines().size(), lines) << "round " << round;
    pressing = false;
    presser.join();
    EXPECT_FALSE(input.hasListener());
  }
}

TEST(ClickSampler, DestroyingTheSamplerEndsPolling) {
  FakeInputState input;
  FakeClock clock;
  CapturedHost host;
  TimerService timers;
  auto sampler = ClickSampler::create(input, clock, host.channel(), timers);
  sampler->start();
  ASSERT_TRUE(waitUntil([&] { return input.queries() > 2; }));
  sampler.reset();
  const int queries = input.queries();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(input.queries(), queries);
}

TEST(ClickSampler, StopRacingStartNeverLeavesATimerRunning) {
  FakeInputState input;
  FakeClock clock;
  CapturedHost host;
  TimerService timers;
  // Kept alive so a leaked timer would keep ticking (the weak reference would not end it).
  std::vector<std::shared_ptr<ClickSampler>> samplers;
  for (int round = 0; round < 300; ++round) {
    auto sampler = ClickSampler::create(input, clock, host.channel(), timers);
    samplers.push_back(sampler);
    std::latch go(2);
    std::thread starter([&] {
      go.arrive_and_wait();
      sampler->start();
    });
    std::thread stopper([&] {
      go.arrive_and_wait();
      sampler->stop();
    });
    starter.join();
    stopper.join();
    ASSERT_FALSE(sampler->isSampling()) << "round " << round;
  }
  const int queries = input.queries();
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(input.queries(), queries);
}

}  // namespace
}  // namespace vellmore
