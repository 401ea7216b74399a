// Pointer blending and frame placement: pixel arithmetic without an X server.
#include <gtest/gtest.h>

#include <vector>

#include "platform/stream/frame_geometry.h"
#include "platform/stream/cursor_blend.h"

namespace vellmore::stream {
namespace {

struct Frame {
  int32_t width, height;
  std::vector<uint8_t> bgra;
  Frame(int32_t w, int32_t h, uint8_t fill) : width(w), height(h), bgra(static_cast<size_t>(w * h * 4), fill) {}
  FrameView view() { return {bgra.data(), width, height, width * 4}; }
  const uint8_t* at(int32_t x, int32_t y) const { return bgra.data() + (y * width + x) * 4; }
};

TEST(CursorBlend, PremultipliedPixelsBlendOverTheFrame) {
  Frame frame(4, 1, 200);
  // Opaque red, half-transparent white (premultiplied 128), fully transparent.
  const std::vector<uint32_t> cursor = {0xFFFF0000u, 0x80808080u, 0x00000000u};
  blendCursor(frame.view(), {cursor.data(), 3, 1}, 0, 0, 1, 1);
  EXPECT_EQ(frame.at(0, 0)[2], 255);  // red
  EXPECT_EQ(frame.at(0, 0)[1], 0);
  EXPECT_EQ(frame.at(0, 0)[0], 0);
  EXPECT_EQ(frame.at(1, 0)[0], 128 + 200 * 127 / 255 + 1);  // 128 + 200 * (1 - 128/255), rounded
  EXPECT_EQ(frame.at(2, 0)[0], 200);  // untouched
  EXPECT_EQ(frame.at(3, 0)[0], 200);
}

TEST(CursorBlend, ClipsAtTheFrameEdgesAndScales) {
  Frame frame(4, 4, 0);
  const std::vector<uint32_t> cursor(4, 0xFFFFFFFFu);  // 2 x 2 white
  // Half off the top-left corner: only pixel (0, 0) is covered.
  blendCursor(frame.view(), {cursor.data(), 2, 2}, -1, -1, 1, 1);
  EXPECT_EQ(frame.at(0, 0)[0], 255);
  EXPECT_EQ(frame.at(1, 0)[0], 0);
  EXPECT_EQ(frame.at(0, 1)[0], 0);
  // Off the bottom-right corner: only pixel (3, 3).
  blendCursor(frame.view(), {cursor.data(), 2, 2}, 3, 3, 1, 1);
  EXPECT_EQ(frame.at(3, 3)[0], 255);
  EXPECT_EQ(frame.at(2, 3)[0], 0);
  // Half scale: the 2 x 2 cursor covers one pixel.
  Frame small(4, 4, 0);
  blendCursor(small.view(), {cursor.data(), 2, 2}, 1, 1, 0.5, 0.5);
  EXPECT_EQ(small.at(1, 1)[0], 255);
  EXPECT_EQ(small.at(2, 1)[0], 0);
  EXPECT_EQ(small.at(1, 2)[0], 0);
  // Entirely outside: nothing changes, nothing crashes.
  Frame outside(4, 4, 7);
  blendCursor(outside.view(), {cursor.data(), 2, 2}, 100, -50, 1, 1);
  EXPECT_EQ(outside.bgra, std::vector<uint8_t>(64, 7));
}

TEST(FramePlacement, WindowsKeepTheirAspectRatioCentred) {
  struct Case {
    int32_t sourceWidth, sourceHeight;
    PixelRect expected;
  };
  for (const auto& c : std::vector<Case>{{300, 200, {0, 0, 300, 200}},
                                         {150, 200, {75, 0, 150, 200}},
                                         {600, 200, {0, 50, 300, 100}},
                                         {3000, 2000, {0, 0, 300, 200}},
                                         {0, 200, {}}}) {
    EXPECT_EQ(fitDestination(300, 200, c.sourceWidth, c.sourceHeight), c.expected)
        << c.sourceWidth << "x" << c.sourceHeight;
  }
}

TEST(FramePlacement, ADestinationRectIsClippedToTheFrame) {
  EXPECT_EQ(displayDestination(640, 480, std::nullopt), (PixelRect{0, 0, 640, 480}));
  EXPECT_EQ(displayDestination(640, 480, Rect{10, 20, 100, 50}), (PixelRect{10, 20, 100, 50}));
  EXPECT_EQ(displayDestination(640, 480, Rect{600, 400, 100, 100}), (PixelRect{600, 400, 40, 80}));
  EXPECT_TRUE(displayDestination(640, 480, Rect{700, 0, 10, 10}).empty());
}

}  // namespace
}  // namespace vellmore::stream
