// Conversion.cpp - ADVoltage, DAVoltage and SetDAVoltage: counts to volts and volts to counts, bit-exact.
#include <bit>
#include <cstdint>

#include "BlockAccess.h"
#include "Dravik.h"
#include "ExtendedProduct.h"

// Each conversion is two products, each rounded to the x87 extended format (64-bit
// significand, to nearest, ties to even), then one rounding to double or to an integer.
// They are done exactly in integers (ExtendedProduct.h says why no floating-point
// arithmetic is used). On x86-64 that costs a little more than switching the x87 to a known
// precision and back around the same products (bench/Conversion_bench.cpp has both), but it
// works the same on every target, the x87-less ones included, and leaves the caller's
// floating-point state, its exception flags included, untouched.
namespace Dravik {

namespace {

using Extended::TExtended;
using Extended::TWide;

// The extended numbers nearest to the four constants, each Significand × 2^Exponent.
//
// 1/32767 = 2^-15 (1 + 2^-15 + 2^-30 + ...): the 64 significand bits hold the terms down to
// 2^-75, and the rest, below 2^-89, is less than half of the last place (2^-78).
constexpr TExtended OneBy32767 = {0x8001000200040008u, -78};
// 1/65535 = 2^-16 (1 + 2^-16 + 2^-32 + ...): the terms down to 2^-64 fill the significand,
// and the rest, 2^-80 (1 + 2^-16 + ...), is more than half of the last place (2^-79): up.
constexpr TExtended OneBy65535 = {0x8000800080008001u, -79};
// 0.1 = 2^-4 × 1.6, whose binary fraction repeats 1100; the rest after 64 bits is 0.8 of
// the last place: up. 0.2 is the same significand one binade higher.
constexpr TExtended OneTenth = {0xCCCCCCCCCCCCCCCDu, -67};
constexpr TExtended OneFifth = {0xCCCCCCCCCCCCCCCDu, -66};

// ---------------------------------------------------------------------------------------
// Counts to volts: ((magnitude × reciprocal) × scale), the scale being 10 or 5, that is
// 5 × 2^doubling.
//
// The plain way, with the general products of ExtendedProduct.h. It serves the one count
// the fast way below leaves out, and is the measure the fast way is built against.
constexpr std::uint64_t VoltsBitsPlainly(TExtended reciprocal, std::int32_t doubling, std::uint32_t magnitude) {
  const int shift = std::countl_zero(magnitude) - 16;  // to exactly 16 bits
  TExtended volts = Extended::Multiply<16>(reciprocal, magnitude << shift);
  volts.Exponent += doubling - shift;
  return Extended::ToDoubleBits(Extended::Multiply<3>(volts, 5), false);
}

// The fast way. Reading a count is what applications do all the time, so this is written
// for a short chain of dependent instructions, with fixed shifts and no branch:
//
// 1. The magnitude is shifted up to exactly 16 bits. Its product with the reciprocal then
//    lies in [2^78, 2^79) for every magnitude up to 65534 (asserted below), so the first
//    rounding always drops the low 15 bits.
// 2. That first product P1 lies in [2^63, 2^64]. Times 5 it has 66 or 67 bits, depending
//    on whether P1 reaches 2^66 / 5. Instead of finding that out after the multiplication,
//    P1 is multiplied by 10 where 5 would give 66 bits, so the second product always has
//    67 bits. Whether it would is known from the shifted magnitude alone, since P1 grows
//    with it: from FiveFrom on, worked out below at compile time from the same formula.
// 3. The second product is rounded to 64 bits (dropping 3) and then to 53 (dropping 11
//    more). Both roundings are read off the low 14 bits at once: see DoubleRoundsUp.
//
// Magnitude 65535, the largest unsigned count, makes the first product one bit longer; it
// is the one count left to the plain way, through a value worked out at compile time.
struct TFirstProduct {
  std::uint64_t Kept;  // the 64 bits kept
  std::uint64_t Up;    // 1 when the rounding adds one to Kept (which may then reach 2^64)
};

constexpr TFirstProduct FirstProduct(std::uint64_t reciprocal, std::uint32_t normalized) {
  const TWide product = Extended::MultiplyWide(reciprocal, normalized);
  // The dropped 15 bits against one half, with the kept part's lowest bit for the tie.
  const std::uint64_t odd = (product.Low >> 15) & 1;
  return {(product.High << 49) | (product.Low >> 15), (product.Low & 0x7FFF) + odd > 0x4000 ? 1u : 0u};
}

// The least first product (Kept + Up) whose product with 5 has 67 bits: ceil(2^66 / 5).
constexpr std::uint64_t FiveTimesReaches67Bits = 0xCCCCCCCCCCCCCCCDu;

constexpr bool FirstProductReaches(std::uint64_t reciprocal, std::uint32_t normalized) {
  const TFirstProduct first = FirstProduct(reciprocal, normalized);
  // Kept + Up >= the bound, written so that Kept + Up = 2^64 does not wrap.
  return first.Kept >= FiveTimesReaches67Bits - first.Up;
}

// The least normalized magnitude whose first product reaches the bound, by bisection.
constexpr std::uint32_t FiveFrom(std::uint64_t reciprocal) {
  std::uint32_t low = 0x8000, high = 0xFFFF;  // the answer lies in [low, high]
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    if (FirstProductReaches(reciprocal, middle)) high = middle;
    else low = middle + 1;
  }
  return low;
}

// 1 when the second product x, rounded first to 64 bits and that to 53, rounds up from its
// top 53 bits K, given x's low 14 bits r (x has 67 bits: the first rounding drops r's low 3
// bits, the second its high 11). With r' = r rounded to a multiple of 8 (ties to even at
// bit 3), K goes up when r' exceeds the half 2^13, or equals it and K is odd. Adding the
// rounding offset 3 + bit 3 to r leaves r'' within [r', r' + 8), so the test becomes
// r'' + 8 × (K odd) >= 2^13 + 8.
constexpr std::uint64_t DoubleRoundsUp(std::uint64_t low) {
  const std::uint64_t rounded = (low & 0x3FFF) + 3 + ((low >> 3) & 1) + ((low >> 11) & 8);
  return rounded >= 0x2008 ? 1 : 0;
}

// Everything one reciprocal and scale need, worked out at compile time.
struct TCountScale {
  std::uint64_t Reciprocal;   // the reciprocal's significand
  std::int32_t FieldBase;     // the result's exponent field less one, before the count's shifts
  std::uint32_t FiveFrom;     // normalized magnitudes from here on are multiplied by 5, below by 10
  std::uint64_t FullScaleBits;  // the result for magnitude 65535
};

constexpr TCountScale MakeCountScale(TExtended reciprocal, std::int32_t doubling) {
  // The volts are x × 2^(reciprocal exponent + 15 - shift + doubling - 1 + fives) for the
  // second product x, and K = x / 2^14 of 53 bits is the double's significand, leading one
  // included; the field is that exponent + 14 + 52 + 1023, less one for the leading one.
  return {reciprocal.Significand, reciprocal.Exponent + doubling + 15 - 1 + 14 + 52 + 1023 - 1,
          FiveFrom(reciprocal.Significand), VoltsBitsPlainly(reciprocal, doubling, 0xFFFF)};
}

constexpr TCountScale InputScale = MakeCountScale(OneBy32767, 1);  // × 1/32767 × 10
constexpr TCountScale UnsignedTenScale = MakeCountScale(OneBy65535, 1);  // × 1/65535 × 10
constexpr TCountScale FiveScale = MakeCountScale(OneBy32767, 0);  // × 1/32767 × 5

// What the fast way relies on, for both reciprocals: a normalized magnitude up to 65534 has
// a first product below 2^79 (so 15 bits are dropped), 65535 does not.
static_assert(Extended::MultiplyWide(OneBy32767.Significand, std::uint32_t{0xFFFE}).High < 0x8000);
static_assert(Extended::MultiplyWide(OneBy65535.Significand, std::uint32_t{0xFFFE}).High < 0x8000);
static_assert(Extended::MultiplyWide(OneBy32767.Significand, std::uint32_t{0xFFFF}).High >= 0x8000);
static_assert(Extended::MultiplyWide(OneBy65535.Significand, std::uint32_t{0xFFFF}).High >= 0x8000);

// The bits of the volts for a magnitude from 1 to 65534.
constexpr std::uint64_t VoltsBitsFast(const TCountScale& scale, std::uint32_t magnitude) {
  const int shift = 15 ^ (std::bit_width(magnitude) - 1);  // 15 - bit index of the leading one
  const std::uint32_t normalized = magnitude << shift;
  const TFirstProduct first = FirstProduct(scale.Reciprocal, normalized);
  const std::uint32_t fives = normalized >= scale.FiveFrom ? 1 : 0;
  const std::uint32_t factor = 10u >> fives;
  // (Kept + Up) × factor, in [2^66, 2^67).
  const TWide second = Extended::Add(Extended::MultiplyWide(first.Kept, factor), first.Up * factor);
  const std::uint64_t significand = (second.High << 50) | (second.Low >> 14);
  // A rounding that carries the significand to 2^53 raises the field by one as well.
  const auto field = static_cast<std::uint64_t>(scale.FieldBase - shift + static_cast<std::int32_t>(fives)) << 52;
  return field + significand + DoubleRoundsUp(second.Low);
}

// The fast way agrees with the plain one at the ends of the magnitudes and on both sides of
// the switch from 10 to 5 (the tests compare every count with an exact reference).
static_assert(VoltsBitsFast(InputScale, 1) == VoltsBitsPlainly(OneBy32767, 1, 1));
static_assert(VoltsBitsFast(InputScale, 0x7FFF) == VoltsBitsPlainly(OneBy32767, 1, 0x7FFF));
static_assert(VoltsBitsFast(InputScale, 0xFFFE) == VoltsBitsPlainly(OneBy32767, 1, 0xFFFE));
static_assert(VoltsBitsFast(InputScale, InputScale.FiveFrom) ==
              VoltsBitsPlainly(OneBy32767, 1, InputScale.FiveFrom));
static_assert(VoltsBitsFast(InputScale, InputScale.FiveFrom - 1) ==
              VoltsBitsPlainly(OneBy32767, 1, InputScale.FiveFrom - 1));
static_assert(VoltsBitsFast(UnsignedTenScale, UnsignedTenScale.FiveFrom) ==
              VoltsBitsPlainly(OneBy65535, 1, UnsignedTenScale.FiveFrom));
static_assert(VoltsBitsFast(UnsignedTenScale, UnsignedTenScale.FiveFrom - 1) ==
              VoltsBitsPlainly(OneBy65535, 1, UnsignedTenScale.FiveFrom - 1));

// The volts of a count, widened exactly to 32 bits.
double CountToVolts(std::int32_t count, const TCountScale& scale) {
  // The magnitude and the sign without a branch: the sign of a measured count is as good as
  // random. negative is all ones for a negative count, else zero.
  const auto negative = static_cast<std::uint32_t>(count >> 31);
  const std::uint32_t magnitude = (static_cast<std::uint32_t>(count) ^ negative) - negative;
  if (magnitude == 0) return 0.0;
  const std::uint64_t bits = magnitude == 0xFFFF ? scale.FullScaleBits : VoltsBitsFast(scale, magnitude);
  return std::bit_cast<double>(bits | (std::uint64_t{negative} << 63));
}

// ---------------------------------------------------------------------------------------
// The range codes, and volts to counts.

// How a range code scales its count (whether it reads it as signed is told in DAVoltage)
// and what it writes.
struct TRange {
  TCountScale Scale;
  std::uint32_t FullScale16;       // the full scale is FullScale16 × 2^-FullScaleHalving:
  std::int32_t FullScaleHalving;   // 32767 as 65534 × 2^-1, so that it has 16 bits as 65535 has
  TExtended Fraction;
  std::uint64_t Lowest, Highest;  // the span of volts, as the bits of the doubles
};

constexpr std::uint64_t VoltBits(double volts) { return std::bit_cast<std::uint64_t>(volts); }

// Codes 0, 1 and 2, then the one row of codes 3 to 255: they read their counts as unsigned
// at 10/32767 V per count and write nothing.
constexpr TRange Ranges[4] = {
    {InputScale, 65534, 1, OneTenth, VoltBits(-10.0), VoltBits(10.0)},
    {UnsignedTenScale, 65535, 0, OneTenth, VoltBits(0.0), VoltBits(10.0)},
    {FiveScale, 65534, 1, OneFifth, VoltBits(-5.0), VoltBits(5.0)},
    {InputScale, 0, 0, OneTenth, 0, 0},
};

const TRange& RangeOf(std::uint8_t code) { return Ranges[code < 3 ? code : 3]; }

// The volts are handled as their bits only, never as a floating-point number, so that the
// conversions raise no floating-point exception and depend on no floating-point state.

constexpr bool IsNotANumber(std::uint64_t bits) { return (bits & ~(std::uint64_t{1} << 63)) > 0x7FF0000000000000u; }

// A key whose unsigned order is the order of the numbers (NaN aside), -0 just below +0:
// negative numbers have all bits flipped, positive ones the sign bit set.
constexpr std::uint64_t OrderKey(std::uint64_t bits) {
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The 16 bits that a range stores for volts: (full scale × volts) × fraction in the extended
// format, rounded to an integer with ties to even. Volts outside the span, infinities
// included, are limited to it first, so the count is always one that the range reads back;
// volts must not be NaN.
std::uint16_t VoltsToCount(const TRange& range, std::uint64_t bits) {
  if (OrderKey(bits) < OrderKey(range.Lowest)) bits = range.Lowest;
  if (OrderKey(bits) > OrderKey(range.Highest)) bits = range.Highest;
  // Zero and subnormal volts: far below half a count, which takes 7.6e-5 V and more.
  if ((bits & 0x7FF0000000000000u) == 0) return 0;
  TExtended count = Extended::Multiply<16>(Extended::FromNormalDouble(bits), range.FullScale16);
  count.Exponent -= range.FullScaleHalving;
  count = Extended::Multiply(count, range.Fraction);
  // Within the span the magnitude is at most 65535 (32767 for the signed ranges).
  const auto magnitude = static_cast<std::uint32_t>(Extended::RoundToInteger(count));
  const bool negative = (bits >> 63) != 0;
  return static_cast<std::uint16_t>(negative ? 0x10000u - magnitude : magnitude);
}

}  // namespace

}  // namespace Dravik

