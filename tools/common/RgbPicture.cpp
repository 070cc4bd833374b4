// RgbPicture.cpp - the component's painted picture.
// And what is done to a picture before it is written.
#include <cstddef>

#include "KM2208.h"
#include "PngFile.h"
#include "platform/window/WinApi.h"

namespace Tool {

// Nearest-neighbour enlargement by a whole factor: each source pixel becomes a block of scale by
// scale equal pixels, so a 2x1 picture at scale 3 becomes 6x3. With scale 0 both sizes are 0, the
// loops never run and no division by zero happens.
TRgbPicture Scaled(const TRgbPicture& picture, int scale) {
  TRgbPicture scaled{picture.Width * scale, picture.Height * scale, {}};
  scaled.Pixels.reserve(std::size_t(scaled.Width) * std::size_t(scaled.Height) * 3);
  for (int y = 0; y < scaled.Height; ++y)
    for (int x = 0; x < scaled.Width; ++x) {
      // Integer division maps a target position back to its source pixel, and 3 bytes make one
      // pixel. With width 2 and scale 3, x 4 and y 2 give row 0, column 1, so byte 3.
      const std::size_t from = (std::size_t(y / scale) * std::size_t(picture.Width) + std::size_t(x / scale)) * 3;
      scaled.Pixels.insert(scaled.Pixels.end(), picture.Pixels.begin() + std::ptrdiff_t(from),
                           picture.Pixels.begin() + std::ptrdiff_t(from + 3));
    }
  return scaled;
}

TRgbPicture PaintedPicture(KM2208::TKM2208& component) {
  using namespace Platform::Win32;
  TRgbPicture picture;
  picture.Width = component.GetWidth();
  picture.Height = component.GetHeight();
  // Painted into a bitmap in memory, not into a window: a picture for a file needs no display.
#ifdef _WIN32
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = picture.Width;
  info.bmiHeader.biHeight = -picture.Height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
#else
  HBITMAP bitmap = CreateBitmap(picture.Width, picture.Height, 1, 32, nullptr);
#endif
  HDC dc = CreateCompatibleDC(nullptr);
  // Either call can fail alone, so whichever handle was made is freed here. The caller gets a 0x0
  // picture without pixels as the sign of failure.
  if (bitmap == nullptr || dc == nullptr) {
    if (dc != nullptr) DeleteDC(dc);
    if (bitmap != nullptr) DeleteObject(bitmap);
    picture.Pixels.clear();
    picture.Width = picture.Height = 0;
    return picture;
  }
  // Drawing on a memory DC lands in the bitmap selected into it; the earlier object is kept to be
  // put back before the clean-up.
  HGDIOBJ previous = SelectObject(dc, bitmap);
  component.PaintTo(dc, 0, 0);
  for (int y = 0; y < picture.Height; ++y)
    for (int x = 0; x < picture.Width; ++x) {
      const COLORREF colour = GetPixel(dc, x, y);
      picture.Pixels.insert(picture.Pixels.end(), {GetRValue(colour), GetGValue(colour), GetBValue(colour)});
    }
  // The bitmap must leave the DC first: GDI does not delete a bitmap that is still selected into
  // one.
  SelectObject(dc, previous);
  DeleteDC(dc);
  DeleteObject(bitmap);
  return picture;
}

}  // namespace Tool
