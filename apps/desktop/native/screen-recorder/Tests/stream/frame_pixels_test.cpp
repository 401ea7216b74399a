// Pointer blending, frame placement and the pixel passes on a slot: pixel arithmetic without
// an X server or a compositor.
#include <gtest/gtest.h>

#include <vector>

#include "platform/stream/cursor_blend.h"
#include "platform/stream/frame_geometry.h"
#include "platform/stream/frame_pixels.h"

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

TEST(FramePixels, APlacedPictureFillsItsPlaceAndBlackensTheBarsOfAnEarlierOne) {
  Frame source(2, 2, 0);
  for (int i = 0; i < 4; ++i) {
    uint8_t* pixel = source.bgra.data() + i * 4;
    pixel[2] = 0xC0;  // red, with an alpha the pass leaves alone
    pixel[3] = 0x80;
  }
  const SourcePixels pixels{source.bgra.data(), 2, 2, 8};
  const struct {
    const char* name;
    int32_t frameWidth;
    PixelRect destination;
  } cases[] = {
      {"scaled into a letterbox", 8, fitDestination(8, 4, 2, 2)},  // 4x4 at x = 2
      {"copied at its own size", 2, fitDestination(2, 2, 2, 2)},
  };
  for (const auto& c : cases) {
    Frame frame(c.frameWidth, c.frameWidth == 8 ? 4 : 2, 0x55);  // the last picture's pixels
    placeScaled(pixels, frame.view(), c.destination);
    for (int32_t y = 0; y < frame.height; ++y)
      for (int32_t x = 0; x < frame.width; ++x) {
        const bool inside = x >= c.destination.x && x < c.destination.x + c.destination.width;
        const uint8_t* pixel = frame.at(x, y);
        // libyuv's bilinear scaling may lose a few levels.
        const std::vector<int> expected = inside ? std::vector<int>{0, 0, 0xC0, 0x80} : std::vector<int>{0, 0, 0, 0xFF};
        for (size_t channel = 0; channel < 4; ++channel)
          EXPECT_NEAR(pixel[channel], expected[channel], inside ? 3 : 0) << c.name << " at " << x << "," << y;
      }
  }
}

TEST(FramePixels, TheOpaquePassSetsAlphaOnlyInsideEachRow) {
  std::vector<uint8_t> rows(2 * 12, 0x10);  // two rows of two pixels and 4 bytes of padding
  makeOpaque(FrameView{rows.data(), 2, 2, 12});
  for (size_t i = 0; i < rows.size(); ++i) {
    const bool alpha = i % 12 < 8 && i % 4 == 3;
    EXPECT_EQ(rows[i], alpha ? 0xFF : 0x10) << "byte " << i;
  }
}

}  // namespace
}  // namespace vellmore::stream
