#include "platform/x11/x11_input_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "samplers/sampler_fakes.h"
#include "support/subprocess.h"
#include "support/xvfb.h"

namespace vellmore {
namespace {

using testing::runCommand;
using testing::waitUntil;

constexpr auto kLeft = MouseEventType::LeftMouseDown;
constexpr auto kRight = MouseEventType::RightMouseDown;
constexpr double kNeverPressed = 1e6;  // the age floor before a first press, seconds

void click(const testing::Xvfb& xvfb, const char* button) {
  ASSERT_EQ(runCommand({"xdotool", "click", button}, {{"DISPLAY", xvfb.display()}}).status, 0);
}

// A button's age, and the steady clock (CLOCK_MONOTONIC, the input state's too) read after it.
struct PressReading {
  double age = 0;
  std::chrono::steady_clock::time_point readBy;
};
PressReading readPress(InputState& input, MouseEventType type) {
  const double age = input.secondsSinceLastPress(type);
  return {age, std::chrono::steady_clock::now()};
}
// Whether `type` was pressed after the press `before` was read for. Ages keep growing while
// the test waits (and an xdotool run may end long after its press on a busy machine), so
// this compares the presses' times, not the ages.
bool pressedAfter(InputState& input, MouseEventType type, const PressReading& before) {
  const auto askedAt = std::chrono::steady_clock::now();
  const double age = input.secondsSinceLastPress(type);
  return age < before.age + std::chrono::duration<double>(askedAt - before.readBy).count();
}

TEST(X11InputState, PressesResetTheirButtonsAgeOnly) {
  testing::Xvfb xvfb;
  auto input = makeX11InputState(xvfb.display());
  const double leftBefore = input->secondsSinceLastPress(kLeft);
  EXPECT_GE(leftBefore, kNeverPressed);
  EXPECT_GE(input->secondsSinceLastPress(kRight), kNeverPressed);
  EXPECT_GT(input->secondsSinceLastPress(kLeft), leftBefore);  // only grows

  click(xvfb, "1");
  ASSERT_TRUE(waitUntil([&] { return input->secondsSinceLastPress(kLeft) < 1.0; }));
  EXPECT_GE(input->secondsSinceLastPress(kRight), kNeverPressed);

  const double leftAfterClick = input->secondsSinceLastPress(kLeft);
  click(xvfb, "3");
  ASSERT_TRUE(waitUntil([&] { return input->secondsSinceLastPress(kRight) < 1.0; }));
  EXPECT_GT(input->secondsSinceLastPress(kLeft), leftAfterClick);  // left untouched, still ageing

  click(xvfb, "2");  // middle: watched by nobody
  const double right = input->secondsSinceLastPress(kRight);
  const PressReading leftBeforeSecondClick = readPress(*input, kLeft);
  click(xvfb, "1");
  ASSERT_TRUE(waitUntil([&] { return pressedAfter(*input, kLeft, leftBeforeSecondClick); }));
  EXPECT_GT(input->secondsSinceLastPress(kRight), right);
}

TEST(X11InputState, ThePressListenerHearsWatchedButtonsAfterTheirPressIsRecorded) {
  testing::Xvfb xvfb;
  auto input = makeX11InputState(xvfb.display());
  std::mutex mutex;
  std::vector<double> leftAgesHeard;  // the left button's age when the listener was called
  input->setPressListener([&] {
    std::lock_guard guard(mutex);
    leftAgesHeard.push_back(input->secondsSinceLastPress(kLeft));
  });
  auto heard = [&] {
    std::lock_guard guard(mutex);
    return leftAgesHeard;
  };
  EXPECT_GE(input->secondsSinceLastPress(kLeft), kNeverPressed);  // starts listening

  click(xvfb, "2");  // middle: no word
  click(xvfb, "1");
  ASSERT_TRUE(waitUntil([&] { return !heard().empty(); }));
  ASSERT_EQ(heard().size(), 1u);
  EXPECT_LT(heard()[0], 1.0);
  click(xvfb, "3");
  ASSERT_TRUE(waitUntil([&] { return heard().size() == 2; }));

  input->setPressListener({});
  const PressReading leftBefore = readPress(*input, kLeft);
  click(xvfb, "1");
  ASSERT_TRUE(waitUntil([&] { return pressedAfter(*input, kLeft, leftBefore); }));
  EXPECT_EQ(heard().size(), 2u);
}

TEST(X11InputState, LostOrMissingDisplayOnlyStopsUpdates) {
  auto unreachable = makeX11InputState(":65000");
  EXPECT_GE(unreachable->secondsSinceLastPress(kLeft), kNeverPressed);

  testing::Xvfb xvfb;
  auto input = makeX11InputState(xvfb.display());
  EXPECT_GE(input->secondsSinceLastPress(kLeft), kNeverPressed);  // first use: starts listening
  click(xvfb, "1");
  ASSERT_TRUE(waitUntil([&] { return input->secondsSinceLastPress(kLeft) < 1.0; }));
  xvfb.kill();
  const double age = input->secondsSinceLastPress(kLeft);
  EXPECT_GT(input->secondsSinceLastPress(kLeft), age);
  // Destruction after the server went away joins the event thread without hanging.
  input.reset();
}

}  // namespace
}  // namespace vellmore
