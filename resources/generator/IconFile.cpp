// IconFile.cpp - the 4-bit, opaque, one-image icon file writer.
#include "IconFile.h"

#include <cstdint>

namespace Resources {

namespace {

void Put16(std::vector<unsigned char>& bytes, std::uint32_t value) {
  bytes.push_back(static_cast<unsigned char>(value));
  bytes.push_back(static_cast<unsigned char>(value >> 8));
}

void Put32(std::vector<unsigned char>& bytes, std::uint32_t value) {
  Put16(bytes, value & 0xFFFF);
  Put16(bytes, value >> 16);
}

}  // namespace

std::vector<unsigned char> IconFile(const TPicture& picture) {
  constexpr std::uint32_t DirectorySize = 6, EntrySize = 16, InfoHeaderSize = 40, TableSize = 16 * 4;
  const auto width = static_cast<std::uint32_t>(picture.Width());
  const auto height = static_cast<std::uint32_t>(picture.Height());
  const std::uint32_t colourStride = (width * 4 + 31) / 32 * 4;
  const std::uint32_t maskStride = (width + 31) / 32 * 4;
  const std::uint32_t bitsSize = (colourStride + maskStride) * height;
  const std::uint32_t imageSize = InfoHeaderSize + TableSize + bitsSize;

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

  Put32(bytes, InfoHeaderSize);
  Put32(bytes, width);
  Put32(bytes, height * 2);  // the colour rows and the mask
  Put16(bytes, 1);
  Put16(bytes, 4);
  Put32(bytes, 0);  // no compression
  Put32(bytes, bitsSize);
  Put32(bytes, 0);
  Put32(bytes, 0);
  Put32(bytes, 0);  // colours used: all 16
  Put32(bytes, 0);
  for (const TRgb& colour : StandardPalette) {
    bytes.push_back(colour.Blue);
    bytes.push_back(colour.Green);
    bytes.push_back(colour.Red);
    bytes.push_back(0);
  }
  for (int y = picture.Height() - 1; y >= 0; --y) {
    std::vector<unsigned char> row(colourStride, 0);
    for (int x = 0; x < picture.Width(); ++x)
      row[std::size_t(x) / 2] |= static_cast<unsigned char>(picture.At(x, y) << (x % 2 == 0 ? 4 : 0));
    bytes.insert(bytes.end(), row.begin(), row.end());
  }
  bytes.insert(bytes.end(), std::size_t(maskStride) * height, 0);
  return bytes;
}

}  // namespace Resources
