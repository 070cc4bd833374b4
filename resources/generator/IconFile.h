// IconFile.h - a picture as an icon file of one image.
// 4 bits per pixel, the standard 16-colour palette, opaque.
#pragma once

#include <vector>

#include "Picture.h"

namespace Resources {

// The icon directory (6 bytes: reserved, type 1, one image), its one entry (16 bytes: width,
// height, 16 colours, reserved, 1 plane, 4 bits, the image's size and offset), and the image:
// an info header of twice the picture's height (the colour rows and the mask), the 16-colour
// table, the colour rows from the bottom as in a bitmap, and the mask rows, one bit a pixel
// padded to four bytes, all clear: every pixel opaque.
std::vector<unsigned char> IconFile(const TPicture& picture);

}  // namespace Resources
