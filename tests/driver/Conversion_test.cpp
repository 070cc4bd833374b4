// Conversion_test.cpp - ADVoltage, DAVoltage and SetDAVoltage against an exact reference.
// The reference is computed in big-integer arithmetic.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "BlockAccess.h"
#include "Conversion.h"
#include "Dravik.h"
#include "ExtendedProduct.h"
#include "FakeDriver.h"

#if defined(_WIN32) && defined(__i386__)
#include <float.h>
#endif

namespace {

using Testing::TLowBlock;

// ---------------------------------------------------------------------------------------
// The reference: exact arithmetic on non-negative numbers N × 2^E with N a big integer.
// It shares nothing with the code under test: plain schoolbook arithmetic on 32-bit limbs,
// rounding by comparing the dropped bits with one half, and the constants derived here by
// long division.

class TBig {
public:
  static constexpr int Limbs = 8;  // 256 bits, far more than any product here

  TBig() = default;
  explicit TBig(std::uint64_t value) {
    FLimb[0] = static_cast<std::uint32_t>(value);
    FLimb[1] = static_cast<std::uint32_t>(value >> 32);
  }

  int BitLength() const {
    for (int i = Limbs - 1; i >= 0; --i)
      if (FLimb[i] != 0) return 32 * i + (32 - std::countl_zero(FLimb[i]));
    return 0;
  }
  bool IsZero() const { return BitLength() == 0; }
  bool Bit(int index) const { return index < 32 * Limbs && ((FLimb[index / 32] >> (index % 32)) & 1) != 0; }
  std::uint64_t Low64() const { return FLimb[0] | (std::uint64_t{FLimb[1]} << 32); }

