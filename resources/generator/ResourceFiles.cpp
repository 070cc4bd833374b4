// ResourceFiles.cpp - the list of generated resource files and how each is made.
#include "ResourceFiles.h"

#include "BitmapFile.h"
#include "Picture.h"

namespace Resources {

namespace {
// The lamp bitmaps are 24 × 24 with the disc's top-left corner at (4, 4).
constexpr int LampSize = 24;
constexpr int LampCorner = 4;
}  // namespace

std::vector<TResourceFile> ResourceFiles() {
  return {
      {"YELLOWBM.bmp", BitmapFile(Lamp(LampSize, LampCorner, LampCorner, YellowLamp))},
      {"REDBM.bmp", BitmapFile(Lamp(LampSize, LampCorner, LampCorner, RedLamp))},
  };
}

}  // namespace Resources
