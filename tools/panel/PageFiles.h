// PageFiles.h - the panel's page, embedded in the program at build time (EmbedPage.cmake).
#pragma once

#include <cstddef>

namespace Tool::Panel {

struct TPageFile {
  const char* Path;         // the URL path it is served at: "/", "/panel.js"
  const char* ContentType;  // "text/html; charset=utf-8"
  const unsigned char* Data;
  std::size_t Size;
};

extern const TPageFile PageFiles[];
extern const std::size_t PageFileCount;

}  // namespace Tool::Panel
