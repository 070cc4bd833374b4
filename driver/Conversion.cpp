// Conversion.cpp - ADVoltage, DAVoltage and SetDAVoltage.
// Counts to volts and volts to counts, bit-exact.
#include "Conversion.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "BlockAccess.h"
#include "Dravik.h"
#include "ExtendedProduct.h"

// Each conversion is two products, each rounded to the x87 extended format (64-bit
// significand, to nearest, ties to even), then one rounding to double or to an integer.
//
// The exact route does them exactly in integers (ExtendedProduct.h says why no floating-point
// arithmetic is used there). On x86-64 that costs a little more than switching the x87 to a
// known precision and back around the same products (bench/Conversion_bench.cpp has both),
// but it works the same on every target, the x87-less ones included, and leaves the caller's
// floating-point state, its exception flags included, untouched.
//
// The fast route (further below) gets the same bits from double products, where doubles are
// computed in double precision (Conversion.h): a read from one product, a table and a test of
// the rounding mode; a write from one product read in fixed point. Which route each build
// takes:
//
// - x86-64 (Linux, and the benchmarks): the fast route, which hands every read under a
//   directed rounding mode, and the rare writes it cannot be sure of, to the exact route.
// - 32-bit x86 with x87 arithmetic (the Windows target): the exact route, chosen here at
//   compile time; 32-bit x86 built for SSE2 arithmetic takes the fast route.
// - any build with KM_EXACT_CONVERSION defined (CMake option KM_EXACT_CONVERSION; the test
//   command's sanitizer build): the exact route.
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

// The bits of the volts for a magnitude from 0 to 65535.
constexpr std::uint64_t MagnitudeVoltsBits(const TCountScale& scale, std::uint32_t magnitude) {
  if (magnitude == 0) return 0;
  return magnitude == 0xFFFF ? scale.FullScaleBits : VoltsBitsFast(scale, magnitude);
}