  TBig operator*(const TBig& other) const {
    TBig product;
    for (int i = 0; i < Limbs; ++i) {
      std::uint64_t carry = 0;
      for (int j = 0; i + j < Limbs; ++j) {
        const std::uint64_t sum = std::uint64_t{FLimb[i]} * other.FLimb[j] + product.FLimb[i + j] + carry;
        product.FLimb[i + j] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
      }
    }
    return product;
  }
  TBig AddOne() const {
    TBig sum = *this;
    for (int i = 0; i < Limbs; ++i)
      if (++sum.FLimb[i] != 0) break;
    return sum;
  }
  TBig ShiftRight(int bits) const {
    TBig result;
    const int limbs = bits / 32, rest = bits % 32;
    for (int i = 0; i + limbs < Limbs; ++i) {
      std::uint64_t pair = FLimb[i + limbs];
      if (i + limbs + 1 < Limbs) pair |= std::uint64_t{FLimb[i + limbs + 1]} << 32;
      result.FLimb[i] = static_cast<std::uint32_t>(pair >> rest);
    }
    return result;
  }
  TBig ShiftLeft(int bits) const {
    TBig result;
    const int limbs = bits / 32, rest = bits % 32;
    for (int i = Limbs - 1; i >= limbs; --i) {
      std::uint64_t pair = std::uint64_t{FLimb[i - limbs]} << 32;
      if (i - limbs - 1 >= 0) pair |= FLimb[i - limbs - 1];
      result.FLimb[i] = static_cast<std::uint32_t>((pair << rest) >> 32);
    }
    return result;
  }
  // The low `bits` bits compared with 2^(bits - 1): -1 below, 0 equal, 1 above.
  int CompareLowWithHalf(int bits) const {
    if (bits <= 0 || !Bit(bits - 1)) return -1;
    // Any bit below the half's makes it more.
    const TBig below = ShiftLeft(32 * Limbs - (bits - 1));
    return below.IsZero() ? 0 : 1;
  }
  // Quotient and remainder by a small divisor.
  TBig Divide(std::uint32_t divisor, std::uint32_t& remainder) const {
    TBig quotient;
    std::uint64_t rest = 0;
    for (int i = Limbs - 1; i >= 0; --i) {
      const std::uint64_t current = (rest << 32) | FLimb[i];
      quotient.FLimb[i] = static_cast<std::uint32_t>(current / divisor);
      rest = current % divisor;
    }
    remainder = static_cast<std::uint32_t>(rest);
    return quotient;
  }
  static TBig PowerOfTwo(int exponent) {
    TBig result;
    result.FLimb[exponent / 32] = std::uint32_t{1} << (exponent % 32);
    return result;
  }
  bool operator==(const TBig& other) const { return FLimb == other.FLimb; }

private:
  std::array<std::uint32_t, Limbs> FLimb{};
};

struct TDyadic {
  TBig N;
  int E;  // the value is N × 2^E
};

// x rounded to `bits` significant bits, to nearest with ties to even.
TDyadic RoundToBits(TDyadic x, int bits) {
  const int length = x.N.BitLength();
  if (length <= bits) return x;
  const int dropped = length - bits;
  const int half = x.N.CompareLowWithHalf(dropped);
  TBig kept = x.N.ShiftRight(dropped);
  if (half > 0 || (half == 0 && kept.Bit(0))) kept = kept.AddOne();
  return {kept, x.E + dropped};
}

// The 64-bit-significand number nearest to 1/divisor, by long division of a power of two.
TDyadic NearestReciprocal(std::uint32_t divisor) {
  for (int k = 0;; ++k) {
    std::uint32_t remainder = 0;
    const TBig quotient = TBig::PowerOfTwo(k).Divide(divisor, remainder);
    if (quotient.BitLength() < 64) continue;
    // 2 × remainder against the divisor decides the rounding of the quotient.
    const std::uint64_t twice = 2 * std::uint64_t{remainder};
    const bool up = twice > divisor || (twice == divisor && quotient.Bit(0));
    return {up ? quotient.AddOne() : quotient, -k};
  }
}

const TDyadic Reciprocal32767 = NearestReciprocal(32767);
const TDyadic Reciprocal65535 = NearestReciprocal(65535);
const TDyadic OneTenth = NearestReciprocal(10);
const TDyadic OneFifth = NearestReciprocal(5);

// The bits of the double ±x, x rounded once to 53 bits; x must be in the normal range.
std::uint64_t DoubleBits(TDyadic x, bool negative) {
  if (x.N.IsZero()) return negative ? std::uint64_t{1} << 63 : 0;
  x = RoundToBits(x, 53);
  while (x.N.BitLength() < 53) x = {x.N.ShiftLeft(1), x.E - 1};
  if (x.N.BitLength() == 54) x = {x.N.ShiftRight(1), x.E + 1};  // rounded up to 2^53
  const int biased = x.E + 52 + 1023;
  EXPECT_TRUE(biased >= 1 && biased <= 2046) << "reference result outside the normal range";
  const std::uint64_t fraction = x.N.Low64() & ((std::uint64_t{1} << 52) - 1);
  return (negative ? std::uint64_t{1} << 63 : 0) | (static_cast<std::uint64_t>(biased) << 52) | fraction;
}

// What a count reads: ((count × reciprocal) × scale), each product rounded to 64 bits, then
// rounded to double.
std::uint64_t ReferenceVoltsBits(std::int32_t count, const TDyadic& reciprocal, std::uint32_t scale) {
  if (count == 0) return 0;
  const auto magnitude = static_cast<std::uint64_t>(count < 0 ? -static_cast<std::int64_t>(count) : count);
  TDyadic x = RoundToBits({TBig(magnitude) * reciprocal.N, reciprocal.E}, 64);
  x = RoundToBits({x.N * TBig(scale), x.E}, 64);
  return DoubleBits(x, count < 0);
}

// The bits a 16-bit field holds, read as the range code reads them.
std::int32_t AsCount(std::uint16_t raw, bool isSigned) {
  return isSigned && raw >= 0x8000 ? static_cast<std::int32_t>(raw) - 0x10000 : raw;
}

// The reading rules of the range codes.
std::uint64_t ReferenceOutputVoltsBits(std::uint16_t raw, std::uint8_t code) {
  switch (code) {
    case 0: return ReferenceVoltsBits(AsCount(raw, true), Reciprocal32767, 10);
    case 1: return ReferenceVoltsBits(AsCount(raw, false), Reciprocal65535, 10);
    case 2: return ReferenceVoltsBits(AsCount(raw, true), Reciprocal32767, 5);
    default: return ReferenceVoltsBits(AsCount(raw, false), Reciprocal32767, 10);
  }
}

// The integer nearest to ±x, ties to even.
std::int64_t NearestInteger(TDyadic x, bool negative) {
  std::uint64_t magnitude = 0;
  if (x.E >= 0) {
    magnitude = x.N.ShiftLeft(x.E).Low64();
  } else {
    const int dropped = -x.E;
    const int half = x.N.CompareLowWithHalf(dropped);
    TBig kept = x.N.ShiftRight(dropped);
    if (half > 0 || (half == 0 && kept.Bit(0))) kept = kept.AddOne();
    magnitude = kept.Low64();
  }
  return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

// What volts (finite) become: ((full scale × volts) × fraction), each product rounded to 64
// bits, then rounded to an integer.
std::int64_t ReferenceCount(double volts, std::uint32_t fullScale, const TDyadic& fraction) {
  const auto bits = std::bit_cast<std::uint64_t>(volts);
  const bool negative = (bits >> 63) != 0;
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fractionBits = bits & ((std::uint64_t{1} << 52) - 1);
  const TDyadic value = biased == 0 ? TDyadic{TBig(fractionBits), -1074}
                                    : TDyadic{TBig(fractionBits | (std::uint64_t{1} << 52)), biased - 1075};
  if (value.N.IsZero()) return 0;
  TDyadic x = RoundToBits({value.N * TBig(fullScale), value.E}, 64);
  x = RoundToBits({x.N * fraction.N, x.E + fraction.E}, 64);
  return NearestInteger(x, negative);
}

// The span of each writable code, and the field that SetDAVoltage leaves for any volts that
// are numbers: limited to the span, then converted.
struct TSpan {
  double Lowest, Highest;
  std::uint32_t FullScale;
  const TDyadic* Fraction;
};
const TSpan Spans[3] = {
    {-10.0, 10.0, 32767, &OneTenth},
    {0.0, 10.0, 65535, &OneTenth},
    {-5.0, 5.0, 32767, &OneFifth},
};

std::uint16_t ReferenceField(double volts, std::uint8_t code) {
  const TSpan& span = Spans[code];
  const double limited = volts < span.Lowest ? span.Lowest : (volts > span.Highest ? span.Highest : volts);
  const std::int64_t count = ReferenceCount(limited, span.FullScale, *span.Fraction);
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(count) & 0xFFFF);
}

std::uint64_t Bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// ---------------------------------------------------------------------------------------
// The reference itself, against the numbers stated for these conversions.

TEST(ConversionReference, ConstantsAreTheExtendedNumbersNearestToTheirValues) {
  // 1/32767 = 2^-15 (1 + 2^-15 + 2^-30 + ...) and so on: the expected significands follow
  // from the binary expansions.
  EXPECT_EQ(Reciprocal32767.N, TBig(0x8001000200040008u));
  EXPECT_EQ(Reciprocal32767.E, -78);
  EXPECT_EQ(Reciprocal65535.N, TBig(0x8000800080008001u));
  EXPECT_EQ(Reciprocal65535.E, -79);
  EXPECT_EQ(OneTenth.N, TBig(0xCCCCCCCCCCCCCCCDu));
  EXPECT_EQ(OneTenth.E, -67);
  EXPECT_EQ(OneFifth.N, TBig(0xCCCCCCCCCCCCCCCDu));
  EXPECT_EQ(OneFifth.E, -66);
}

TEST(ConversionReference, GivesTheStatedValues) {
  EXPECT_EQ(ReferenceVoltsBits(53, Reciprocal32767, 10), Bits(0.016174810022278514));
  EXPECT_EQ(ReferenceVoltsBits(-32768, Reciprocal32767, 10), Bits(-10.00030518509476));
  EXPECT_EQ(ReferenceCount(3.0, 65535, OneTenth), 19660);
  EXPECT_EQ(ReferenceCount(5.0, 32767, OneTenth), 16384);
}

// ---------------------------------------------------------------------------------------
// The code under test.

class Conversion : public ::testing::Test {
protected:
  void SetUp() override {
    Testing::ResetDriverVariables();
    RTD = Memory.Block();
  }
  void TearDown() override { Testing::ResetDriverVariables(); }

