// PixelSurface.h - a memory device context on a bitmap of its own, read back pixel by pixel.
// For drawing tests on every target.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/window/WinApi.h"

namespace Testing {

// A memory device context with a 32-bit bitmap of `width` × `height` selected, filled with
// `ground`. The same on Windows (GDI) and on POSIX (the stand-in).
class TPixelSurface {
public:
  TPixelSurface(int width, int height, Platform::Win32::COLORREF ground);
  ~TPixelSurface();
  TPixelSurface(const TPixelSurface&) = delete;
  TPixelSurface& operator=(const TPixelSurface&) = delete;

  Platform::Win32::HDC Dc() const { return FDc; }
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  Platform::Win32::COLORREF Pixel(int x, int y) const;
  void Fill(Platform::Win32::COLORREF color);

  // The surface as rows of characters, one per pixel, by `legend`; '?' for other colours.
  std::vector<std::string> Picture(const std::map<Platform::Win32::COLORREF, char>& legend) const;

private:
  int FWidth, FHeight;
  Platform::Win32::HDC FDc = nullptr;
  Platform::Win32::HBITMAP FBitmap = nullptr;
  Platform::Win32::HGDIOBJ FPrevious = nullptr;
};

// Prints a picture one row a line, for failure messages.
std::string Rows(const std::vector<std::string>& picture);

}  // namespace Testing
