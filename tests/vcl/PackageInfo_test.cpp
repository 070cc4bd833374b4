// PackageInfo_test.cpp - the package-information, package-options and description layouts.
// Written, read back, and every fault named.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vcl/PackageInfo.h"
#include "vcl/Packages.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

// This is the valid starting point for the tests below: flags that CheckPackageInfo accepts, one
// required package and two contained units. The hashes are computed from the names because the
// decoder compares the two.
Vcl::TPackageInfo Sample() {
  Vcl::TPackageInfo info;
  info.Flags = Vcl::PackageModule | Vcl::PackageDesignOnly;
  info.Requires = {{Vcl::PackageNameHash("VclRt"), "VclRt"}};
  info.Contains = {{0x03, Vcl::PackageNameHash("Corvane"), "Corvane"}, {0x10, Vcl::PackageNameHash("Dravik"), "Dravik"}};
  return info;
}

TEST(PackageInfo, TheHashIgnoresCaseAndTellsNamesApart) {
  EXPECT_EQ(Vcl::PackageNameHash("KM2208"), Vcl::PackageNameHash("km2208"));
  EXPECT_EQ(Vcl::PackageNameHash("Dravik"), Vcl::PackageNameHash("DRAVIK"));
  // The hash is folded to one byte, so with 256 possible values different names can share one. It
  // detects damage but does not identify a name; these two merely happen to differ.
  EXPECT_NE(Vcl::PackageNameHash("Dravik"), Vcl::PackageNameHash("KM2208"));
  // FNV-1a of "" is its offset basis 0x811C9DC5, folded: 0x81 ^ 0x1C ^ 0x9D ^ 0xC5.
  EXPECT_EQ(Vcl::PackageNameHash(""), 0x81 ^ 0x1C ^ 0x9D ^ 0xC5);
}

TEST(PackageInfo, WrittenThenReadGivesTheSameFields) {
  const TBytes bytes = Vcl::EncodePackageInfo(Sample());
  // The layout is filled up to a multiple of four bytes, and the decoder checks that filling too.
  EXPECT_EQ(bytes.size() % 4, 0u);
  const auto read = Vcl::DecodePackageInfo(bytes);
  ASSERT_TRUE(read) << read.Error().Message;
  EXPECT_EQ(read->Flags, Sample().Flags);
  ASSERT_EQ(read->Requires.size(), 1u);
  EXPECT_EQ(read->Requires[0].Name, "VclRt");
  ASSERT_EQ(read->Contains.size(), 2u);
  EXPECT_EQ(read->Contains[1].Flags, 0x10);
  EXPECT_EQ(read->Contains[1].Name, "Dravik");
  // Encoding the result again and comparing all bytes also covers the fields that are not compared
  // one by one above, such as the hashes.
  EXPECT_EQ(Vcl::EncodePackageInfo(*read), bytes);
}

