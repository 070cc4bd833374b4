// PngFile.cpp - PNG files through libpng's simplified interface.
#include "PngFile.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace Tool {

// Enlarges an RGB picture by repeating its pixels and writes one to a PNG file through libpng,
// reporting failures as a status with the path in it.
TRgbPicture Scaled(const TRgbPicture& picture, int scale) {
  TRgbPicture scaled{picture.Width * scale, picture.Height * scale, {}};
  scaled.Pixels.reserve(std::size_t(scaled.Width) * std::size_t(scaled.Height) * 3);
  for (int y = 0; y < scaled.Height; ++y)
    for (int x = 0; x < scaled.Width; ++x) {
      // Integer division maps each target pixel to its source: with width 4 and scale 2, x 5 and y
      // 3 give (1 * 4 + 2) * 3 = byte 18.
      const std::size_t from = (std::size_t(y / scale) * std::size_t(picture.Width) + std::size_t(x / scale)) * 3;
      scaled.Pixels.insert(scaled.Pixels.end(), picture.Pixels.begin() + std::ptrdiff_t(from),
                           picture.Pixels.begin() + std::ptrdiff_t(from + 3));
    }
  return scaled;
}

Platform::TStatus WritePng(const std::string& path, const TRgbPicture& picture) {
  using Platform::TError;
  using Platform::TErrorKind;
  struct TCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, TCloser> file(std::fopen(path.c_str(), "wb"));
  if (file == nullptr) return TError::FromErrno(TErrorKind::Io, "cannot write " + path, errno);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.Width);
  image.height = static_cast<png_uint_32>(picture.Height);
  image.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng that the rows are packed without padding, as Pixels holds them.
  const bool written = png_image_write_to_stdio(&image, file.get(), 0, picture.Pixels.data(), 0, nullptr) != 0;
  const std::string message = image.message;
  png_image_free(&image);
  if (!written) return TError(TErrorKind::Io, "cannot write " + path + ": " + message);
  // Closed by hand because the last buffered bytes may fail to be written here, and TCloser would
  // drop that error.
  std::FILE* handle = file.release();
  if (std::fclose(handle) != 0) return TError::FromErrno(TErrorKind::Io, "cannot write " + path, errno);
  return {};
}

}  // namespace Tool
