// MakeResources.cpp - the resource generator.
// Writes every generated file of resources/ into a folder.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ResourceFiles.h"

namespace {

void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: make_resources FOLDER\n"
      "Writes the generated resource files into FOLDER (resources/, through the build's\n"
      "regenerate_resources target). The tests require the files there to be what it writes.\n",
      out);
}

bool Write(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the test brings out errors in writing buffered bytes, which the destructor
  // would swallow. A failed open also ends here as false, since the stream stays in its failed
  // state.
  return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument starting with a dash prints the usage; only --help exits with 0, the others with
  // 2.
  if (argc != 2 || argv[1][0] == '-') {
    PrintUsage(argc == 2 && std::strcmp(argv[1], "--help") == 0 ? stdout : stderr);
    return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  const std::string folder = argv[1];
  int status = 0;
  for (const Resources::TResourceFile& file : Resources::ResourceFiles()) {
    const std::string path = folder + "/" + file.Name;
    if (!Write(path, file.Bytes)) {
      std::fprintf(stderr, "make_resources: cannot write %s\n", path.c_str());
      // The loop goes on after a failure, so each file that cannot be written is reported, and the
      // exit status stays 1.
      status = 1;
    }
  }
  return status;
}
