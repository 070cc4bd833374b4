// BitmapsPosix.cpp - the POSIX stand-in's bitmap resources.
// LoadBitmapA on a module's resource table, and the DIB reader.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "WinApiObjectsPosix.h"

namespace Platform::Posix {

namespace {

using namespace WinApi;

std::uint32_t Word32(const unsigned char* bytes) {
  return bytes[0] | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}
std::uint16_t Word16(const unsigned char* bytes) { return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)); }

bool SameName(const char* left, const char* right) {
  for (;; ++left, ++right) {
    if (std::toupper(static_cast<unsigned char>(*left)) != std::toupper(static_cast<unsigned char>(*right))) return false;
    if (*left == '\0') return true;
  }
}

// The largest side that the reader takes; a lamp has 24 pixels, a palette button 24.
constexpr std::int64_t LargestSide = 4096;

// The pixels of a packed DIB, or nothing for data that the reader does not take.
std::optional<TPixels> DecodePackedDib(const unsigned char* data, std::size_t size) {
  constexpr std::size_t InfoHeaderSize = 40;
  if (data == nullptr || size < InfoHeaderSize) return std::nullopt;
  const std::uint32_t headerSize = Word32(data);
  const auto width = static_cast<std::int32_t>(Word32(data + 4));
  const auto height = static_cast<std::int32_t>(Word32(data + 8));
  const std::uint16_t planes = Word16(data + 12);
  const std::uint16_t bitsPerPixel = Word16(data + 14);
  const std::uint32_t compression = Word32(data + 16);
  const std::uint32_t coloursUsed = Word32(data + 32);
  // The info header and its later versions (which add fields after these), without compression.
  if (headerSize < InfoHeaderSize || headerSize > size || planes != 1 || compression != 0) return std::nullopt;
  if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32)
    return std::nullopt;
  // A negative height lists the rows from the top.
  const std::int64_t rows = height < 0 ? -std::int64_t{height} : height;
  if (width <= 0 || width > LargestSide || rows == 0 || rows > LargestSide) return std::nullopt;

  // The colour table: for 1, 4 and 8 bits per pixel, every colour the pixels can name unless
  // the header says fewer; for more bits, as many entries as the header says, not used.
  const std::uint32_t maximum = bitsPerPixel <= 8 ? (1u << bitsPerPixel) : 0;
  if (bitsPerPixel <= 8 && coloursUsed > maximum) return std::nullopt;
  if (bitsPerPixel > 8 && coloursUsed > 256) return std::nullopt;
  const std::uint32_t colours = bitsPerPixel <= 8 ? (coloursUsed != 0 ? coloursUsed : maximum) : coloursUsed;
  const std::uint64_t tableEnd = std::uint64_t{headerSize} + std::uint64_t{colours} * 4;
  const std::uint64_t stride = ((std::uint64_t(width) * bitsPerPixel + 31) / 32) * 4;
  if (tableEnd + stride * std::uint64_t(rows) > size) return std::nullopt;
  const unsigned char* table = data + headerSize;
  const unsigned char* bits = data + tableEnd;

  TPixels pixels(width, static_cast<int>(rows));
  for (std::int64_t row = 0; row < rows; ++row) {
    const unsigned char* source = bits + stride * std::uint64_t(height < 0 ? row : rows - 1 - row);
    Win32::COLORREF* target = pixels.Row(static_cast<int>(row));
    for (std::int32_t x = 0; x < width; ++x) {
      if (bitsPerPixel >= 24) {
        const unsigned char* pixel = source + std::size_t(x) * (bitsPerPixel / 8);
        target[x] = Win32::RGB(pixel[2], pixel[1], pixel[0]);
        continue;
      }
      // Indices are packed from the highest bits of each byte down.
      const std::uint32_t bit = std::uint32_t(x) * bitsPerPixel;
      const std::uint32_t index = (source[bit / 8] >> (8 - bitsPerPixel - bit % 8)) & (maximum - 1);
      // An index past the table's end reads as black.
      const unsigned char* entry = table + std::size_t(index) * 4;
      target[x] = index < colours ? Win32::RGB(entry[2], entry[1], entry[0]) : 0;
    }
  }
  return pixels;
}

// A new bitmap object of these pixels, or none.
Win32::HBITMAP NewBitmap(const std::optional<TPixels>& pixels) {
  if (!pixels) return nullptr;
  auto bitmap = std::make_unique<WinApi::TBitmap>();
  bitmap->Pixels = *pixels;
  return HandleOf<Win32::HBITMAP>(Handles().Add(TKind::Bitmap, std::move(bitmap)));
}

// The resources decoded so far: every component loads the same few bitmaps, each one a new
// object of its own, but the data is decoded once. A resource is known again only by the same
// bytes at the same place, so a table that changes its data is decoded anew.
class TDecodedResources {
public:
  Win32::HBITMAP Load(const unsigned char* data, std::size_t size) {
    const std::lock_guard<std::mutex> hold(FLock);
    for (const TDecoded& known : FKnown)
      if (known.Data == data && known.Bytes.size() == size && std::memcmp(known.Bytes.data(), data, size) == 0)
        return NewBitmap(known.Pixels);
    std::optional<TPixels> pixels = DecodePackedDib(data, size);
    // A module holds few bitmaps; past this many the rest are decoded each time.
    constexpr std::size_t Most = 64;
    if (FKnown.size() < Most && data != nullptr)
      FKnown.push_back({data, std::vector<unsigned char>(data, data + size), pixels});
    return NewBitmap(pixels);
  }

private:
  struct TDecoded {
    const unsigned char* Data;
    std::vector<unsigned char> Bytes;
    std::optional<TPixels> Pixels;
  };
  std::mutex FLock;
  std::vector<TDecoded> FKnown;
};

TDecodedResources& DecodedResources() {
  static TDecodedResources resources;
  return resources;
}

}  // namespace

Win32::HBITMAP BitmapFromPackedDib(const unsigned char* data, std::size_t size) {
  return NewBitmap(DecodePackedDib(data, size));
}

}  // namespace Platform::Posix

namespace Platform::Win32 {

HBITMAP LoadBitmapA(HINSTANCE instance, const char* name) {
  // Names below 0x10000 are integer identifiers, which no module table of the stand-in holds.
  if (instance == nullptr || reinterpret_cast<std::uintptr_t>(name) < 0x10000) return nullptr;
  for (std::uint32_t i = 0; i < instance->Count; ++i) {
    const TResourceEntry& entry = instance->Entries[i];
    if (entry.Type == RT_BITMAP && entry.Name != nullptr && Posix::SameName(entry.Name, name))
      return Posix::DecodedResources().Load(entry.Data, entry.Size);
  }
  return nullptr;
}

}  // namespace Platform::Win32
