// PngFileWin32.cpp - PNG files made with zlib alone.
// Where no libpng is built for the target (Windows).
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "PngFile.h"

// A PNG of 8-bit RGB: the signature, IHDR, one IDAT with the zlib stream of the rows (each
// after filter byte 0), IEND; each chunk with its CRC-32. The same file as libpng writes in its
// simplified interface, up to the compression chosen.
namespace Tool {

namespace {

using Platform::TError;
using Platform::TErrorKind;

void PutBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void PutChunk(std::string& out, const char type[4], const std::string& data) {
  PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type, 4);
  out += data;
  const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + start);
  PutBigEndian(out, static_cast<std::uint32_t>(::crc32(0L, bytes, static_cast<uInt>(out.size() - start))));
}

}  // namespace

Platform::TResult<std::string> EncodePng(const TRgbPicture& picture) {
  const std::size_t row = std::size_t(picture.Width) * 3;
  if (picture.Width <= 0 || picture.Height <= 0 || picture.Pixels.size() != row * std::size_t(picture.Height))
    return TError(TErrorKind::Invalid, "cannot make a PNG: the picture's size does not match its pixels");
  std::string raw;
  raw.reserve((row + 1) * std::size_t(picture.Height));
  for (int y = 0; y < picture.Height; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(reinterpret_cast<const char*>(picture.Pixels.data()) + std::size_t(y) * row, row);
  }
  uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
    return TError(TErrorKind::Resource, "cannot make a PNG: zlib could not compress the rows");
  packed.resize(packedSize);

  std::string header;
  PutBigEndian(header, static_cast<std::uint32_t>(picture.Width));
  PutBigEndian(header, static_cast<std::uint32_t>(picture.Height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, adaptive filters, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", "");
  return png;
}

Platform::TStatus WritePng(const std::string& path, const TRgbPicture& picture) {
  const std::string bytes = KM_TRY(EncodePng(picture));
  struct TCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, TCloser> file(std::fopen(path.c_str(), "wb"));
  if (file == nullptr) return TError::FromErrno(TErrorKind::Io, "cannot write " + path, errno);
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
    return TError::FromErrno(TErrorKind::Io, "cannot write " + path, errno);
  if (std::fclose(file.release()) != 0) return TError::FromErrno(TErrorKind::Io, "cannot write " + path, errno);
  return {};
}

}  // namespace Tool
