// PngFile.h - RGB pictures.
// The component's, scaled, and written as PNG files (libpng, or zlib on Windows).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/Result.h"

namespace KM2208 {
class TKM2208;
}

namespace Tool {

// An 8-bit RGB picture, row after row from the top, three bytes a pixel.
struct TRgbPicture {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Pixels;
};

// Paints `component` as its window's paint cycle does and reads its window's surface back.
TRgbPicture PaintedPicture(KM2208::TKM2208& component);

// Each pixel becomes a square of `scale` × `scale` pixels.
TRgbPicture Scaled(const TRgbPicture& picture, int scale);

// Writes `picture` to `path`, replacing the file there; the error names the path.
Platform::TStatus WritePng(const std::string& path, const TRgbPicture& picture);

// The bytes of the PNG file of `picture`.
Platform::TResult<std::string> EncodePng(const TRgbPicture& picture);

}  // namespace Tool