  TRTDBlock* Block() const { return Memory.Block(); }
  void SetRange(int card, int channel, std::uint8_t code) { DACRanges[card][channel] = code; }
  void SetInput(int card, int channel, std::int16_t count) { Rtd::ADCounts(Block(), card, channel).Store(count); }
  void SetOutput(int card, int channel, std::uint16_t raw) { Rtd::DACounts(Block(), card, channel).Store(raw); }
  std::uint16_t Output(int card, int channel) const { return Rtd::DACounts(Block(), card, channel).Load(); }

  std::vector<unsigned char> Snapshot() const {
    return std::vector<unsigned char>(Memory.Bytes(), Memory.Bytes() + TLowBlock::Size);
  }

  TLowBlock Memory;
};

// Every (card, channel) in turn, so that the loops below also cover the indexing.
int CardOf(int position) { return (position / Rtd::ChannelCount) % Rtd::CardCount; }
int ChannelOf(int position) { return position % Rtd::ChannelCount; }

TEST_F(Conversion, WithoutBlockReturnsZeroAndTouchesNothing) {
  RTD = nullptr;
  for (std::uint8_t code : {0, 1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << "code " << int{code});
    SetRange(0, 0, code);
    EXPECT_EQ(Bits(ADVoltage(0, 0)), Bits(0.0));
    EXPECT_EQ(Bits(DAVoltage(0, 0)), Bits(0.0));
    EXPECT_EQ(SetDAVoltage(0, 0, 5.0), 0);
    EXPECT_EQ(SetDAVoltage(3, 15, -5.0), 0);
  }
  const std::vector<unsigned char> zeros(TLowBlock::Size, 0);
  EXPECT_EQ(Snapshot(), zeros);
}

TEST_F(Conversion, EveryInputCountReadsExactly) {
  for (std::int32_t count = -32768; count <= 32767; ++count) {
    const int position = count & 63;
    SetInput(CardOf(position), ChannelOf(position), static_cast<std::int16_t>(count));
    const std::uint64_t got = Bits(ADVoltage(CardOf(position), ChannelOf(position)));
    const std::uint64_t expected = ReferenceVoltsBits(count, Reciprocal32767, 10);
    if (got != expected) ADD_FAILURE() << "count " << count << ": got bits " << std::hex << got << ", expected " << expected;
  }
}

TEST_F(Conversion, EveryOutputCountReadsExactlyByItsRangeCode) {
  for (std::uint8_t code : {0, 1, 2, 3, 4, 128, 255}) {
    SCOPED_TRACE(testing::Message() << "code " << int{code});
    for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
      const int position = static_cast<int>(raw * 7) & 63;
      const int card = CardOf(position), channel = ChannelOf(position);
      SetRange(card, channel, code);
      SetOutput(card, channel, static_cast<std::uint16_t>(raw));
      const std::uint64_t got = Bits(DAVoltage(card, channel));
      const std::uint64_t expected = ReferenceOutputVoltsBits(static_cast<std::uint16_t>(raw), code);
      if (got != expected) ADD_FAILURE() << "raw " << raw << ": got bits " << std::hex << got << ", expected " << expected;
    }
  }
}

TEST_F(Conversion, EveryCodeFrom3To255ReadsAsUnsignedTenPer32767) {
  for (int code = 3; code <= 255; ++code) {
    SCOPED_TRACE(testing::Message() << "code " << code);
    SetRange(1, 9, static_cast<std::uint8_t>(code));
    for (std::uint16_t raw : {0x0000, 0x0001, 0x7FFF, 0x8000, 0xC000, 0xFFFE, 0xFFFF}) {
      SetOutput(1, 9, raw);
      EXPECT_EQ(Bits(DAVoltage(1, 9)), ReferenceOutputVoltsBits(raw, 3)) << "raw " << raw;
    }
  }
}

struct TReadCase {
  const char* Name;
  std::uint8_t Code;  // 0xFF marks an input
  std::uint16_t Raw;
  double Volts;
};

TEST_F(Conversion, ReadsTheStatedValues) {
  const TReadCase cases[] = {
      {"input 32767", 0xFF, 0x7FFF, 10.0},
      {"input -32767", 0xFF, 0x8001, -10.0},
      {"input -32768", 0xFF, 0x8000, -10.00030518509476},
      {"input 1", 0xFF, 0x0001, 0.0003051850947599719},
      {"input 53", 0xFF, 53, 0.016174810022278514},
      {"input 0", 0xFF, 0, 0.0},
      {"code 0, 0x7FFF", 0, 0x7FFF, 10.0},
      {"code 0, 0x8000", 0, 0x8000, -10.00030518509476},
      {"code 0, 0xFFFF", 0, 0xFFFF, -0.0003051850947599719},
      {"code 1, 0xFFFF", 1, 0xFFFF, 10.0},
      {"code 1, 0x8000", 1, 0x8000, 5.0000762951094835},
      {"code 2, 0x7FFF", 2, 0x7FFF, 5.0},
      {"code 3, 0xFFFF", 3, 0xFFFF, 20.00030518509476},
      {"code 3, 0x7FFF", 3, 0x7FFF, 10.0},
      {"code 200, 0xFFFF", 200, 0xFFFF, 20.00030518509476},
  };
  for (const TReadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Code == 0xFF) {
      SetInput(2, 3, static_cast<std::int16_t>(c.Raw));
      EXPECT_EQ(Bits(ADVoltage(2, 3)), Bits(c.Volts));
    } else {
      SetRange(2, 3, c.Code);
      SetOutput(2, 3, c.Raw);
      EXPECT_EQ(Bits(DAVoltage(2, 3)), Bits(c.Volts));
    }
  }
}