extern "C" {

double DRAVIK_CALL ADVoltage(int32_t card, int32_t channel) {
  TRTDBlock* const block = RTD;
  if (block == nullptr) return 0.0;
  return Dravik::CountToVolts(Rtd::ADCounts(block, card, channel).Load(), Dravik::InputScale);
}

double DRAVIK_CALL DAVoltage(int32_t card, int32_t channel) {
  TRTDBlock* const block = RTD;
  if (block == nullptr) return 0.0;
  const std::uint8_t code = DACRanges[card][channel];
  const std::uint32_t raw = Rtd::DACounts(block, card, channel).Load();
  // Codes 0 and 2 read the count as signed: a raw count from 0x8000 on is raw - 2^16. That
  // is told from the code itself, not from its row of Ranges, to keep a load off the way to
  // the count's magnitude.
  const std::uint32_t signBit = (code | 2) == 2 ? 0x8000u : 0u;
  const auto count = static_cast<std::int32_t>(raw) - static_cast<std::int32_t>((raw & signBit) << 1);
  return Dravik::CountToVolts(count, Dravik::RangeOf(code).Scale);
}

uint16_t DRAVIK_CALL SetDAVoltage(int32_t card, int32_t channel, double volts) {
  TRTDBlock* const block = RTD;
  if (block == nullptr) return 0;
  const std::uint8_t code = DACRanges[card][channel];
  const Rtd::TField<std::uint16_t> field = Rtd::DACounts(block, card, channel);
  const auto bits = std::bit_cast<std::uint64_t>(volts);
  // Codes 3 to 255 have no span, and NaN names no volts: nothing is written then.
  if (code < 3 && !Dravik::IsNotANumber(bits)) field.Store(Dravik::VoltsToCount(Dravik::Ranges[code], bits));
  // A second load: the driver may have changed the field since the store.
  return field.Load();
}

}  // extern "C"
