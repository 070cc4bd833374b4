// BlockLayout_test.cpp - the shared block's layout.
// The exported variables' layout and the accessors' widths.
#include <gtest/gtest.h>

#include <cstring>

#include "BlockAccess.h"
#include "Dravik.h"
#include "FakeDriver.h"

// Both functions are defined in CInterface.c and compiled as C, so they need C linkage here for
// the linker to match their names.
extern "C" int KmCheckLayoutFromC(void);
extern "C" void (*KmExportedFunctionsFromC(int index))(void);

namespace {

using Testing::TLowBlock;

TEST(BlockLayout, TheCInterfaceSeesTheSameLayoutAndNames) {
  EXPECT_EQ(KmCheckLayoutFromC(), 0);
  // Indices 0 to 5 are the cases of the switch in CInterface.c. Index 6 would reach its default
  // and return null, so this bound has to follow the number of cases.
  for (int i = 0; i < 6; ++i) EXPECT_NE(KmExportedFunctionsFromC(i), nullptr) << i;
}

// Each accessor must touch exactly the bytes of its field and nothing else: store a pattern
// through it into a zeroed block and see where the bytes land.
struct TFieldCase {
  const char* Path;
  std::size_t Offset;
  std::size_t Size;
  void (*StoreOnes)(TRTDBlock*);
};

// expr is pasted in as text and names b, the lambda's own parameter. The lambda captures nothing,
// which is what lets it convert to the plain function pointer in StoreOnes.
#define KM_STORE(expr, value) [](TRTDBlock* b) { expr.Store(value); }

// An offset is 40 bytes of header, 256 per card and the field's place in the card record:
// Cards[3].ADCounts[15] starts at 40 + 768 + 20 + 2 × 15 = 858. Each stored value has all bits
// set, -1 for the signed fields, so every byte of the field must read 0xFF.
const TFieldCase FieldCases[] = {
    {"Header.Fscan", 4, 2, KM_STORE(Rtd::Fscan(b), 0xFFFF)},
    {"Header.Mainsf", 6, 2, KM_STORE(Rtd::Mainsf(b), 0xFFFF)},
    {"Header.State", 8, 4, KM_STORE(Rtd::State(b), -1)},
    {"Header.RunFlag", 12, 2, KM_STORE(Rtd::RunFlag(b), 0xFFFF)},
    {"Header.CallBack", 16, 4, KM_STORE(Rtd::CallBack(b), 0xFFFFFFFFu)},
    {"Header.Signature", 36, 2, KM_STORE(Rtd::Signature(b), 0xFFFF)},
    {"Header.NCards", 38, 2, KM_STORE(Rtd::NCards(b), 0xFFFF)},
    {"Cards[0].Port", 40, 2, KM_STORE(Rtd::Port(b, 0), 0xFFFF)},
    {"Cards[2].ScanCount", 40 + 512 + 8, 4, KM_STORE(Rtd::ScanCount(b, 2), 0xFFFFFFFFu)},
    {"Cards[1].PulseCount", 40 + 256 + 12, 4, KM_STORE(Rtd::PulseCount(b, 1), 0xFFFFFFFFu)},
    {"Cards[3].ADCounts[15]", 808 + 20 + 30, 2, KM_STORE(Rtd::ADCounts(b, 3, 15), -1)},
    {"Cards[1].DigInBits", 296 + 52, 4, KM_STORE(Rtd::DigInBits(b, 1), 0xFFFFFFFFu)},
    {"Cards[0].DACounts[15]", 128, 2, KM_STORE(Rtd::DACounts(b, 0, 15), 0xFFFF)},
    {"Cards[0].DigOutBits", 130, 4, KM_STORE(Rtd::DigOutBits(b, 0), 0xFFFFFFFFu)},
    {"Cards[1].DigOutBits", 386, 4, KM_STORE(Rtd::DigOutBits(b, 1), 0xFFFFFFFFu)},
    {"Cards[3].ActivateFlag", 908, 2, KM_STORE(Rtd::ActivateFlag(b, 3), 0xFFFF)},
};

TEST(BlockLayout, EveryAccessorTouchesExactlyItsField) {
  for (const TFieldCase& field : FieldCases) {
    SCOPED_TRACE(field.Path);
    // Each case needs a fresh block, since bytes left at 0xFF by the previous field would fail the
    // check outside the current one.
    TLowBlock memory;
    field.StoreOnes(memory.Block());
    for (std::size_t i = 0; i < TLowBlock::Size; ++i) {
      const bool inside = i >= field.Offset && i < field.Offset + field.Size;
      ASSERT_EQ(memory.Bytes()[i], inside ? 0xFF : 0x00) << "byte " << i;
    }
  }
}

TEST(BlockLayout, FieldsAreLittleEndianAtTheirOffsets) {
  TLowBlock memory;
  TRTDBlock* b = memory.Block();
  Rtd::Signature(b).Store(DRAVIK_SIGNATURE);
  EXPECT_EQ(memory.Bytes()[36], 0x0F);
  EXPECT_EQ(memory.Bytes()[37], 0x27);

  Rtd::DigOutBits(b, 1).Store(0x11223344u);
  EXPECT_EQ(memory.Bytes()[386], 0x44);
  EXPECT_EQ(memory.Bytes()[389], 0x11);
  EXPECT_EQ(Rtd::DigOutBits(b, 1).Load(), 0x11223344u);

  // Bytes 60 and 61 are card 0's first input count. The pair 00 80 is 0x8000 in little-endian
  // order and must load as the signed -32768, not 32768.
  memory.Bytes()[40 + 20] = 0x00;
  memory.Bytes()[40 + 21] = 0x80;
  EXPECT_EQ(Rtd::ADCounts(b, 0, 0).Load(), -32768);
  EXPECT_EQ(offsetof(TRTDBlock, Cards[3]), 808u);
}

TEST(BlockLayout, ChangingOneDigitalOutputKeepsTheOtherBits) {
  TLowBlock memory;
  TRTDBlock* b = memory.Block();
  // The pattern in the upper half reveals a change that rewrites the whole word. Bit 3 adds 0x0008
  // and bit 15 adds 0x8000, right below that pattern.
  Rtd::DigOutBits(b, 1).Store(0xABCD0000u);
  Rtd::ChangeDigOutBit(b, 1, 3, true);
  EXPECT_EQ(Rtd::DigOutBits(b, 1).Load(), 0xABCD0008u);
  Rtd::ChangeDigOutBit(b, 1, 3, false);
  EXPECT_EQ(Rtd::DigOutBits(b, 1).Load(), 0xABCD0000u);
  Rtd::ChangeDigOutBit(b, 1, 15, true);
  EXPECT_EQ(Rtd::DigOutBits(b, 1).Load(), 0xABCD8000u);
  // Neighbouring records are untouched.
  EXPECT_EQ(Rtd::DigOutBits(b, 0).Load(), 0u);
  EXPECT_EQ(Rtd::DigOutBits(b, 2).Load(), 0u);
}

TEST(BlockLayout, ExportedVariablesHaveTheirSizesAndOrder) {
  EXPECT_EQ(sizeof DACRanges, 64u);
  EXPECT_EQ(sizeof DefOutput, 8u);
  EXPECT_EQ(sizeof hDravikVxd, 4u);
  // Card 2, channel 5 is byte 37; card 3's default output word is bytes 6 and 7.
  EXPECT_EQ(&DACRanges[2][5] - &DACRanges[0][0], 37);
  // The casts make this a distance in bytes; subtracting the element pointers themselves would
  // give 3.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&DefOutput[3]) - reinterpret_cast<unsigned char*>(DefOutput), 6);
}

}  // namespace