struct TWriteCase {
  std::uint8_t Code;
  double Volts;
  std::uint16_t Raw;
};

// The stated counts, the exact halves among them, the ends of each span and what lies
// beyond them.
const TWriteCase WriteCases[] = {
    {0, 10.0, 0x7FFF}, {0, -10.0, 0x8001}, {0, 5.0, 0x4000}, {0, -5.0, 0xC000}, {0, 0.0, 0},
    {0, -0.0, 0}, {1, 10.0, 0xFFFF}, {1, 5.0, 0x8000}, {1, 3.0, 19660}, {1, 7.0, 45874},
    {1, 1.0, 6554}, {2, 5.0, 32767}, {2, -5.0, 0x8001}, {2, 2.5, 16384},
    // Beyond the span: the nearest end.
    {0, 10.5, 0x7FFF}, {0, -10.5, 0x8001}, {0, 1e300, 0x7FFF}, {0, -1e300, 0x8001},
    {0, std::numeric_limits<double>::infinity(), 0x7FFF}, {0, -std::numeric_limits<double>::infinity(), 0x8001},
    {0, std::numeric_limits<double>::max(), 0x7FFF},
    {1, -1.0, 0}, {1, -10.0, 0}, {1, -5e-324, 0}, {1, 10.000001, 0xFFFF}, {1, 65535.0, 0xFFFF},
    {1, std::numeric_limits<double>::infinity(), 0xFFFF}, {1, -std::numeric_limits<double>::infinity(), 0},
    {2, 7.5, 0x7FFF}, {2, -7.5, 0x8001}, {2, 10.0, 0x7FFF}, {2, -10.0, 0x8001},
    {2, std::numeric_limits<double>::infinity(), 0x7FFF}, {2, -std::numeric_limits<double>::infinity(), 0x8001},
    // Tiny and subnormal volts.
    {0, 5e-324, 0}, {0, -5e-324, 0}, {0, std::numeric_limits<double>::min(), 0}, {2, -1e-200, 0},
};

TEST_F(Conversion, WritesTheStatedCountsAndLimitsToTheSpan) {
  for (const TWriteCase& c : WriteCases) {
    SCOPED_TRACE(testing::Message() << "code " << int{c.Code} << ", " << c.Volts << " V");
    SetRange(3, 15, c.Code);
    SetOutput(3, 15, 0x5A5A);
    EXPECT_EQ(SetDAVoltage(3, 15, c.Volts), c.Raw);
    EXPECT_EQ(Output(3, 15), c.Raw);
    EXPECT_EQ(ReferenceField(c.Volts, c.Code), c.Raw) << "the reference disagrees";
  }
}

TEST_F(Conversion, WriteChangesOnlyItsOwnField) {
  for (int position = 0; position < 64; ++position) {
    const int card = CardOf(position), channel = ChannelOf(position);
    SCOPED_TRACE(testing::Message() << "card " << card << ", channel " << channel);
    for (int i = 0; i < static_cast<int>(TLowBlock::Size); ++i) Memory.Bytes()[i] = static_cast<unsigned char>(i * 37);
    SetRange(card, channel, static_cast<std::uint8_t>(position % 3));
    std::vector<unsigned char> expected = Snapshot();
    const std::uint16_t raw = SetDAVoltage(card, channel, 1.0);
    const std::size_t offset = 40 + 256 * static_cast<std::size_t>(card) + 58 + 2 * static_cast<std::size_t>(channel);
    expected[offset] = static_cast<unsigned char>(raw);
    expected[offset + 1] = static_cast<unsigned char>(raw >> 8);
    EXPECT_EQ(Snapshot(), expected);
    EXPECT_EQ(raw, ReferenceField(1.0, static_cast<std::uint8_t>(position % 3)));
  }
}

TEST_F(Conversion, NotANumberAndCodesFrom3LeaveTheFieldAndReturnIt) {
  const double nans[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                         std::bit_cast<double>(std::uint64_t{0x7FF0000000000001u})};
  for (std::uint8_t code : {0, 1, 2}) {
    for (double nan : nans) {
      SCOPED_TRACE(testing::Message() << "code " << int{code} << ", NaN bits " << std::hex << Bits(nan));
      SetRange(1, 4, code);
      SetOutput(1, 4, 0x1234);
      EXPECT_EQ(SetDAVoltage(1, 4, nan), 0x1234);
      EXPECT_EQ(Output(1, 4), 0x1234);
    }
  }
  for (int code = 3; code <= 255; ++code) {
    SCOPED_TRACE(testing::Message() << "code " << code);
    SetRange(1, 4, static_cast<std::uint8_t>(code));
    SetOutput(1, 4, static_cast<std::uint16_t>(0x8000 + code));
    EXPECT_EQ(SetDAVoltage(1, 4, 5.0), 0x8000 + code);
    EXPECT_EQ(Output(1, 4), 0x8000 + code);
  }
}

