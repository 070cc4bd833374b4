// RgbPicture.cpp - the component's painted picture, and what is done to a picture before it is written.
#include <cstddef>

#include "KM2208.h"
#include "PngFile.h"
#include "platform/window/WinApi.h"

namespace Tool {

TRgbPicture Scaled(const TRgbPicture& picture, int scale) {
  TRgbPicture scaled{picture.Width * scale, picture.Height * scale, {}};
  scaled.Pixels.reserve(std::size_t(scaled.Width) * std::size_t(scaled.Height) * 3);
  for (int y = 0; y < scaled.Height; ++y)
    for (int x = 0; x < scaled.Width; ++x) {
      const std::size_t from = (std::size_t(y / scale) * std::size_t(picture.Width) + std::size_t(x / scale)) * 3;
      scaled.Pixels.insert(scaled.Pixels.end(), picture.Pixels.begin() + std::ptrdiff_t(from),
                           picture.Pixels.begin() + std::ptrdiff_t(from + 3));
    }
  return scaled;
}

TRgbPicture PaintedPicture(KM2208::TKM2208& component) {
  using namespace Platform::Win32;
  TRgbPicture picture;
  // The component's window is a surface of its own size; its paint cycle paints it.
  HWND window = component.GetHandle();
  component.Update();
  RECT client{};
  GetClientRect(window, &client);
  picture.Width = client.right;
  picture.Height = client.bottom;
  HDC dc = GetDC(window);
  for (int y = 0; y < picture.Height; ++y)
    for (int x = 0; x < picture.Width; ++x) {
      const COLORREF colour = GetPixel(dc, x, y);
      picture.Pixels.insert(picture.Pixels.end(), {GetRValue(colour), GetGValue(colour), GetBValue(colour)});
    }
  ReleaseDC(window, dc);
  return picture;
}

}  // namespace Tool
