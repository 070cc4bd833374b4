// Picture.h - pictures of the library's resources as colour indices.
// The indices are of the standard 16-colour palette; also the lamp drawn from its description.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace Resources {

// The standard 16-colour palette, in its usual order.
enum TColourIndex : std::uint8_t {
  Black, Maroon, Green, Olive, Navy, Purple, Teal, Silver, Gray, Red, Lime, Yellow, Blue, Fuchsia, Aqua, White
};

struct TRgb {
  std::uint8_t Red, Green, Blue;
  bool operator==(const TRgb&) const = default;
};

inline constexpr std::array<TRgb, 16> StandardPalette = {{
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},  {0, 0, 128},   {128, 0, 128},
    {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
}};

// A picture of colour indices, row after row from the top.
class TPicture {
public:
  TPicture(int width, int height, TColourIndex ground)
      : FWidth(width), FHeight(height), FPixels(std::size_t(width) * std::size_t(height), ground) {}

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  TColourIndex At(int x, int y) const { return FPixels[std::size_t(y) * std::size_t(FWidth) + std::size_t(x)]; }
  // Pixels outside the picture are left out.
  void Set(int x, int y, TColourIndex colour);

private:
  int FWidth, FHeight;
  std::vector<TColourIndex> FPixels;
};

// The two shades of a lamp.
struct TLampColours {
  TColourIndex Rim;     // the dark shade
  TColourIndex Centre;  // the bright one
};
inline constexpr TLampColours RedLamp = {Maroon, Red};
inline constexpr TLampColours YellowLamp = {Olive, Yellow};
inline constexpr TLampColours GreenLamp = {Green, Lime};

// The lamp on a light grey square of `size` pixels, its disc's top-left corner at (left, top):
// a disc 14 pixels across, its outline cut to an octagon; a rim about two pixels wide in the
// dark shade around a bright centre that spans 10 × 10 pixels from two pixels in, its corners
// cut likewise; and a black shadow, the disc moved two pixels right and down, along the lower
// and right side. At (4, 4) on 24 × 24 the shadow reaches (19, 19) with its bounding square.
TPicture Lamp(int size, int left, int top, TLampColours colours);

}  // namespace Resources
