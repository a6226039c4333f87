// The window's start-up placeholder, drawn off screen: the background colour
// the window is given, and the brand mark in the middle.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "shell/window.h"

namespace zentora::shell {
namespace {

struct Pixel {
  int r, g, b;
};

Pixel At(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  uint32_t argb = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
  return Pixel{static_cast<int>((argb >> 16) & 0xff), static_cast<int>((argb >> 8) & 0xff),
               static_cast<int>(argb & 0xff)};
}

TEST(StartupPlaceholder, BackgroundWithTheBrandMarkInTheMiddle) {
  constexpr int kWidth = 1120, kHeight = 720;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  DrawStartupPlaceholder(cr, kWidth, kHeight, Color{246, 248, 251, 255});
  cairo_destroy(cr);

  for (auto [x, y] : {std::pair{0, 0}, std::pair{kWidth - 1, kHeight - 1}, std::pair{kWidth / 2, 100}}) {
    const Pixel p = At(surface, x, y);
    EXPECT_EQ(p.r, 246) << x << "," << y;
    EXPECT_EQ(p.g, 248) << x << "," << y;
    EXPECT_EQ(p.b, 251) << x << "," << y;
  }
  // The mark's top-left inside its rounded square: the gradient's blue end.
  const Pixel corner = At(surface, kWidth / 2 - 22, kHeight / 2 - 22);
  EXPECT_LT(corner.r, 140);
  EXPECT_GT(corner.b, 240);
  // Its lens ring is white.
  const Pixel ring = At(surface, kWidth / 2 - 32 + static_cast<int>(20 * 64 / 36.0) - 2,
                        kHeight / 2 - 32 + static_cast<int>((19 - 8.5 - 2) * 64 / 36.0));
  EXPECT_GT(ring.r, 200);
  EXPECT_GT(ring.g, 200);
  cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace zentora::shell
