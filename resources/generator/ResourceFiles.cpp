// ResourceFiles.cpp - the list of generated resource files and how each is made.
#include "ResourceFiles.h"

#include "BitmapFile.h"
#include "IconFile.h"
#include "PackageData.h"
#include "Picture.h"

namespace Resources {

namespace {
// The lamp bitmaps are 24 × 24 with the disc's top-left corner at (4, 4).
constexpr int LampSize = 24;
constexpr int LampCorner = 4;
// The palette button's bitmap is the yellow lamp one pixel to the right.
constexpr int PaletteShift = 1;
// The icons are 16 × 16 with the disc's top-left corner at (0, 0).
constexpr int IconSize = 16;
}  // namespace

std::vector<TResourceFile> ResourceFiles() {
  return {
      {"YELLOWBM.bmp", BitmapFile(Lamp(LampSize, LampCorner, LampCorner, YellowLamp))},
      {"REDBM.bmp", BitmapFile(Lamp(LampSize, LampCorner, LampCorner, RedLamp))},
      {"TKM2208.bmp", BitmapFile(Lamp(LampSize, LampCorner + PaletteShift, LampCorner, YellowLamp))},
      {"REDIC.ico", IconFile(Lamp(IconSize, 0, 0, RedLamp))},
      {"YELLOWIC.ico", IconFile(Lamp(IconSize, 0, 0, YellowLamp))},
      {"GREENIC.ico", IconFile(Lamp(IconSize, 0, 0, GreenLamp))},
      {"DESCRIPTION.bin", Description()},
      {"PACKAGEINFO.bin", PackageInformation()},
      {"PACKAGEOPTIONS.bin", PackageOptions()},
  };
}

}  // namespace Resources
