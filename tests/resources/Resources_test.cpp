// Resources_test.cpp - the committed resource files: what the generator makes.
// The bitmaps' and icons' fields, palettes and pixels; the package's data byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ResourceFiles.h"
#include "vcl/PackageInfo.h"

#ifndef KM_RESOURCES_DIR
#error "KM_RESOURCES_DIR must name the resources folder"
#endif

namespace {

// Holds the resource files on disk to two measures: the bytes the generator returns from
// ResourceFiles, and fields, colours and text spelled out in the tests themselves. ReadFile loads
// a whole file, Word16 and Word32 pick fields out of it, and PixelOf and IconPixel turn a position
// into a colour through the file's own palette. The tables Lamps and Icons drive the picture
// tests, so that the same checks run for each colour. None of the readers checks its offset
// against the size, which is why an exact size assertion comes before field reads. The package
// tests walk variable-length records and also ask Vcl's own decoder and name hash.
std::vector<unsigned char> ReadFile(const std::string& name) {
  std::ifstream file(std::string(KM_RESOURCES_DIR) + "/" + name, std::ios::binary);
  // The stream-buffer iterators take the bytes as they are, where formatted input would skip white
  // space. A file that does not open gives an empty vector, so a missing file shows up as a wrong
  // size or unequal bytes.
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Little-endian, with at + 3 inside the vector as the caller's duty. The upper bytes are widened
// to 32 unsigned bits before the shift, so a top byte of 0x80 or more does not run into the sign
// of an int: 02 00 00 40 gives 0x40000002.
std::uint32_t Word32(const std::vector<unsigned char>& bytes, std::size_t at) {
  return bytes[at] | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
         (std::uint32_t{bytes[at + 3]} << 24);
}
// Both bytes are promoted to int, so the sum of their bits is at most 65535 and the cast back
// loses nothing.
std::uint16_t Word16(const std::vector<unsigned char>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// The parts are int, not bytes, so that a failure message prints them as numbers and not as
// characters.
struct TRgb {
  int Red, Green, Blue;
  bool operator==(const TRgb&) const = default;
};
// It stands in the namespace of TRgb so that GoogleTest finds it by argument-dependent lookup when
// it prints a failed comparison.
std::ostream& operator<<(std::ostream& out, const TRgb& colour) {
  return out << "(" << colour.Red << ", " << colour.Green << ", " << colour.Blue << ")";
}

// The colour of (x, y), counted from the top-left pixel, of a 4-bit bottom-up bitmap file,
// read here independently of the generator.
TRgb PixelOf(const std::vector<unsigned char>& file, int x, int y) {
  // The row offset and the height come from the file's header, but the 12 bytes a row and the
  // palette at 54 are fixed, so this fits only 24-pixel-wide files with a 40-byte info header. For
  // (5, 11) in YELLOWBM.bmp the row starts at 118 + 12 * 12 = 262 and the byte is 264.
  const std::uint32_t offset = Word32(file, 10);
  const auto height = static_cast<int>(Word32(file, 22));
  const std::size_t row = offset + std::size_t(height - 1 - y) * 12;
  // Two pixels share a byte, the left one in the high half: x 4 and x 5 both use byte 2 of the
  // row, and x 5 takes its low four bits.
  const int index = (file[row + std::size_t(x) / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xF;
  const std::size_t entry = 54 + std::size_t(index) * 4;
  // A palette entry is stored blue, green, red, so the order is turned round here. Index 3 leads
  // to entry 66 and gives {128, 128, 0}.
  return {file[entry + 2], file[entry + 1], file[entry]};
}

// These are entries 7 and 0 of the standard palette, shared by the lamps and the icons; the rim
// and the centre alone change with the lamp.
const TRgb Ground{192, 192, 192};
const TRgb Shadow{0, 0, 0};

struct TLamp {
  const char* File;
  TRgb Rim, Centre;
};
// The order matters: the test that compares the two shapes takes Lamps[0] as the yellow one and
// Lamps[1] as the red one.
const TLamp Lamps[] = {
    {"YELLOWBM.bmp", {128, 128, 0}, {255, 255, 0}},
    {"REDBM.bmp", {128, 0, 0}, {255, 0, 0}},
};

TEST(LampBitmaps, TheCommittedFilesAreWhatTheGeneratorMakes) {
  const std::vector<Resources::TResourceFile> files = Resources::ResourceFiles();
  std::vector<std::string> names;
  for (const Resources::TResourceFile& file : files) names.push_back(file.Name);
  // The order of the names is compared too, so adding or moving a file in the generator means
  // changing this list.
  EXPECT_EQ(names, (std::vector<std::string>{"YELLOWBM.bmp", "REDBM.bmp", "TKM2208.bmp", "REDIC.ico", "YELLOWIC.ico",
                                             "GREENIC.ico", "DESCRIPTION.bin", "PACKAGEINFO.bin",
                                             "PACKAGEOPTIONS.bin"}));
  for (const Resources::TResourceFile& file : files) {
    SCOPED_TRACE(file.Name);
    // Comparing inside EXPECT_TRUE keeps a failure to one line, where EXPECT_EQ would print the
    // bytes of both vectors.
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
    // 14 bytes of file header, 40 of info header, 16 palette entries of 4 bytes and 24 rows of 12
    // make 406. A wrong size ends the test here, before the fixed offsets below could reach past
    // the end.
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
    // 24 pixels of 4 bits fill 12 bytes, already a multiple of four, so the rows need no padding
    // and 24 * 12 = 288.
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
  // The enumerators serve as indexes into the colours array built for each lamp, so both must keep
  // the same order: ShadowPart is 3 and picks Shadow.
  enum TPart { GroundPart, RimPart, CentrePart, ShadowPart };
  struct TPoint {
    int X, Y;
    TPart Part;
    const char* What;
  };
  // The points sit in pairs on either side of an edge, so a shape that is off by one pixel fails.
  // Along row 11 the colour changes between x 3 and 4, 5 and 6, 15 and 16, 17 and 18, and 19 and
  // 20.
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
    // The start values lie outside 0 to 23, so the first matching pixel replaces them. If no pixel
    // matched, 24 and -1 would remain and the expectations below would fail.
    int lowest = 24, highest = -1, centreLowest = 24, centreHighest = -1;
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 24; ++x) {
        const TRgb colour = PixelOf(file, x, y);
        // A fifth colour anywhere ends the test, which covers the pixels that the chosen points
        // leave out.
        ASSERT_TRUE(colour == Ground || colour == lamp.Rim || colour == lamp.Centre || colour == Shadow)
            << "(" << x << ", " << y << ") is " << colour;
        if (!(colour == Ground)) {
          // One pair of limits serves both axes. A lowest of 4 means that no lamp pixel has an x
          // or a y below 4 and at least one has a 4. The shadow counts as lamp, which takes the
          // highest to 19 although the disc ends at 17.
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
      // The two replacements cannot chain: a rim pixel turned into {128, 0, 0} does not equal the
      // yellow centre tested next. Ground and shadow pass through unchanged and must be the same
      // in both files.
      if (expected == Lamps[0].Rim) expected = Lamps[1].Rim;
      if (expected == Lamps[0].Centre) expected = Lamps[1].Centre;
      EXPECT_EQ(PixelOf(red, x, y), expected);
    }
  }
}


TEST(PaletteBitmap, IsTheYellowLampOnePixelToTheRight) {
  const std::vector<unsigned char> yellow = ReadFile("YELLOWBM.bmp");
  const std::vector<unsigned char> palette = ReadFile("TKM2208.bmp");
  ASSERT_EQ(yellow.size(), 406u);
  // The same header and colour table as the lamps': 24 x 24, 4 bits, uncompressed.
  ASSERT_EQ(palette.size(), 406u);
  // The first 118 bytes are both headers and the palette. With these equal, the pixel loops below
  // compare pictures laid out in the same way.
  EXPECT_TRUE(std::equal(yellow.begin(), yellow.begin() + 118, palette.begin()));
  for (int y = 0; y < 24; ++y) {
    SCOPED_TRACE("row " + std::to_string(y));
    EXPECT_EQ(PixelOf(palette, 0, y), Ground);
    // The loop stops at x 22 because x + 1 must stay inside the row. Column 23 of the yellow lamp
    // has no counterpart and is checked on its own below.
    for (int x = 0; x + 1 < 24; ++x) EXPECT_EQ(PixelOf(palette, x + 1, y), PixelOf(yellow, x, y)) << "x " << x;
  }
  // What the shift takes out at the right was ground.
  for (int y = 0; y < 24; ++y) EXPECT_EQ(PixelOf(yellow, 23, y), Ground);
}

// The colour of (x, y) of the one 16 x 16 image of an icon file, read independently of the
// generator: the image at the entry's offset, its colour rows bottom-up, 8 bytes a row.
TRgb IconPixel(const std::vector<unsigned char>& file, int x, int y) {
  // The offset is the last field of the single directory entry, at 6 + 12 = 18. The height in the
  // image header is not used for the row, since it counts the mask as well.
  const std::uint32_t image = Word32(file, 18);
  const std::size_t rows = image + 40 + 64;
  // With the image at 22 the colour rows begin at 126. Row 15 is stored first, so (2, 7) lies in
  // the row at 126 + 8 * 8 = 190, in the high half of byte 191.
  const std::size_t row = rows + std::size_t(15 - y) * 8;
  const int index = (file[row + std::size_t(x) / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xF;
  const std::size_t entry = image + 40 + std::size_t(index) * 4;
  return {file[entry + 2], file[entry + 1], file[entry]};
}

struct TIcon {
  const char* File;
  TRgb Rim, Centre;
};
const TIcon Icons[] = {
    {"REDIC.ico", {128, 0, 0}, {255, 0, 0}},
    {"YELLOWIC.ico", {128, 128, 0}, {255, 255, 0}},
    {"GREENIC.ico", {0, 128, 0}, {0, 255, 0}},
};

TEST(Icons, OneImageOf16By16At4BitsOpaque) {
  for (const TIcon& icon : Icons) {
    SCOPED_TRACE(icon.File);
    const std::vector<unsigned char> file = ReadFile(icon.File);
    // The total is 318. The last term is the mask, 16 rows of one bit a pixel, where the 2 bytes
    // needed are padded to 4.
    ASSERT_EQ(file.size(), 6u + 16u + 40u + 64u + 16u * 8u + 16u * 4u);
    EXPECT_EQ(Word16(file, 0), 0) << "reserved";
    EXPECT_EQ(Word16(file, 2), 1) << "an icon";
    EXPECT_EQ(Word16(file, 4), 1) << "one image";
    EXPECT_EQ(file[6], 16) << "width";
    EXPECT_EQ(file[7], 16) << "height";
    EXPECT_EQ(file[8], 16) << "colours";
    EXPECT_EQ(file[9], 0) << "reserved";
    EXPECT_EQ(Word16(file, 10), 1) << "planes";
    EXPECT_EQ(Word16(file, 12), 4) << "bits per pixel";
    // The size counts everything after the directory entry: 40 + 64 + 128 + 64 = 296, and 22 + 296
    // reaches the end of the file at 318.
    EXPECT_EQ(Word32(file, 14), 296u) << "the image's size";
    EXPECT_EQ(Word32(file, 18), 22u) << "the image's offset";
    EXPECT_EQ(Word32(file, 22), 40u) << "info header size";
    EXPECT_EQ(Word32(file, 26), 16u) << "width";
    EXPECT_EQ(Word32(file, 30), 32u) << "height: the colours and the mask";
    EXPECT_EQ(Word16(file, 34), 1) << "planes";
    EXPECT_EQ(Word16(file, 36), 4) << "bits per pixel";
    EXPECT_EQ(Word32(file, 38), 0u) << "no compression";
    EXPECT_EQ(Word32(file, 54), 0u) << "colours used: all 16";
    // Every mask bit clear: the icon is opaque.
    const std::size_t mask = 22 + 40 + 64 + 128;
    // The mask begins at 254 and runs to the end of the file, 64 bytes.
    EXPECT_TRUE(std::all_of(file.begin() + static_cast<std::ptrdiff_t>(mask), file.end(), [](unsigned char b) { return b == 0; }));
  }
}

TEST(Icons, ShowTheLampWithItsCornerAtTheOrigin) {
  enum TPart { GroundPart, RimPart, CentrePart, ShadowPart };
  // The lamps' points, moved by (-4, -4).
  const struct {
    int X, Y;
    TPart Part;
  } points[] = {{0, 0, GroundPart},  {4, 0, RimPart},     {0, 4, RimPart},      {2, 7, CentrePart},
                {6, 6, CentrePart},  {11, 7, CentrePart}, {12, 7, RimPart},     {13, 7, RimPart},
                {2, 2, RimPart},     {14, 7, ShadowPart}, {15, 7, ShadowPart},  {7, 15, ShadowPart},
                {13, 13, ShadowPart}, {15, 0, GroundPart}, {0, 15, GroundPart}};
  for (const TIcon& icon : Icons) {
    const std::vector<unsigned char> file = ReadFile(icon.File);
    ASSERT_EQ(file.size(), 318u);
    const TRgb colours[] = {Ground, icon.Rim, icon.Centre, Shadow};
    for (const auto& point : points) {
      SCOPED_TRACE(std::string(icon.File) + " (" + std::to_string(point.X) + ", " + std::to_string(point.Y) + ")");
      EXPECT_EQ(IconPixel(file, point.X, point.Y), colours[point.Part]);
    }
  }
  // The icon is the 24 x 24 lamp's picture from (4, 4), in the icon's own colours.
  const std::vector<unsigned char> yellowLamp = ReadFile("YELLOWBM.bmp");
  const std::vector<unsigned char> yellowIcon = ReadFile("YELLOWIC.ico");
  // The lamp spans 4 to 19 on both axes, so these 16 by 16 pixels hold it whole, shadow included.
  // Colours are compared, not palette indexes.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_EQ(IconPixel(yellowIcon, x, y), PixelOf(yellowLamp, x + 4, y + 4));
}

// Each character becomes its own byte and a zero high byte, 'C' giving 43 00. That is UTF-16 only
// for ASCII text, and no terminator is added.
std::vector<unsigned char> Text16(const std::string& text) {
  std::vector<unsigned char> bytes;
  for (char c : text) {
    bytes.push_back(static_cast<unsigned char>(c));
    bytes.push_back(0);
  }
  return bytes;
}

TEST(PackageData, TheDescriptionIsUtf16WithOneZeroCharacter) {
  std::vector<unsigned char> expected = Text16("Corvane Components");
  // Two zero bytes make the one closing character, so the 18 characters of the text give a file of
  // 38 bytes.
  expected.insert(expected.end(), {0, 0});
  EXPECT_EQ(ReadFile("DESCRIPTION.bin"), expected);
}

// A name's hash as the host computes it, which is what the host checks a package against.
unsigned char Hash(const std::string& name) { return Vcl::PackageNameHash(name); }

TEST(PackageData, ThePackageInformationIs60BytesFieldByField) {
  const std::vector<unsigned char> info = ReadFile("PACKAGEINFO.bin");
  ASSERT_EQ(info.size(), 60u);
  std::size_t at = 0;
  // Checks a zero-terminated name at the running position and moves past it: for "VclRt" from 9 to
  // 15. The position is captured by reference and shared with the code below. An ASSERT that fails
  // in here leaves only the lambda, with the position not moved.
  auto expectName = [&](const std::string& name, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_LE(at + name.size() + 1, info.size());
    EXPECT_EQ(std::string(info.begin() + static_cast<std::ptrdiff_t>(at),
                          info.begin() + static_cast<std::ptrdiff_t>(at + name.size())),
              name);
    EXPECT_EQ(info[at + name.size()], 0) << "the zero byte after the name";
    at += name.size() + 1;
  };
  EXPECT_EQ(Word32(info, 0), 0x40000002u) << "flags: a package (bit 30), for the designer only (bit 1)";
  EXPECT_EQ(Word32(info, 4), 1u) << "one required package";
  // The two 32-bit words above were read at fixed offsets. From here on each field's place depends
  // on the length of the names before it, so the checks must stay in file order.
  at = 8;
  EXPECT_EQ(info[at++], Hash("VclRt")) << "the run-time package's hash";
  expectName("VclRt", "the class library's run-time package");
  EXPECT_EQ(Word32(info, at), 4u) << "four contained units";
  at += 4;
  const struct {
    unsigned char Flags;
    const char* Name;
  } units[] = {{0x03, "Corvane"}, {0x10, "Dravik"}, {0x00, "DllInit"}, {0x00, "KM2208"}};
  for (const auto& unit : units) {
    SCOPED_TRACE(unit.Name);
    // GoogleTest evaluates an argument once, so the increment inside the macro steps over exactly
    // one byte.
    EXPECT_EQ(info[at++], unit.Flags) << "unit flags";
    EXPECT_EQ(info[at++], Hash(unit.Name)) << "hash";
    expectName(unit.Name, "the unit's name");
  }
  // The unit records start at 19 and end at 29, 38, 48 and 57. Three zero bytes then fill the data
  // up to 60.
  EXPECT_EQ(at, 57u);
  EXPECT_EQ(info[57], 0);
  EXPECT_EQ(info[58], 0);
  EXPECT_EQ(info[59], 0);

  // The host takes the committed bytes, and refuses them with any hash changed.
  const std::vector<std::uint8_t> bytes(info.begin(), info.end());
  ASSERT_TRUE(Vcl::DecodePackageInfo(bytes));
  // Offset 8 holds the required package's hash and offset 20 the first unit's, just after its
  // flags at 19. These follow from the lengths of the names, so they move if a name before them
  // changes.
  for (const std::size_t hashAt : {std::size_t{8}, std::size_t{20}}) {
    SCOPED_TRACE(hashAt);
    std::vector<std::uint8_t> changed = bytes;
    // Exclusive-or with a value other than zero changes the byte whatever it held.
    changed[hashAt] ^= 0x5A;
    const auto decoded = Vcl::DecodePackageInfo(changed);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.Error().Message.find("hash"), std::string::npos) << decoded.Error().Message;
  }
  // Names compare without regard to case, and so do their hashes.
  EXPECT_EQ(Hash("vclrt"), Hash("VclRt"));
}

TEST(PackageData, ThePackageOptionsHoldOptionsAliasesAndTheDescription) {
  std::vector<unsigned char> expected = {'K', 'M', 'P', 'O', 1, 0, 0x01, 0x00, 2, 0};
  for (const char* name : {"DravikVxd", "Dravik", "KM2208Unit", "KM2208", "Corvane Components"}) {
    // Ten fixed bytes are followed by five strings, each with its length in one byte before it and
    // no zero after it. A name must therefore stay within 255 characters; "DravikVxd" is a 9 and
    // then nine characters.
    expected.push_back(static_cast<unsigned char>(std::string(name).size()));
    expected.insert(expected.end(), name, name + std::string(name).size());
  }
  EXPECT_EQ(ReadFile("PACKAGEOPTIONS.bin"), expected);
}

TEST(ResourceScripts, ThePackageHoldsExactlyTheNineResourcesWithTheirTypes) {
  // Keeps the lines that say something, dropping empty ones and those that begin with "//" in the
  // first column. An indented comment would be kept and fail the comparison.
  auto lines = [](const std::string& name) {
    std::vector<std::string> kept;
    std::ifstream file(std::string(KM_RESOURCES_DIR) + "/" + name);
    for (std::string line; std::getline(file, line);)
      if (!line.empty() && line.rfind("//", 0) != 0) kept.push_back(line);
    return kept;
  };
  EXPECT_EQ(lines("KM2208.rc"),
            (std::vector<std::string>{"YELLOWBM BITMAP \"YELLOWBM.bmp\"", "REDBM BITMAP \"REDBM.bmp\""}));
  // The include line brings in the two lamps of KM2208.rc, which with the seven resources listed
  // here makes nine.
  EXPECT_EQ(lines("Package.rc"),
            (std::vector<std::string>{"#include \"KM2208.rc\"", "TKM2208 BITMAP \"TKM2208.bmp\"",
                                      "REDIC ICON \"REDIC.ico\"", "YELLOWIC ICON \"YELLOWIC.ico\"",
                                      "GREENIC ICON \"GREENIC.ico\"", "DESCRIPTION RCDATA \"DESCRIPTION.bin\"",
                                      "PACKAGEINFO RCDATA \"PACKAGEINFO.bin\"",
                                      "PACKAGEOPTIONS RCDATA \"PACKAGEOPTIONS.bin\""}));
}

}  // namespace