TEST(PackageInfo, EveryFaultOfTheLayoutIsNamed) {
  const TBytes good = Vcl::EncodePackageInfo(Sample());
  // Every change works on a fresh copy of the good bytes, so each case has just the fault it
  // names.
  auto changed = [&](auto change) {
    TBytes bytes = good;
    change(bytes);
    return bytes;
  };
  // The flags take bytes 0 to 3 and the count 4 to 7, so six bytes cut the count short, and 0xFF
  // in byte 4, its lowest, makes it 255. Byte 8 is the hash and the name begins at 9, so a cut
  // after 12 bytes leaves "Vcl" without its zero. A wrong hash is reported at byte 15, just past
  // the name, because it can only be checked once the name has been read.
  const struct {
    const char* Name;
    TBytes Bytes;
    std::string Message;
  } cases[] = {
      {"empty", {}, "PACKAGEINFO at byte 0: the flags goes past the end"},
      {"no count", TBytes(good.begin(), good.begin() + 6), "PACKAGEINFO at byte 4: the required-package count goes past the end"},
      {"a count larger than the bytes", changed([](TBytes& b) { b[4] = 0xFF; }),
       "PACKAGEINFO at byte 8: the required-package count 255 is more than the bytes hold"},
      {"a wrong hash", changed([](TBytes& b) { b[8] ^= 1; }), "PACKAGEINFO at byte 15: the hash of VclRt is 0x"},
      {"a name without its zero byte", TBytes(good.begin(), good.begin() + 12),
       "PACKAGEINFO at byte 9: required package 1's name has no zero byte at its end"},
      {"bytes after the end", changed([](TBytes& b) { b.insert(b.end(), {0, 0, 0, 0}); }), "PACKAGEINFO at byte "},
      {"an end that is not zero", changed([](TBytes& b) { b.back() = 7; }), "the end is not zero bytes"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    const auto read = Vcl::DecodePackageInfo(test.Bytes);
    ASSERT_FALSE(read);
    // Message is only a part of the full text, so it is searched for and not compared; some cases
    // leave out the values or the position that the error adds.
    EXPECT_NE(read.Error().Message.find(test.Message), std::string::npos) << read.Error().Message;
  }
}

TEST(PackageInfo, TheHostTakesDesignerPackagesOfItsRunTimePackageOnly) {
  // The unchanged sample has to pass first, so that each refusal below comes from what its case
  // changes.
  EXPECT_TRUE(Vcl::CheckPackageInfo(Sample()));
  // The accepted value is 0x40000002, bits 30 and 1. The first two cases each leave out one of
  // these bits, the third adds bit 0, and the last keeps the flags right and changes only the
  // required package.
  const struct {
    const char* Name;
    std::uint32_t Flags;
    const char* Requires;
    std::string Message;
  } cases[] = {
      {"no package bit", 0x00000002u, "VclRt", "PACKAGEINFO's flags 0x00000002 lack the package bit (30)"},
      {"a run-time package", 0x40000000u, "VclRt",
       "PACKAGEINFO's flags 0x40000000 lack the designer-only bit (1): a run-time package"},
      {"an unknown bit", 0x40000003u, "VclRt", "PACKAGEINFO's flags 0x40000003 hold bits this host does not know"},
      {"another run-time package", 0x40000002u, "OtherRt",
       "it requires the package OtherRt, and this host has only VclRt"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    Vcl::TPackageInfo info = Sample();
    info.Flags = test.Flags;
    // The hash is computed for the new name, so the entry agrees with itself and only the name can
    // be the reason for a refusal.
    info.Requires = {{Vcl::PackageNameHash(test.Requires), test.Requires}};
    const Platform::TStatus checked = Vcl::CheckPackageInfo(info);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.Error().Message, test.Message);
  }
}

TEST(PackageOptions, WrittenThenReadGivesTheSameFields) {
  Vcl::TPackageOptions options;
  options.Options = Vcl::OptionDesignOnly;
  options.UnitAliases = {{"Old", "New"}};
  options.Description = "Corvane Components";
  // Unlike EncodePackageInfo, this encoder can fail, so its result is checked before the bytes are
  // used.
  const auto bytes = Vcl::EncodePackageOptions(options);
  ASSERT_TRUE(bytes);
  const auto read = Vcl::DecodePackageOptions(*bytes);
  ASSERT_TRUE(read) << read.Error().Message;
  EXPECT_EQ(read->Options, options.Options);
  EXPECT_EQ(read->UnitAliases, options.UnitAliases);
  EXPECT_EQ(read->Description, options.Description);

  // A description of 256 characters is refused as a whole; it is not cut to fit.
  options.Description = std::string(256, 'x');
  EXPECT_FALSE(Vcl::EncodePackageOptions(options));

  TBytes truncated = *bytes;
  // The description comes last, so dropping one byte makes it shorter than its stated length.
  truncated.pop_back();
  EXPECT_FALSE(Vcl::DecodePackageOptions(truncated));
  TBytes longer = *bytes;
  longer.push_back(0);
  // The good encoding is 37 bytes long, so the added byte is at offset 37. Bytes left over are an
  // error even when they are zero.
  EXPECT_EQ(Vcl::DecodePackageOptions(longer).Error().Message, "PACKAGEOPTIONS at byte 37: 1 bytes after the description");
  TBytes unsigned_ = *bytes;
  // The first byte belongs to a mark that the decoder compares before it accepts the rest.
  unsigned_[0] = 'X';
  EXPECT_FALSE(Vcl::DecodePackageOptions(unsigned_));
}

TEST(Description, IsUtf16WithOneZeroCharacter) {
  const TBytes bytes = Vcl::EncodeDescription("Ab");
  // Each character takes two bytes, the low one first, and the closing zero character takes two as
  // well: 2 * 2 + 2 = 6 bytes.
  EXPECT_EQ(bytes, (TBytes{'A', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(*Vcl::DecodeDescription(bytes), "Ab");
  EXPECT_FALSE(Vcl::DecodeDescription(TBytes{'A', 0}));           // no zero character
  EXPECT_FALSE(Vcl::DecodeDescription(TBytes{'A', 0, 0}));        // an odd size
  EXPECT_FALSE(Vcl::DecodeDescription(TBytes{0, 0, 'A', 0}));     // characters after it
  EXPECT_FALSE(Vcl::DecodeDescription(TBytes{0xE9, 0x00, 0, 0})); // beyond ASCII
}

}  // namespace