// Each channel goes by its own byte of DACRanges, 16 × card + channel.
TEST_F(Conversion, EachChannelGoesByItsOwnCode) {
  for (int target = 0; target < 64; ++target) {
    SCOPED_TRACE(testing::Message() << "code 1 at byte " << target);
    std::memset(DACRanges, 255, sizeof DACRanges);
    reinterpret_cast<std::uint8_t*>(DACRanges)[target] = 1;
    for (int position = 0; position < 64; ++position) SetOutput(position / 16, position % 16, 0xFFFF);
    for (int position = 0; position < 64; ++position) {
      const int card = position / 16, channel = position % 16;
      const double expected = position == target ? 10.0 : 20.00030518509476;
      EXPECT_EQ(Bits(DAVoltage(card, channel)), Bits(expected)) << "card " << card << ", channel " << channel;
      EXPECT_EQ(SetDAVoltage(card, channel, 5.0), position == target ? 0x8000 : 0xFFFF);
    }
  }
}

TEST_F(Conversion, ChangingTheCodeRereadsTheStoredCount) {
  SetRange(0, 7, 1);
  ASSERT_EQ(SetDAVoltage(0, 7, 10.0), 0xFFFF);
  SetRange(0, 7, 0);
  EXPECT_EQ(Bits(DAVoltage(0, 7)), Bits(-0.0003051850947599719));
}

// Volts that matter: a sweep over and beyond every span, and for every count the double
// nearest to the volts whose product is that count and a half, with its neighbours, where
// the roundings decide.
std::vector<double> SweepVolts(std::uint8_t code, int everyNth) {
  std::vector<double> volts;
  for (int step = -11 * 2048; step <= 11 * 2048; step += everyNth) volts.push_back(step / 2048.0);
  const TSpan& span = Spans[code];
  const double perCount = (code == 2 ? 5.0 : 10.0) / span.FullScale;
  const int lowest = code == 1 ? 0 : -32767, highest = code == 1 ? 65535 : 32767;
  for (int count = lowest; count < highest; count += everyNth) {
    const double middle = (count + 0.5) * perCount;
    const double above = std::nextafter(middle, 100.0), below = std::nextafter(middle, -100.0);
    volts.insert(volts.end(), {middle, above, std::nextafter(above, 100.0), below, std::nextafter(below, -100.0)});
  }
  return volts;
}

TEST_F(Conversion, DenseSweepOfVoltsWritesTheExactCounts) {
  for (std::uint8_t code : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "code " << int{code});
    SetRange(2, 11, code);
    for (double volts : SweepVolts(code, 1)) {
      const std::uint16_t got = SetDAVoltage(2, 11, volts);
      const std::uint16_t expected = ReferenceField(volts, code);
      if (got != expected || Output(2, 11) != expected)
        ADD_FAILURE() << std::hexfloat << volts << " V: got " << std::dec << got << ", expected " << expected;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Independence of the caller's floating-point state. The results are gathered while the
// state is changed and compared once it is back, so that the test's own arithmetic runs in
// the default state.

struct TResults {
  std::vector<std::uint64_t> Inputs, Outputs;
  std::vector<std::uint16_t> Writes;
};

class ConversionState : public Conversion {
protected:
  // Inputs and writes the gathering uses; every 5th tie point keeps this quick.
  void SetUp() override {
    Conversion::SetUp();
    for (std::uint8_t code : {0, 1, 2})
      for (double volts : SweepVolts(code, 5)) Writes.push_back({code, volts});
    for (const TWriteCase& c : WriteCases) Writes.push_back({c.Code, c.Volts});
  }

  // Every input count, every output count under codes 0 to 3, and the writes.
  TResults Gather() {
    TResults results;
    for (std::int32_t count = -32768; count <= 32767; ++count) {
      SetInput(1, 2, static_cast<std::int16_t>(count));
      results.Inputs.push_back(Bits(ADVoltage(1, 2)));
    }
    for (std::uint8_t code : {0, 1, 2, 3}) {
      SetRange(1, 2, code);
      for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
        SetOutput(1, 2, static_cast<std::uint16_t>(raw));
        results.Outputs.push_back(Bits(DAVoltage(1, 2)));
      }
    }
    for (const TWrite& write : Writes) {
      SetRange(1, 2, write.Code);
      results.Writes.push_back(SetDAVoltage(1, 2, write.Volts));
    }
    return results;
  }

  void ExpectExact(const TResults& results) {
    std::size_t index = 0;
    for (std::int32_t count = -32768; count <= 32767; ++count, ++index)
      if (results.Inputs[index] != ReferenceVoltsBits(count, Reciprocal32767, 10))
        ADD_FAILURE() << "input count " << count;
    index = 0;
    for (std::uint8_t code : {0, 1, 2, 3})
      for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw, ++index)
        if (results.Outputs[index] != ReferenceOutputVoltsBits(static_cast<std::uint16_t>(raw), code))
          ADD_FAILURE() << "code " << int{code} << ", raw " << raw;
    for (std::size_t i = 0; i < Writes.size(); ++i)
      if (results.Writes[i] != ReferenceField(Writes[i].Volts, Writes[i].Code))
        ADD_FAILURE() << "code " << int{Writes[i].Code} << ", " << std::hexfloat << Writes[i].Volts << " V";
  }

  struct TWrite {
    std::uint8_t Code;
    double Volts;
  };
  std::vector<TWrite> Writes;
};

