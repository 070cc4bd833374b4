// BitmapFile.h - a picture as a bitmap file.
// 4 bits per pixel, the standard 16-colour palette, uncompressed.
#pragma once

#include <cstdint>
#include <vector>

#include "Picture.h"

namespace Resources {

// The file header (14 bytes), the info header (40 bytes: bottom-up rows, no compression, the
// colour table's entries counted as all 16), the 16-colour table, and the rows from the bottom,
// two pixels a byte, the left one in the high half, each row padded to four bytes.
std::vector<unsigned char> BitmapFile(const TPicture& picture);

// The pieces that a bitmap file and an icon's image share.
namespace Dib {

inline constexpr std::uint32_t InfoHeaderSize = 40;
inline constexpr std::uint32_t ColourTableSize = 16 * 4;

void Put16(std::vector<unsigned char>& bytes, std::uint32_t value);  // little-endian
void Put32(std::vector<unsigned char>& bytes, std::uint32_t value);

// Bytes in a row of `width` pixels at 4 bits, padded to four bytes.
inline std::uint32_t RowSize(std::uint32_t width) { return (width * 4 + 31) / 32 * 4; }

// The 40-byte info header of a 4-bit, uncompressed image; `heightInHeader` is the picture's
// height, or twice it for an icon, whose mask follows the colour rows.
void PutInfoHeader(std::vector<unsigned char>& bytes, std::uint32_t width, std::uint32_t heightInHeader,
                   std::uint32_t bitsSize);

// The standard 16-colour table, then the picture's rows from the bottom.
void PutColoursAndRows(std::vector<unsigned char>& bytes, const TPicture& picture);

}  // namespace Dib

}  // namespace Resources