// The volts of a count, widened exactly to 32 bits.
double CountToVolts(std::int32_t count, const TCountScale& scale) {
  // The magnitude and the sign without a branch: the sign of a measured count is as good as
  // random. negative is all ones for a negative count, else zero.
  const auto negative = static_cast<std::uint32_t>(count >> 31);
  const std::uint32_t magnitude = (static_cast<std::uint32_t>(count) ^ negative) - negative;
  return std::bit_cast<double>(MagnitudeVoltsBits(scale, magnitude) | (std::uint64_t{negative} << 63));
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

// The exact route handles volts as their bits only, never as a floating-point number, so
// that it raises no floating-point exception and depends on no floating-point state.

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

// The count of a raw 16-bit field as a range code reads it: codes 0 and 2 as signed (a raw
// count from 0x8000 on is raw - 2^16), the others as unsigned. That is told from the code
// itself, not from a row of a table, to keep a load off the way to the count's magnitude.
std::int32_t OutputCount(std::uint8_t code, std::uint32_t raw) {
  const std::uint32_t signBit = (code | 2) == 2 ? 0x8000u : 0u;
  return static_cast<std::int32_t>(raw) - static_cast<std::int32_t>((raw & signBit) << 1);
}

#if DRAVIK_FAST_CONVERSION
// ---------------------------------------------------------------------------------------
// The fast route.

static_assert(FLT_EVAL_METHOD == 0 && std::numeric_limits<double>::is_iec559,
              "the fast route needs IEEE doubles computed in double precision");

// A read's product is rounded in the caller's rounding mode, and the table below corrects the
// product rounded to nearest with ties to even, the default. A caller may have set another
// mode (the exported variables invite applications of every kind), so each read tests the
// mode by arithmetic, beside its own: 1 + 2^-60 and 1 - 2^-59 are both 1 under
// round-to-nearest; rounding upward makes the first 1 + 2^-52, downward and toward zero make
// the second 1 - 2^-53, so under every other mode the first is the greater. (The two small
// numbers differ so that the compiler takes each from memory into its addition, rather than
// one of them into a register of its own.) The 1 is read from a volatile so that the
// compiler, which assumes the default mode, cannot work the test out; the load hits the cache
// and the two additions run beside the conversion, where reading the control register (MXCSR)
// would cost about as much as the conversion itself. (A write needs no such test: see below.)
volatile const double One = 1.0;

inline bool RoundsDirected() {
  const double one = One;
  return one + 0x1p-60 > one - 0x1p-59;
}

// Counts to volts.
//
// The double nearest to reciprocal × scale is 10/32767 or 10/65535 worked out by the compiler
// (correctly rounded, as the hardware's division would be at run time); code 2's, 5/32767, is
// it halved exactly. For most counts the product count × step already is the exact route's
// result; for the others (415 of the magnitudes 1 to 65535 with 10/32767, 48 with 10/65535)
// it is one unit in the last place too small in magnitude, never more and never too large,
// since both steps lie just below the numbers they stand for. A table derived at compile time
// from the exact route tells them apart: one bit for each of the 65,536 values of a field
// (8 KiB), found from the raw bits by one shift. The few counts whose bit is set take a
// branch that adds the unit, which costs less than adding every count's bit: the product
// never leaves its register, and the branch is rarely mispredicted (it is taken for 0.7 % of
// random counts at 10/32767, 0.07 % at 10/65535). There is one table for each way of
// reading a field: signed at 10/32767 (the inputs and code 0, and code 2, whose products and
// exact results are code 0's both halved), unsigned at 10/65535 (code 1) and unsigned at
// 10/32767 (codes 3 to 255); only those in use take room in the cache. (A table of the odd
// magnitudes alone, 4 KiB for each step, would do as well, but finding a count's bit in it
// takes ten more instructions, more than the rest of the read adds to a bare product.)
//
// The exact route is asked for the odd magnitudes only: doubling a magnitude doubles the
// product and every rounding of the exact route alike (all far from the ends of the exponent
// range), so a magnitude needs the unit when its odd part does. That halves the work at
// compile time, where it is slow.
struct TOddBits {
  std::uint64_t Words[512];  // bit (odd >> 1) % 64 of word odd >> 7, for odd magnitudes
  bool Derived;              // every product was the exact result or one unit below it
};

// The bits of one part of the odd magnitudes. Clang allows one constant evaluation about a
// million steps, fewer than the whole takes, so the bits are derived in eight parts, each a
// constant of its own, and then joined.
constexpr int OddParts = 8;

constexpr TOddBits DeriveOddPart(const TCountScale& scale, double step, int part) {
  TOddBits bits{};
  bits.Derived = true;
  const std::uint32_t first = 0x10000u / OddParts * static_cast<std::uint32_t>(part);
  for (std::uint32_t odd = first + 1; odd < first + 0x10000u / OddParts; odd += 2) {
    const std::uint64_t exact = MagnitudeVoltsBits(scale, odd);
    const auto product = std::bit_cast<std::uint64_t>(static_cast<double>(odd) * step);
    if (exact == product + 1) bits.Words[odd >> 7] |= std::uint64_t{1} << ((odd >> 1) & 63);
    else if (exact != product) bits.Derived = false;
  }
  return bits;
}

template <const TCountScale& Scale, const double& Step, int Part>
constexpr TOddBits OddPart = DeriveOddPart(Scale, Step, Part);

template <const TCountScale& Scale, const double& Step, int... Parts>
constexpr TOddBits JoinOddParts(std::integer_sequence<int, Parts...>) {
  TOddBits bits{};
  bits.Derived = true;
  for (const TOddBits* part : {&OddPart<Scale, Step, Parts>...}) {
    for (int word = 0; word < 512; ++word) bits.Words[word] |= part->Words[word];
    bits.Derived = bits.Derived && part->Derived;
  }
  return bits;
}

template <const TCountScale& Scale, const double& Step>
constexpr TOddBits OddBitsOf = JoinOddParts<Scale, Step>(std::make_integer_sequence<int, OddParts>());

// One bit for each of the 65,536 values of a field, in the order of their raw bits: 1 when
// the product of the count that a way of reading gives for them needs one unit added.
struct TFieldBits {
  std::uint64_t Words[1024];
};

// The bits of one half of the field values, from the bits of the odd magnitudes; in two
// halves for the same reason as above.
constexpr TFieldBits SpreadHalf(const TOddBits& odd, bool isSigned, std::uint32_t half) {
  TFieldBits fields{};
  for (std::uint32_t raw = half * 0x8000u; raw < (half + 1) * 0x8000u; ++raw) {
    const std::uint32_t magnitude = isSigned && raw >= 0x8000u ? 0x10000u - raw : raw;
    if (magnitude == 0) continue;
    const std::uint32_t oddPart = magnitude >> std::countr_zero(magnitude);
    const std::uint64_t bit = (odd.Words[oddPart >> 7] >> ((oddPart >> 1) & 63)) & 1;
    fields.Words[raw >> 6] |= bit << (raw & 63);
  }
  return fields;
}

template <const TOddBits& Odd, bool IsSigned, std::uint32_t Half>
constexpr TFieldBits FieldHalf = SpreadHalf(Odd, IsSigned, Half);

template <const TOddBits& Odd, bool IsSigned>
constexpr TFieldBits SpreadOverFields() {
  TFieldBits fields{};
  for (int word = 0; word < 1024; ++word)
    fields.Words[word] = FieldHalf<Odd, IsSigned, 0>.Words[word] | FieldHalf<Odd, IsSigned, 1>.Words[word];
  return fields;
}

constexpr double StepBy32767 = 10.0 / 32767.0;
constexpr double StepBy65535 = 10.0 / 65535.0;
constexpr const TOddBits& OddBy32767 = OddBitsOf<InputScale, StepBy32767>;
constexpr const TOddBits& OddBy65535 = OddBitsOf<UnsignedTenScale, StepBy65535>;
static_assert(OddBy32767.Derived && OddBy65535.Derived,
              "a product is neither the exact result nor one unit below it: a table cannot correct it");

alignas(64) constexpr TFieldBits SignedBy32767 = SpreadOverFields<OddBy32767, true>();
alignas(64) constexpr TFieldBits UnsignedBy65535 = SpreadOverFields<OddBy65535, false>();
alignas(64) constexpr TFieldBits UnsignedBy32767 = SpreadOverFields<OddBy32767, false>();

// Whether the product for a field value needs one unit added. Found from the raw bits, the
// bit does not wait for the count's sign.
inline bool AddsOne(const TFieldBits& table, std::uint64_t raw) {
  return ((table.Words[raw >> 6] >> (raw & 63)) & 1) != 0;
}

// What DAVoltage needs of each range code, one entry per code, so that finding it takes no
// test: 0 and 2 read signed counts, 2 at 5/32767, which is code 0's table with its products
// and exact results halved; the others read unsigned counts.
struct TFastReadings {
  std::uint32_t SignBits[256];  // 0x8000 where the field is read as signed, else 0
  double Steps[256];
  const TFieldBits* Tables[256];
};

constexpr TFastReadings MakeFastReadings() {
  TFastReadings readings{};
  for (int code = 0; code < 256; ++code) {
    const bool isSigned = code == 0 || code == 2;
    readings.Steps[code] = code == 1 ? StepBy65535 : code == 2 ? StepBy32767 / 2 : StepBy32767;
    readings.Tables[code] = isSigned ? &SignedBy32767 : code == 1 ? &UnsignedBy65535 : &UnsignedBy32767;
    readings.SignBits[code] = isSigned ? 0x8000u : 0u;
  }
  return readings;
}

constexpr TFastReadings FastReadings = MakeFastReadings();

[[gnu::noinline, gnu::cold]] double ExactVoltsAside(std::int32_t count, const TCountScale& scale) {
  return CountToVolts(count, scale);
}

// The double next to a product, away from zero: a double's bits hold its magnitude apart
// from its sign, so adding one to them moves a negative product away from zero as it moves a
// positive one.
inline double NextAwayFromZero(double product) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(product) + 1);
}

