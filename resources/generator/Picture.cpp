// Picture.cpp - the lamp, pixel by pixel, from its description.
#include "Picture.h"

namespace Resources {

void TPicture::Set(int x, int y, TColourIndex colour) {
  if (x < 0 || y < 0 || x >= FWidth || y >= FHeight) return;
  FPixels[std::size_t(y) * std::size_t(FWidth) + std::size_t(x)] = colour;
}

namespace {

// Whether (x, y) lies in the square of `side` pixels from (left, top) with its four corners
// cut: a pixel is cut when its steps to the nearest corner, across and down, add up to less
// than `cut`.
bool InCutSquare(int x, int y, int left, int top, int side, int cut) {
  const int across = x - left;
  const int down = y - top;
  if (across < 0 || down < 0 || across >= side || down >= side) return false;
  const int fromLeft = across, fromRight = side - 1 - across;
  const int fromTop = down, fromBottom = side - 1 - down;
  return fromLeft + fromTop >= cut && fromRight + fromTop >= cut && fromLeft + fromBottom >= cut &&
         fromRight + fromBottom >= cut;
}

constexpr int DiscSide = 14;
constexpr int DiscCut = 4;     // rows of 6, 8, 10, 12, then 14 pixels at the top
constexpr int CentreInset = 2;  // the rim's width along the sides
constexpr int CentreSide = 10;
constexpr int CentreCut = 3;    // keeps the rim about two pixels wide along the cut corners too
constexpr int ShadowOffset = 2;

}  // namespace

TPicture Lamp(int size, int left, int top, TLampColours colours) {
  TPicture picture(size, size, Silver);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (InCutSquare(x, y, left, top, DiscSide, DiscCut)) {
        const bool centre = InCutSquare(x, y, left + CentreInset, top + CentreInset, CentreSide, CentreCut);
        picture.Set(x, y, centre ? colours.Centre : colours.Rim);
      } else if (InCutSquare(x, y, left + ShadowOffset, top + ShadowOffset, DiscSide, DiscCut)) {
        picture.Set(x, y, Black);
      }
    }
  }
  return picture;
}

}  // namespace Resources
