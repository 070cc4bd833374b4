// RgbPicture.cpp - what is done to an RGB picture before it is written, the same whichever library writes the PNG.
#include <cstddef>

#include "PngFile.h"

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

}  // namespace Tool
