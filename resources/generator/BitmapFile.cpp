// BitmapFile.cpp - the 4-bit bitmap file writer, and the pieces it shares with the icon writer.
#include "BitmapFile.h"

namespace Resources {

namespace Dib {

void Put16(std::vector<unsigned char>& bytes, std::uint32_t value) {
  bytes.push_back(static_cast<unsigned char>(value));
  bytes.push_back(static_cast<unsigned char>(value >> 8));
}

void Put32(std::vector<unsigned char>& bytes, std::uint32_t value) {
  Put16(bytes, value & 0xFFFF);
  Put16(bytes, value >> 16);
}

void PutInfoHeader(std::vector<unsigned char>& bytes, std::uint32_t width, std::uint32_t heightInHeader,
                   std::uint32_t bitsSize) {
  Put32(bytes, InfoHeaderSize);
  Put32(bytes, width);
  Put32(bytes, heightInHeader);  // positive: the bottom row first
  Put16(bytes, 1);               // planes
  Put16(bytes, 4);               // bits per pixel
  Put32(bytes, 0);               // no compression
  Put32(bytes, bitsSize);
  Put32(bytes, 0);  // pixels per metre, across
  Put32(bytes, 0);  // and down
  Put32(bytes, 0);  // colours used: all 16
  Put32(bytes, 0);  // important colours: all
}

void PutColoursAndRows(std::vector<unsigned char>& bytes, const TPicture& picture) {
  for (const TRgb& colour : StandardPalette) {
    bytes.push_back(colour.Blue);
    bytes.push_back(colour.Green);
    bytes.push_back(colour.Red);
    bytes.push_back(0);
  }
  const std::uint32_t stride = RowSize(static_cast<std::uint32_t>(picture.Width()));
  for (int y = picture.Height() - 1; y >= 0; --y) {
    std::vector<unsigned char> row(stride, 0);
    for (int x = 0; x < picture.Width(); ++x)
      row[std::size_t(x) / 2] |= static_cast<unsigned char>(picture.At(x, y) << (x % 2 == 0 ? 4 : 0));
    bytes.insert(bytes.end(), row.begin(), row.end());
  }
}

}  // namespace Dib

std::vector<unsigned char> BitmapFile(const TPicture& picture) {
  using namespace Dib;
  constexpr std::uint32_t FileHeaderSize = 14;
  const auto width = static_cast<std::uint32_t>(picture.Width());
  const auto height = static_cast<std::uint32_t>(picture.Height());
  const std::uint32_t imageSize = RowSize(width) * height;
  const std::uint32_t offset = FileHeaderSize + InfoHeaderSize + ColourTableSize;

  std::vector<unsigned char> bytes = {'B', 'M'};
  Put32(bytes, offset + imageSize);  // file size
  Put32(bytes, 0);                   // reserved
  Put32(bytes, offset);              // where the rows begin
  PutInfoHeader(bytes, width, height, imageSize);
  PutColoursAndRows(bytes, picture);
  return bytes;
}

}  // namespace Resources
