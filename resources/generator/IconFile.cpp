// IconFile.cpp - the 4-bit, opaque, one-image icon file writer.
#include "IconFile.h"

#include "BitmapFile.h"

#include <cstdint>

namespace Resources {

std::vector<unsigned char> IconFile(const TPicture& picture) {
  using namespace Dib;
  constexpr std::uint32_t DirectorySize = 6, EntrySize = 16;
  const auto width = static_cast<std::uint32_t>(picture.Width());
  const auto height = static_cast<std::uint32_t>(picture.Height());
  const std::uint32_t colourStride = RowSize(width);
  const std::uint32_t maskStride = (width + 31) / 32 * 4;
  const std::uint32_t bitsSize = (colourStride + maskStride) * height;
  const std::uint32_t imageSize = InfoHeaderSize + ColourTableSize + bitsSize;

  std::vector<unsigned char> bytes;
  Put16(bytes, 0);  // reserved
  Put16(bytes, 1);  // an icon
  Put16(bytes, 1);  // one image
  bytes.push_back(static_cast<unsigned char>(width));
  bytes.push_back(static_cast<unsigned char>(height));
  bytes.push_back(16);  // colours
  bytes.push_back(0);   // reserved
  Put16(bytes, 1);      // planes
  Put16(bytes, 4);      // bits per pixel
  Put32(bytes, imageSize);
  Put32(bytes, DirectorySize + EntrySize);

  PutInfoHeader(bytes, width, height * 2, bitsSize);  // the colour rows, then the mask
  PutColoursAndRows(bytes, picture);
  bytes.insert(bytes.end(), std::size_t(maskStride) * height, 0);
  return bytes;
}

}  // namespace Resources