// The few products that need their unit take a branch of their own, which costs less than
// adding every product's bit to it: the product then never leaves its register.
inline double InputVoltsFast(std::int16_t field) {
  const std::int64_t count = field;
  const double product = static_cast<double>(count) * StepBy32767;
  if (RoundsDirected()) [[unlikely]] return ExactVoltsAside(static_cast<std::int32_t>(count), InputScale);
  if (AddsOne(SignedBy32767, static_cast<std::uint16_t>(field))) [[unlikely]] return NextAwayFromZero(product);
  return product;
}

inline double OutputVoltsFast(std::size_t code, std::uint64_t raw) {
  // raw read as signed or unsigned: flipping the sign bit and taking it off again extends it.
  const std::uint64_t signBit = FastReadings.SignBits[code];
  const auto count = static_cast<std::int64_t>(raw ^ signBit) - static_cast<std::int64_t>(signBit);
  const double product = static_cast<double>(count) * FastReadings.Steps[code];
  if (RoundsDirected()) [[unlikely]]
    return ExactVoltsAside(static_cast<std::int32_t>(count), RangeOf(static_cast<std::uint8_t>(code)).Scale);
  if (AddsOne(*FastReadings.Tables[code], raw)) [[unlikely]] return NextAwayFromZero(product);
  return product;
}

