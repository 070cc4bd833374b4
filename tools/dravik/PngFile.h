// PngFile.h - writing an RGB picture as a PNG file (libpng).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/Result.h"

namespace Tool {

// An 8-bit RGB picture, row after row from the top, three bytes a pixel.
struct TRgbPicture {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Pixels;
};

// Each pixel becomes a square of `scale` × `scale` pixels.
TRgbPicture Scaled(const TRgbPicture& picture, int scale);

// Writes `picture` to `path`, replacing the file there; the error names the path.
Platform::TStatus WritePng(const std::string& path, const TRgbPicture& picture);

// The bytes of the PNG file of `picture`.
Platform::TResult<std::string> EncodePng(const TRgbPicture& picture);

}  // namespace Tool
