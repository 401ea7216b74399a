#include "platform/x11/x11_input_state.h"

#include <gtest/gtest.h>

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
  const double leftBeforeSecondClick = input->secondsSinceLastPress(kLeft);
  click(xvfb, "1");
  ASSERT_TRUE(waitUntil([&] { return input->secondsSinceLastPress(kLeft) < leftBeforeSecondClick; }));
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
  const double leftBefore = input->secondsSinceLastPress(kLeft);
  click(xvfb, "1");
  ASSERT_TRUE(waitUntil([&] { return input->secondsSinceLastPress(kLeft) < leftBefore; }));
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