// Volts to counts.
//
// The product y = volts × K, with K the double nearest to full scale × fraction (3276.7,
// 6553.5, 6553.4), rounds to the same integer as the exact route's X = ((full scale × volts)
// × fraction), both products rounded to 64 bits, except where a half count lies between them
// or on one of them. How far apart they can be, with T = full scale × fraction × volts the
// true value, |T| <= 65535 < 2^16 within every span, u = 2^-53 and w = 2^-64 the units of
// rounding to nearest of double and extended:
//
//   K = (full scale × fraction)(1 + k), |k| <= u;  y = volts × K (1 + e), |e| <= 2u in any
//   rounding mode:  |y - T| <= |T| (3u + 2u^2)
//   fraction = (0.1 or 0.2)(1 + f), X = T (1 + a)(1 + b)(1 + f), |a|, |b|, |f| <= w:
//   |X - T| <= |T| (3w + 3w^2 + w^3)
//
// so |y - X| < 2^16 (3.01 × 2^-53 + 3.01 × 2^-64) < 2^-35. When y lies at least that far from
// every half count, X lies on the same side of the same half counts and is none of them, and
// both round to the same integer.
//
// The fast route reads y in fixed point: it multiplies by K × 2^31 instead, which gives
// y × 2^31 exactly (a power of two changes no rounding), and has the hardware round that to
// an integer F, within one unit of it in any rounding mode (|F| < 2^47). F + 2^30 holds the
// nearest count above its low 31 bits and, in them, how far F / 2^31 lies above the half
// count below it. Unless F / 2^31 lies at least 4 units (2^-29 counts) from every half count,
// the volts go to the exact route: F / 2^31 is within 2^-31 + 2^-35 of X, so outside that band
// X rounds to the same count. Exact halves, such as 5.0 V on code 0 (16383.5 counts), lie in
// the band; random volts meet it about once in 3 × 10^8.
//
// This holds in every rounding mode, so writing needs no test of it. Volts are limited to the
// span first, as the exact route does; zero, subnormal, infinite and NaN volts take the exact
// route (a subnormal's product would raise the underflow flag, and NaN must not meet a
// floating-point operation at all).
struct TFastWritings {
  double Lowest[3], Highest[3];  // the span of codes 0, 1 and 2
  double ScaledCountsPerVolt[3]; // K × 2^31
};

constexpr int FixedPointBits = 31;
constexpr double FixedPointScale = 0x1p31;
constexpr TFastWritings FastWritings = {{-10.0, 0.0, -5.0},
                                        {10.0, 10.0, 5.0},
                                        {3276.7 * FixedPointScale, 6553.5 * FixedPointScale, 6553.4 * FixedPointScale}};
constexpr std::uint64_t HalfCount = std::uint64_t{1} << (FixedPointBits - 1);
constexpr std::uint64_t FractionMask = (std::uint64_t{1} << FixedPointBits) - 1;
constexpr std::uint64_t Band = 4;  // units of 2^-31 counts on each side of a half count

// The 16 bits that code 0, 1 or 2 stores for volts into field; false where the fast route
// leaves the volts to the exact one: volts in the band, and volts that are not normal doubles.
inline bool OutputFieldFast(std::size_t code, double volts, std::uint16_t& field) {
  // Normal volts have an exponent field from 1 to 0x7FE: one more, only those keep a bit of
  // 0x7FE set (the sign, above the field, is carried along and masked off).
  if ((((std::bit_cast<std::uint64_t>(volts) >> 52) + 1) & 0x7FE) == 0) [[unlikely]] return false;
  // Written so that the compiler limits without a branch (maxsd, minsd): the side of a span
  // that volts fall on is as good as random.
  double limited = volts > FastWritings.Lowest[code] ? volts : FastWritings.Lowest[code];
  limited = limited < FastWritings.Highest[code] ? limited : FastWritings.Highest[code];
  const auto fixed = static_cast<std::uint64_t>(std::llrint(limited * FastWritings.ScaledCountsPerVolt[code]));
  // F + 2^30 + 4: outside the band, the 4 carries nothing into the count above the 31 bits.
  const std::uint64_t biased = fixed + HalfCount + Band;
  if ((biased & FractionMask) < 2 * Band) [[unlikely]] return false;
  field = static_cast<std::uint16_t>(biased >> FixedPointBits);
  return true;
}

