// Resources_test.cpp - the committed lamp bitmaps: what the generator makes, their header fields, palette and pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ResourceFiles.h"

#ifndef KM_RESOURCES_DIR
#error "KM_RESOURCES_DIR must name the resources folder"
#endif

namespace {

std::vector<unsigned char> ReadFile(const std::string& name) {
  std::ifstream file(std::string(KM_RESOURCES_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::uint32_t Word32(const std::vector<unsigned char>& bytes, std::size_t at) {
  return bytes[at] | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
         (std::uint32_t{bytes[at + 3]} << 24);
}
std::uint16_t Word16(const std::vector<unsigned char>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

struct TRgb {
  int Red, Green, Blue;
  bool operator==(const TRgb&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TRgb& colour) {
  return out << "(" << colour.Red << ", " << colour.Green << ", " << colour.Blue << ")";
}

// The colour of (x, y), counted from the top-left pixel, of a 4-bit bottom-up bitmap file,
// read here independently of the generator.
TRgb PixelOf(const std::vector<unsigned char>& file, int x, int y) {
  const std::uint32_t offset = Word32(file, 10);
  const auto height = static_cast<int>(Word32(file, 22));
  const std::size_t row = offset + std::size_t(height - 1 - y) * 12;
  const int index = (file[row + std::size_t(x) / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xF;
  const std::size_t entry = 54 + std::size_t(index) * 4;
  return {file[entry + 2], file[entry + 1], file[entry]};
}

const TRgb Ground{192, 192, 192};
const TRgb Shadow{0, 0, 0};

struct TLamp {
  const char* File;
  TRgb Rim, Centre;
};
const TLamp Lamps[] = {
    {"YELLOWBM.bmp", {128, 128, 0}, {255, 255, 0}},
    {"REDBM.bmp", {128, 0, 0}, {255, 0, 0}},
};

TEST(LampBitmaps, TheCommittedFilesAreWhatTheGeneratorMakes) {
  const std::vector<Resources::TResourceFile> files = Resources::ResourceFiles();
  ASSERT_EQ(files.size(), 2u);
  for (const Resources::TResourceFile& file : files) {
    SCOPED_TRACE(file.Name);
    EXPECT_TRUE(ReadFile(file.Name) == file.Bytes)
        << "run the build's regenerate_resources target and commit the files it writes";
  }
}

TEST(LampBitmaps, HeadersSay24By24At4BitsUncompressedWithTheStandardPalette) {
  const TRgb standard[16] = {{0, 0, 0},     {128, 0, 0},     {0, 128, 0},     {128, 128, 0},
                             {0, 0, 128},   {128, 0, 128},   {0, 128, 128},   {192, 192, 192},
                             {128, 128, 128}, {255, 0, 0},   {0, 255, 0},     {255, 255, 0},
                             {0, 0, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
  for (const TLamp& lamp : Lamps) {
    SCOPED_TRACE(lamp.File);
    const std::vector<unsigned char> file = ReadFile(lamp.File);
    ASSERT_EQ(file.size(), 14u + 40u + 64u + 24u * 12u);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(Word32(file, 2), file.size()) << "file size";
    EXPECT_EQ(Word32(file, 6), 0u) << "reserved";
    EXPECT_EQ(Word32(file, 10), 118u) << "offset of the rows";
    EXPECT_EQ(Word32(file, 14), 40u) << "info header size";
    EXPECT_EQ(Word32(file, 18), 24u) << "width";
    EXPECT_EQ(Word32(file, 22), 24u) << "height, positive: bottom row first";
    EXPECT_EQ(Word16(file, 26), 1) << "planes";
    EXPECT_EQ(Word16(file, 28), 4) << "bits per pixel";
    EXPECT_EQ(Word32(file, 30), 0u) << "no compression";
    EXPECT_EQ(Word32(file, 34), 288u) << "image size";
    EXPECT_EQ(Word32(file, 46), 0u) << "colours used: all 16";
    for (int i = 0; i < 16; ++i) {
      SCOPED_TRACE("palette entry " + std::to_string(i));
      const std::size_t entry = 54 + std::size_t(i) * 4;
      EXPECT_EQ((TRgb{file[entry + 2], file[entry + 1], file[entry]}), standard[i]);
      EXPECT_EQ(file[entry + 3], 0);
    }
  }
}

TEST(LampBitmaps, ChosenPixelsHaveTheColoursOfTheDescription) {
  enum TPart { GroundPart, RimPart, CentrePart, ShadowPart };
  struct TPoint {
    int X, Y;
    TPart Part;
    const char* What;
  };
  const TPoint points[] = {
      {0, 0, GroundPart, "the top-left corner"},
      {23, 23, GroundPart, "the bottom-right corner"},
      {4, 4, GroundPart, "the disc's cut corner"},
      {7, 4, GroundPart, "cut from the disc's top row"},
      {8, 4, RimPart, "the disc's top row, from x 8"},
      {4, 7, GroundPart, "cut from the disc's left column"},
      {4, 8, RimPart, "the disc's left column, from y 8"},
      {4, 11, RimPart, "the rim, left"},
      {5, 11, RimPart, "the rim, two pixels wide"},
      {6, 11, CentrePart, "the centre from x 6"},
      {11, 6, CentrePart, "the centre from y 6"},
      {10, 10, CentrePart, "the middle"},
      {15, 11, CentrePart, "the centre to x 15"},
      {16, 11, RimPart, "the rim, right"},
      {17, 11, RimPart, "the rim, right, outer"},
      {6, 6, RimPart, "the centre's cut corner"},
      {18, 11, ShadowPart, "the shadow on the right"},
      {19, 11, ShadowPart, "the shadow reaches x 19"},
      {20, 11, GroundPart, "beyond the shadow"},
      {11, 19, ShadowPart, "the shadow reaches y 19"},
      {11, 20, GroundPart, "below the shadow"},
      {17, 17, ShadowPart, "the shadow at the disc's lower right"},
      {3, 11, GroundPart, "left of the disc, no shadow"},
      {11, 3, GroundPart, "above the disc, no shadow"},
  };
  for (const TLamp& lamp : Lamps) {
    const std::vector<unsigned char> file = ReadFile(lamp.File);
    ASSERT_EQ(file.size(), 406u);
    const TRgb colours[] = {Ground, lamp.Rim, lamp.Centre, Shadow};
    for (const TPoint& point : points) {
      SCOPED_TRACE(std::string(lamp.File) + " (" + std::to_string(point.X) + ", " + std::to_string(point.Y) +
                   "): " + point.What);
      EXPECT_EQ(PixelOf(file, point.X, point.Y), colours[point.Part]);
    }
  }
}

TEST(LampBitmaps, TheLampLiesWithin4To19AndItsCentreWithin6To15) {
  for (const TLamp& lamp : Lamps) {
    SCOPED_TRACE(lamp.File);
    const std::vector<unsigned char> file = ReadFile(lamp.File);
    ASSERT_EQ(file.size(), 406u);
    int lowest = 24, highest = -1, centreLowest = 24, centreHighest = -1;
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 24; ++x) {
        const TRgb colour = PixelOf(file, x, y);
        ASSERT_TRUE(colour == Ground || colour == lamp.Rim || colour == lamp.Centre || colour == Shadow)
            << "(" << x << ", " << y << ") is " << colour;
        if (!(colour == Ground)) {
          lowest = std::min({lowest, x, y});
          highest = std::max({highest, x, y});
        }
        if (colour == lamp.Centre) {
          centreLowest = std::min({centreLowest, x, y});
          centreHighest = std::max({centreHighest, x, y});
        }
      }
    }
    EXPECT_EQ(lowest, 4);
    EXPECT_EQ(highest, 19);
    EXPECT_EQ(centreLowest, 6);
    EXPECT_EQ(centreHighest, 15);
  }
}

TEST(LampBitmaps, TheTwoLampsHaveOneShapeAndDifferInTheirShadesAlone) {
  const std::vector<unsigned char> yellow = ReadFile("YELLOWBM.bmp");
  const std::vector<unsigned char> red = ReadFile("REDBM.bmp");
  ASSERT_EQ(yellow.size(), 406u);
  ASSERT_EQ(red.size(), 406u);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 24; ++x) {
      SCOPED_TRACE("(" + std::to_string(x) + ", " + std::to_string(y) + ")");
      TRgb expected = PixelOf(yellow, x, y);
      if (expected == Lamps[0].Rim) expected = Lamps[1].Rim;
      if (expected == Lamps[0].Centre) expected = Lamps[1].Centre;
      EXPECT_EQ(PixelOf(red, x, y), expected);
    }
  }
}

}  // namespace
