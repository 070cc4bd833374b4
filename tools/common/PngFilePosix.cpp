// PngFilePosix.cpp - PNG files through libpng's simplified interface.
#include "PngFile.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace Tool {

// Turns an RGB picture into a PNG through libpng's png_image, as a file in WritePng or as a string
// in EncodePng. Both set the version before the first call, as libpng demands, and copy the
// message before freeing the image. The row stride of 0 means rows without padding, so Pixels must
// hold Width × Height × 3 bytes: 6 for a picture of 2 × 1.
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
  const bool written = png_image_write_to_stdio(&image, file.get(), 0, picture.Pixels.data(), 0, nullptr) != 0;
  const std::string message = image.message;
  png_image_free(&image);
  if (!written) return TError(TErrorKind::Io, "cannot write " + path + ": " + message);
  // Buffered data may fail to reach the disk only at the close, for example when it is full.
  // TCloser would drop that result, so the file is closed by hand.
  std::FILE* handle = file.release();
  if (std::fclose(handle) != 0) return TError::FromErrno(TErrorKind::Io, "cannot write " + path, errno);
  return {};
}

Platform::TResult<std::string> EncodePng(const TRgbPicture& picture) {
  using Platform::TError;
  using Platform::TErrorKind;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.Width);
  image.height = static_cast<png_uint_32>(picture.Height);
  image.format = PNG_FORMAT_RGB;
  // The first call measures, the second writes.
  png_alloc_size_t size = 0;
  bool written = png_image_write_to_memory(&image, nullptr, &size, 0, picture.Pixels.data(), 0, nullptr) != 0;
  // If measuring failed, the string stays empty and the second call is skipped, which keeps the
  // first call's message.
  std::string bytes(written ? size : 0, '\0');
  if (written)
    written = png_image_write_to_memory(&image, bytes.data(), &size, 0, picture.Pixels.data(), 0, nullptr) != 0;
  const std::string message = image.message;
  png_image_free(&image);
  if (!written) return TError(TErrorKind::Io, "cannot make a PNG: " + message);
  // The second call sets size to the bytes it wrote.
  bytes.resize(size);
  return bytes;
}

}  // namespace Tool