TEST_F(ConversionState, ExactInEveryRoundingMode) {
  const int modes[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  const char* names[] = {"upward", "downward", "toward zero"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const int saved = std::fegetround();
    ASSERT_EQ(std::fesetround(modes[i]), 0);
    const TResults results = Gather();
    const int during = std::fegetround();
    std::fesetround(saved);
    EXPECT_EQ(during, modes[i]) << "a conversion changed the rounding mode";
    ExpectExact(results);
  }
}

// None of the exceptions of IEEE 754 but inexact, which any floating-point arithmetic may
// raise (the x87 products that the conversions stand for raise it too), also for volts that
// are not numbers, huge or subnormal. (A 32-bit x86 build copies a double argument through an
// x87 register, which flags a subnormal as a denormal operand; that flag is not one of the
// five and involves no rounding. The same copy turns a signaling NaN into a quiet one and
// raises invalid by itself, so such a build passes quiet NaNs only.)
TEST_F(ConversionState, RaisesNoFloatingPointExceptionButInexact) {
  std::vector<double> nans = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
#if !defined(__i386__)
  nans.push_back(std::bit_cast<double>(std::uint64_t{0x7FF0000000000001u}));
  nans.push_back(std::bit_cast<double>(std::uint64_t{0xFFF4000000000000u}));
#endif
  const int ieeeExceptions = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW;
  std::feclearexcept(FE_ALL_EXCEPT);
  const TResults results = Gather();
  std::vector<std::uint16_t> afterNaN;
  for (std::uint8_t code : {0, 1, 2}) {
    SetRange(1, 2, code);
    SetOutput(1, 2, 0x1234);
    for (double nan : nans) afterNaN.push_back(SetDAVoltage(1, 2, nan));
  }
  const int raised = std::fetestexcept(ieeeExceptions);
  EXPECT_EQ(raised, 0) << "flags raised: " << std::hex << raised;
  ExpectExact(results);
  for (std::uint16_t field : afterNaN) EXPECT_EQ(field, 0x1234);
}

#if defined(_WIN32) && defined(__i386__)
// A 32-bit Windows host may have set the x87 precision control to 53 bits.
TEST_F(ConversionState, ExactWithX87PrecisionControlAt53Bits) {
  const unsigned int saved = _controlfp(0, 0);
  _controlfp(_PC_53, _MCW_PC);
  const TResults results = Gather();
  const unsigned int during = _controlfp(0, 0);
  _controlfp(saved, _MCW_PC);
  EXPECT_EQ(during & _MCW_PC, static_cast<unsigned int>(_PC_53)) << "a conversion changed the precision control";
  ExpectExact(results);
}
#endif

// ---------------------------------------------------------------------------------------
// The fast route against the exact one, side by side, where the target has both. The tests
// above hold whichever route the exported functions take against the reference; these hold
// the fast route against the exact route for many more volts than the reference could afford.

#if DRAVIK_FAST_CONVERSION

namespace Routes = Dravik::Conversion;

TEST(ConversionRoutes, EveryCountReadsAlikeOnBothRoutes) {
  for (std::int32_t count = -32768; count <= 32767; ++count) {
    const auto input = static_cast<std::int16_t>(count);
    const std::uint64_t fast = Bits(Routes::FastInputVolts(input)), exact = Bits(Routes::ExactInputVolts(input));
    if (fast != exact) ADD_FAILURE() << "input " << count << ": fast " << std::hex << fast << ", exact " << exact;
  }
  for (std::uint8_t code : {0, 1, 2, 3, 4, 128, 255}) {
    SCOPED_TRACE(testing::Message() << "code " << int{code});
    for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
      const auto field = static_cast<std::uint16_t>(raw);
      const std::uint64_t fast = Bits(Routes::FastOutputVolts(code, field));
      const std::uint64_t exact = Bits(Routes::ExactOutputVolts(code, field));
      if (fast != exact) ADD_FAILURE() << "raw " << raw << ": fast " << std::hex << fast << ", exact " << exact;
    }
  }
}

// Writes volts on both routes and reports the first mismatches, then how many there were.
class TWriteComparison {
public:
  explicit TWriteComparison(std::uint8_t code) : FCode(code) {}
  void Check(double volts) {
    const std::uint16_t fast = Routes::FastOutputCount(FCode, volts), exact = Routes::ExactOutputCount(FCode, volts);
    if (fast != exact && ++FMismatches <= 20)
      ADD_FAILURE() << "code " << int{FCode} << ", " << std::hexfloat << volts << " V: fast " << std::dec << fast
                    << ", exact " << exact;
  }
  void Report() const {
    if (FMismatches > 20) ADD_FAILURE() << "code " << int{FCode} << ": " << FMismatches << " mismatches in all";
  }

private:
  std::uint8_t FCode;
  long FMismatches = 0;
};

// volts and the doubles up to `units` units in the last place above and below it.
std::vector<double> Around(double volts, int units) {
  std::vector<double> around = {volts};
  double above = volts, below = volts;
  for (int i = 0; i < units; ++i) {
    above = std::nextafter(above, 100.0);
    below = std::nextafter(below, -100.0);
    around.insert(around.end(), {above, below});
  }
  return around;
}

// Where the routes could part: volts whose products lie near a half count. Every double
// within four units in the last place of the volts of each half count (the two routes'
// products differ by less than two such units, and the half count's volts computed here are
// off by less than two), the stated volts, and the grid of 1/2048 V over and beyond each span
// with two neighbours on each side of every point: the exact route's products are exact
// halves for many of those points (5.0 V on code 0, 3.0 V on code 1, 2.5 V on code 2), which
// the fast route must notice it cannot round by itself.
std::vector<double> TieVolts(std::uint8_t code) {
  std::vector<double> volts;
  const TSpan& span = Spans[code];
  const double perCount = (code == 2 ? 5.0 : 10.0) / span.FullScale;
  const int lowest = code == 1 ? 0 : -32767, highest = code == 1 ? 65535 : 32767;
  for (int count = lowest; count < highest; ++count)
    for (double near : Around((count + 0.5) * perCount, 4)) volts.push_back(near);
  for (const TWriteCase& c : WriteCases)
    if (c.Code == code) volts.push_back(c.Volts);
  for (int step = -11 * 2048; step <= 11 * 2048; ++step)
    for (double near : Around(step / 2048.0, 2)) volts.push_back(near);
  return volts;
}

TEST(ConversionRoutes, TiesAndTheirNeighboursWriteAlikeOnBothRoutes) {
  for (std::uint8_t code : {0, 1, 2}) {
    TWriteComparison comparison(code);
    for (double volts : TieVolts(code)) comparison.Check(volts);
    comparison.Report();
  }
}

