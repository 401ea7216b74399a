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
  const double leftBefore = input->secondsSinceLastEvent(kLeft);
  EXPECT_GE(leftBefore, kNeverPressed);
  EXPECT_GE(input->secondsSinceLastEvent(kRight), kNeverPressed);
  EXPECT_GT(input->secondsSinceLastEvent(kLeft), leftBefore);  // only grows

  click(xvfb, "1");
  ASSERT_TRUE(waitUntil([&] { return input->secondsSinceLastEvent(kLeft) < 1.0; }));
  EXPECT_GE(input->secondsSinceLastEvent(kRight), kNeverPressed);

  const double leftAfterClick = input->secondsSinceLastEvent(kLeft);
  click(xvfb, "3");
  ASSERT_TRUE(waitUntil([&] { return input->secondsSinceLastEvent(kRight) < 1.0; }));
  EXPECT_GT(input->secondsSinceLastEvent(kLeft), leftAfterClick);  // left untouched, still ageing

  click(xvfb, "2");  // middle: watched by nobody
  const double right = input->secondsSinceLastEvent(kRight);
  const double leftBeforeSecondClick = input->secondsSinceLastEvent(kLeft);
  click(xvfb, "1");
  ASSERT_TRUE(waitUntil([&] { return input->secondsSinceLastEvent(kLeft) < leftBeforeSecondClick; }));
  EXPECT_GT(input->secondsSinceLastEvent(kRight), right);
}

TEST(X11InputState, ThePressListenerHearsWatchedButtonsAfterTheirPressIsRecorded) {
  testing::Xvfb xvfb;
  auto input = makeX11InputState(xvfb.display());
  std::mutex mutex;
  std::vector<double> leftAgesHeard;  // the left button's age when the listener was called
  input->setPressListener([&] {
    std::lock_guard guard(mutex);
    leftAgesHeard.push_back(input->secondsSinceLastEvent(kLeft));
  });
  auto heard = [&] {
    std::lock_guard guard(mutex);
    return leftAgesHeard;
  };
  EXPECT_GE(input->secondsSinceLastEvent(kLeft), kNeverPressed);  // starts listening

  click(xvfb, "2");  // middle: no word
  click(xvfb, "1");
  ASSERT_TRUE(waitUntil([&] { return !heard().empty(); }));
  ASSERT_EQ(heard().size(), 1u);
  EXPECT_LT(heard()[0], 1.0);
  click(xvfb, "3");
  ASSERT_TRUE(waitUntil([&] { return heard().size() == 2; }));

  input->setPressListener({});
  const double leftBefore = input->secondsSinceLastEvent(kLeft);
  click(xvfb, "1");
  ASSERT_TRUE(waitUntil([&] { return input->secondsSinceLastEvent(kLeft) < leftBefore; }));
  EXPECT_EQ(heard().size(), 2u);
}

TEST(X11InputState, LostOrMissingDisplayOnlyStopsUpdates) {
  auto unreachable = makeX11InputState(":65000");
  EXPECT_GE(unreachable->secondsSinceLastEvent(kLeft), kNeverPressed);

  testing::Xvfb xvfb;
  auto input = makeX11InputState(xvfb.display());
  EXPECT_GE(input->secondsSinceLastEvent(kLeft), kNeverPressed);  // first use: starts listening
  click(xvfb, "1");
  ASSERT_TRUE(waitUntil([&] { return input->secondsSinceLastEvent(kLeft) < 1.0; }));
  xvfb.kill();
  const double age = input->secondsSinceLastEvent(kLeft);
  EXPECT_GT(input->secondsSinceLastEvent(kLeft), age);
  // Destruction after the server went away joins the event thread without hanging.
  input.reset();
}

}  // namespace
}  // namespace vellmore
