// ResourceFiles.h - every file the generator makes for resources/, by name.
#pragma once

#include <string>
#include <vector>

namespace Resources {

struct TResourceFile {
  std::string Name;  // the file's name in resources/
  std::vector<unsigned char> Bytes;
};

// The lamp bitmaps "YELLOWBM" and "REDBM", the palette bitmap "TKM2208", the icons "REDIC",
// "YELLOWIC" and "GREENIC", and the package's "DESCRIPTION", "PACKAGEINFO" and
// "PACKAGEOPTIONS", in the order of the package's resource script.
std::vector<TResourceFile> ResourceFiles();

}  // namespace Resources