// SplitMix64: small, fast and the same on every target.
class TRandom {
public:
  explicit TRandom(std::uint64_t seed) : FState(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (FState += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1p-53; }
  // value moved away from or toward zero by up to 2^40 units in its last place, the number of
  // units spread over every scale from one up.
  double Near(double value) {
    const std::uint64_t units = Next() & ((std::uint64_t{1} << (Next() % 41)) - 1);
    const bool up = (Next() & 1) != 0;
    if (value == 0.0) return std::bit_cast<double>(units | (up ? std::uint64_t{1} << 63 : 0));
    const std::uint64_t bits = Bits(value);
    return std::bit_cast<double>(up ? bits + units : bits - units);
  }

private:
  std::uint64_t FState;
};

// Random volts of four kinds, alike in number: anywhere in and around the span (a quarter of
// its width beyond each end), near a half count, near an end of the span on either side, and
// any bits but a NaN's (huge, tiny, subnormal and infinite volts among them).
double RandomVolts(TRandom& random, std::uint8_t code) {
  const TSpan& span = Spans[code];
  switch (random.Next() % 4) {
    case 0: return span.Lowest + (span.Highest - span.Lowest) * (random.Unit() * 1.5 - 0.25);
    case 1: {
      const int lowest = code == 1 ? 0 : -32767, highest = code == 1 ? 65535 : 32767;
      const int count = lowest + static_cast<int>(random.Next() % static_cast<std::uint64_t>(highest - lowest));
      const double perCount = (code == 2 ? 5.0 : 10.0) / span.FullScale;
      return random.Near((count + 0.5) * perCount);
    }
    case 2: return random.Near((random.Next() & 1) != 0 ? span.Lowest : span.Highest);
    default:
      for (;;) {
        const std::uint64_t bits = random.Next();
        if ((bits & ~(std::uint64_t{1} << 63)) <= 0x7FF0000000000000u) return std::bit_cast<double>(bits);
      }
  }
}

// 10^7 random volts per code take about a second in an optimized build. Built with a
// sanitizer or without optimization (the test command's sanitizer build is both) the
// conversions run tens of times slower, so such builds take 10^6: still every kind of
// volts a quarter of a million times.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr long RandomVoltsPerCode = 1'000'000;
#else
constexpr long RandomVoltsPerCode = 10'000'000;
#endif

TEST(ConversionRoutes, RandomVoltsWriteAlikeOnBothRoutes) {
  for (std::uint8_t code : {0, 1, 2}) {
    TRandom random(0x5EED0000u + code);
    TWriteComparison comparison(code);
    for (long i = 0; i < RandomVoltsPerCode; ++i) comparison.Check(RandomVolts(random, code));
    comparison.Report();
  }
}

// A write on the fast route does not test the rounding mode: its band around the half counts
// holds in every mode. The volts near ties and a tenth of the random ones, written on both
// routes under each directed mode; the volts are made, and the results compared, in the
// default mode.
TEST(ConversionRoutes, WritesAlikeInEveryRoundingMode) {
  const int modes[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  const char* names[] = {"upward", "downward", "toward zero"};
  for (std::uint8_t code : {0, 1, 2}) {
    std::vector<double> volts = TieVolts(code);
    TRandom random(0xD1CE0000u + code);
    for (long i = 0; i < RandomVoltsPerCode / 10; ++i) volts.push_back(RandomVolts(random, code));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(testing::Message() << names[i] << ", code " << int{code});
      std::vector<std::uint16_t> fast(volts.size()), exact(volts.size());
      const int saved = std::fegetround();
      ASSERT_EQ(std::fesetround(modes[i]), 0);
      for (std::size_t k = 0; k < volts.size(); ++k) {
        fast[k] = Routes::FastOutputCount(code, volts[k]);
        exact[k] = Routes::ExactOutputCount(code, volts[k]);
      }
      std::fesetround(saved);
      long mismatches = 0;
      for (std::size_t k = 0; k < volts.size(); ++k)
        if (fast[k] != exact[k] && ++mismatches <= 20)
          ADD_FAILURE() << std::hexfloat << volts[k] << " V: fast " << std::dec << fast[k] << ", exact " << exact[k];
      EXPECT_EQ(mismatches, 0);
    }
  }
}

#else

TEST(ConversionRoutes, OnlyTheExactRouteOnThisTarget) {
  GTEST_SKIP() << "this target computes doubles in extended precision: the conversions have the exact route only";
}

#endif

// ---------------------------------------------------------------------------------------
// The x87 itself as a second witness, where there is one: it runs the arithmetic that the
// reference models, at 64-bit precision and round-to-nearest set for the occasion.
#if (defined(__i386__) || defined(__x86_64__)) && defined(__GNUC__)

struct TX87Number {
  std::uint64_t Significand;
  std::uint16_t SignAndExponent;
};

TX87Number ToX87(const TDyadic& value) {
  return {value.N.Low64(), static_cast<std::uint16_t>(value.E + 63 + 16383)};
}

// (count × reciprocal) × scale on the x87, stored as a double.
double X87Volts(std::int32_t count, const TX87Number& reciprocal, float scale) {
  const std::uint16_t controlWord = 0x037F;  // 64-bit precision, to nearest, all exceptions masked
  std::uint16_t saved;
  double result;
  asm volatile(
      "fnstcw %[saved]\n\t"
      "fldcw %[control]\n\t"
      "fildl %[count]\n\t"
      "fldt %[reciprocal]\n\t"
      "fmulp\n\t"
      "fmuls %[scale]\n\t"
      "fstpl %[result]\n\t"
      "fldcw %[saved]\n\t"
      : [saved] "=m"(saved), [result] "=m"(result)
      : [control] "m"(controlWord), [count] "m"(count), [reciprocal] "m"(reciprocal), [scale] "m"(scale)
      : "st", "st(1)");
  return result;
}

// (full scale × volts) × fraction on the x87, rounded to an integer.
std::int32_t X87Count(double volts, float fullScale, const TX87Number& fraction) {
  const std::uint16_t controlWord = 0x037F;
  std::uint16_t saved;
  std::int32_t result;
  asm volatile(
      "fnstcw %[saved]\n\t"
      "fldcw %[control]\n\t"
      "fldl %[volts]\n\t"
      "fmuls %[fullScale]\n\t"
      "fldt %[fraction]\n\t"
      "fmulp\n\t"
      "fistpl %[result]\n\t"
      "fldcw %[saved]\n\t"
      : [saved] "=m"(saved), [result] "=m"(result)
      : [control] "m"(controlWord), [volts] "m"(volts), [fullScale] "m"(fullScale), [fraction] "m"(fraction)
      : "st", "st(1)");
  return result;
}

TEST_F(Conversion, AgreesWithTheX87) {
  const TX87Number by32767 = ToX87(Reciprocal32767), by65535 = ToX87(Reciprocal65535);
  for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
    const std::int32_t asSigned = AsCount(static_cast<std::uint16_t>(raw), true);
    SetInput(0, 0, static_cast<std::int16_t>(asSigned));
    if (Bits(ADVoltage(0, 0)) != Bits(X87Volts(asSigned, by32767, 10.0f))) ADD_FAILURE() << "input " << asSigned;
    SetOutput(0, 0, static_cast<std::uint16_t>(raw));
    SetRange(0, 0, 1);
    if (Bits(DAVoltage(0, 0)) != Bits(X87Volts(static_cast<std::int32_t>(raw), by65535, 10.0f)))
      ADD_FAILURE() << "code 1, raw " << raw;
    SetRange(0, 0, 2);
    if (Bits(DAVoltage(0, 0)) != Bits(X87Volts(asSigned, by32767, 5.0f))) ADD_FAILURE() << "code 2, raw " << raw;
    SetRange(0, 0, 3);
    if (Bits(DAVoltage(0, 0)) != Bits(X87Volts(static_cast<std::int32_t>(raw), by32767, 10.0f)))
      ADD_FAILURE() << "code 3, raw " << raw;
  }
  const TX87Number tenth = ToX87(OneTenth), fifth = ToX87(OneFifth);
  for (std::uint8_t code : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "code " << int{code});
    SetRange(0, 0, code);
    const TSpan& span = Spans[code];
    for (double volts : SweepVolts(code, 1)) {
      if (volts < span.Lowest || volts > span.Highest) continue;
      const std::int32_t count = X87Count(volts, static_cast<float>(span.FullScale), code == 2 ? fifth : tenth);
      if (SetDAVoltage(0, 0, volts) != static_cast<std::uint16_t>(count))
        ADD_FAILURE() << std::hexfloat << volts << " V: the x87 gives " << std::dec << count;
    }
  }
}