#endif  // DRAVIK_FAST_CONVERSION

// SetDAVoltage's write the exact way, for code 0, 1 or 2: nothing for NaN, which names no
// volts, told from its bits, before any floating-point operation could raise the invalid
// flag for it. The count is read back with a second load: the driver may have changed the
// field since the store.
inline std::uint16_t WriteExactly(Rtd::TField<std::uint16_t> field, std::size_t code, double volts) {
  const auto bits = std::bit_cast<std::uint64_t>(volts);
  if (!IsNotANumber(bits)) field.Store(VoltsToCount(Ranges[code], bits));
  return field.Load();
}

// The route the exported functions take. Write leaves a write that the fast route cannot
// make to WriteExactly, out of the way of the fast one.
#if DRAVIK_FAST_CONVERSION && !defined(KM_EXACT_CONVERSION)
double InputVolts(std::int16_t count) { return InputVoltsFast(count); }
double OutputVolts(std::size_t code, std::uint32_t raw) { return OutputVoltsFast(code, raw); }

[[gnu::noinline, gnu::cold]] std::uint16_t WriteExactlyAside(Rtd::TField<std::uint16_t> field, std::size_t code,
                                                             double volts) {
  return WriteExactly(field, code, volts);
}

inline std::uint16_t Write(Rtd::TField<std::uint16_t> field, std::size_t code, double volts) {
  std::uint16_t count = 0;
  if (!OutputFieldFast(code, volts, count)) [[unlikely]] return WriteExactlyAside(field, code, volts);
  field.Store(count);
  return field.Load();
}
#else
double InputVolts(std::int16_t count) { return CountToVolts(count, InputScale); }
double OutputVolts(std::size_t code, std::uint32_t raw) {
  return CountToVolts(OutputCount(static_cast<std::uint8_t>(code), raw), RangeOf(static_cast<std::uint8_t>(code)).Scale);
}
inline std::uint16_t Write(Rtd::TField<std::uint16_t> field, std::size_t code, double volts) {
  return WriteExactly(field, code, volts);
}
#endif

}  // namespace

// Both routes by name, for the tests.
namespace Conversion {

double ExactInputVolts(std::int16_t count) { return CountToVolts(count, InputScale); }
double ExactOutputVolts(std::uint8_t code, std::uint16_t raw) {
  return CountToVolts(OutputCount(code, raw), RangeOf(code).Scale);
}
std::uint16_t ExactOutputCount(std::uint8_t code, double volts) {
  return VoltsToCount(Ranges[code], std::bit_cast<std::uint64_t>(volts));
}

#if DRAVIK_FAST_CONVERSION
double FastInputVolts(std::int16_t count) { return InputVoltsFast(count); }
double FastOutputVolts(std::uint8_t code, std::uint16_t raw) { return OutputVoltsFast(code, raw); }
std::uint16_t FastOutputCount(std::uint8_t code, double volts) {
  std::uint16_t field = 0;
  return OutputFieldFast(code, volts, field) ? field : ExactOutputCount(code, volts);
}
#endif

}  // namespace Conversion

}  // namespace Dravik

extern "C" {

double DRAVIK_CALL ADVoltage(int32_t card, int32_t channel) {
  TRTDBlock* const block = RTD;
  if (block == nullptr) return 0.0;
  return Dravik::InputVolts(Rtd::ADCounts(block, card, channel).Load());
}

double DRAVIK_CALL DAVoltage(int32_t card, int32_t channel) {
  TRTDBlock* const block = RTD;
  if (block == nullptr) return 0.0;
  const std::size_t code = DACRanges[card][channel];
  return Dravik::OutputVolts(code, Rtd::DACounts(block, card, channel).Load());
}

uint16_t DRAVIK_CALL SetDAVoltage(int32_t card, int32_t channel, double volts) {
  TRTDBlock* const block = RTD;
  if (block == nullptr) return 0;
  const std::size_t code = DACRanges[card][channel];
  const Rtd::TField<std::uint16_t> field = Rtd::DACounts(block, card, channel);
  // Codes 3 to 255 have no span: nothing is written then, and the count is returned as it is.
  if (code < 3) return Dravik::Write(field, code, volts);
  return field.Load();
}

}  // extern "C"
