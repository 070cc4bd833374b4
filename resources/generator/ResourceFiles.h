// ResourceFiles.h - every file the generator makes for resources/, by name.
#pragma once

#include <string>
#include <vector>

namespace Resources {

struct TResourceFile {
  std::string Name;  // the file's name in resources/
  std::vector<unsigned char> Bytes;
};

// The lamp bitmaps "YELLOWBM" and "REDBM". Further resources join this list.
std::vector<TResourceFile> ResourceFiles();

}  // namespace Resources