#endif

// ---------------------------------------------------------------------------------------
// The 128-bit products that targets without a 128-bit integer type use, against the
// reference's multiplication.

TEST(ExtendedProduct, PortableProductsAreExact) {
  std::vector<std::uint64_t> values = {0, 1, 2, 0xFFFFFFFFu, 0x100000000u, 0xFFFFFFFFFFFFFFFFu,
                                       0x8000000000000000u, 0x8001000200040008u, 0xCCCCCCCCCCCCCCCDu};
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 200; ++i) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    values.push_back(seed);
  }
  for (std::uint64_t a : values)
    for (std::uint64_t b : values) {
      const TBig expected = TBig(a) * TBig(b);
      const Dravik::Extended::TWide wide = Dravik::Extended::MultiplyWidePortable(a, b);
      ASSERT_TRUE(wide.Low == expected.Low64() && TBig(wide.High) == expected.ShiftRight(64))
          << std::hex << a << " × " << b;
      const auto small = static_cast<std::uint32_t>(b);
      const TBig expectedSmall = TBig(a) * TBig(small);
      const Dravik::Extended::TWide narrow = Dravik::Extended::MultiplyWidePortable(a, small);
      ASSERT_TRUE(narrow.Low == expectedSmall.Low64() && TBig(narrow.High) == expectedSmall.ShiftRight(64))
          << std::hex << a << " × " << small;
    }
}

// The rounded products on their own: the second product of a write rounds ties that no
// count shows, so they are checked here against the reference's rounding.
TEST(ExtendedProduct, ProductsRoundToNearestWithTiesToEven) {
  using Dravik::Extended::TExtended;
  const auto check = [](std::uint64_t a, std::uint64_t b) {
    TDyadic expected = RoundToBits({TBig(a) * TBig(b), -10}, 64);
    if (expected.N.BitLength() == 65) expected = {expected.N.ShiftRight(1), expected.E + 1};
    const TExtended got = Dravik::Extended::Multiply(TExtended{a, -4}, TExtended{b, -6});
    ASSERT_TRUE(TBig(got.Significand) == expected.N && got.Exponent == expected.E)
        << std::hex << a << " × " << b << " gives " << got.Significand << " × 2^" << std::dec << got.Exponent;
  };
  std::uint64_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    const std::uint64_t odd = 2 * (seed >> 2) + 1;
    // 3 × 2^62 times an odd number leaves exactly one half in the dropped bits, with a kept
    // part of either parity.
    check(0xC000000000000000u, (std::uint64_t{1} << 63) | odd);
    // Random significands, and ones next to all ones, where the rounding may carry out.
    check(seed | (std::uint64_t{1} << 63), (seed * 31) | (std::uint64_t{1} << 63));
    check(~std::uint64_t{0} - (seed & 0xFF), ~std::uint64_t{0} - ((seed >> 8) & 0xFF));
  }
}

}  // namespace
