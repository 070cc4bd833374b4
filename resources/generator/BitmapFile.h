// BitmapFile.h - a picture as a bitmap file: 4 bits per pixel, the standard 16-colour palette, uncompressed.
#pragma once

#include <vector>

#include "Picture.h"

namespace Resources {

// The file header (14 bytes), the info header (40 bytes: bottom-up rows, no compression, the
// colour table's entries counted as all 16), the 16-colour table, and the rows from the bottom,
// two pixels a byte, the left one in the high half, each row padded to four bytes.
std::vector<unsigned char> BitmapFile(const TPicture& picture);

}  // namespace Resources
