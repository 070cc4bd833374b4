// Conversion.cpp - ADVoltage, DAVoltage and SetDAVoltage: counts to volts and volts to counts, bit-exact.
#include "Conversion.h"

#include <bit>
#include <cfloat>
#include <cmath>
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
// The fast route (further below) gets the same bits from one double product, a table and a
// test of the rounding mode, where doubles are computed in double precision (Conversion.h).
// Which route each build takes:
//
// - x86-64 (Linux, and the benchmarks): the fast route, which hands the rare writes it cannot
//   be sure of, and every conversion under a directed rounding mode, to the exact route.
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

// The products below are rounded to nearest with ties to even, the default mode. A caller
// may have set another (the exported variables invite applications of every kind), so each
// conversion tests the mode by arithmetic, beside its own: 1 + 2^-60 and 1 - 2^-60 are both 1
// under round-to-nearest and under no other mode (upward makes the first 1 + 2^-52,
// downward and toward zero make the second 1 - 2^-53). The small number is read from a
// volatile so that the compiler, which assumes the default mode, cannot work the test out;
// the load hits the cache and the two additions run beside the conversion, where reading
// the control register (MXCSR) would cost about as much as the conversion itself.
volatile const double TwoToMinus60 = 0x1p-60;

inline bool RoundsToNearest() {
  const double tiny = TwoToMinus60;
  return 1.0 + tiny == 1.0 - tiny;
}

// Counts to volts.
//
// The double nearest to reciprocal × scale is 10/32767 or 10/65535 worked out by the compiler
// (correctly rounded, as the hardware's division would be at run time); code 2's, 5/32767, is
// it halved exactly. For most counts the product count × step already is the exact route's
// result; for the others (415 of the magnitudes 1 to 65535 with 10/32767, 48 with 10/65535)
// it is one unit in the last place too small in magnitude, never more and never too large,
// since both steps lie just below the numbers they stand for. Which magnitudes need the unit
// added depends only on their odd part: doubling a magnitude doubles the product and every
// rounding of the exact route alike (all of them are far from the ends of the exponent
// range). So a table of one bit per odd magnitude, 4 KiB, derived below at compile time from
// the exact route, tells them apart; code 2 uses code 0's table, since its product and its
// exact result are code 0's both halved.
struct TAddOneTable {
  std::uint64_t Words[512];  // bit (odd >> 1) % 64 of word odd >> 7, for odd magnitudes
  bool Derived;              // every product was the exact result or one unit below it
};

// 1 when the product for this magnitude (0 to 65535) needs one unit added. Magnitude 0 reads
// the bit of magnitude 1, which the derivation requires to be clear.
constexpr std::uint64_t AddsOne(const TAddOneTable& table, std::uint32_t magnitude) {
  const std::uint32_t odd = magnitude >> std::countr_zero(magnitude | 0x10000u);
  return (table.Words[odd >> 7] >> ((odd >> 1) & 63)) & 1;
}

// The bits of the odd magnitudes of one part of a table, from the exact route. Clang allows
// one constant evaluation about a million steps, fewer than a whole table takes, so each
// table is derived in eight parts, each a constant of its own, and the parts are then joined.
constexpr int AddOneParts = 8;

constexpr TAddOneTable DeriveAddOnePart(const TCountScale& scale, double step, int part) {
  TAddOneTable table{};
  table.Derived = true;
  const std::uint32_t first = 0x10000u / AddOneParts * static_cast<std::uint32_t>(part);
  for (std::uint32_t odd = first + 1; odd < first + 0x10000u / AddOneParts; odd += 2) {
    const std::uint64_t exact = MagnitudeVoltsBits(scale, odd);
    const auto product = std::bit_cast<std::uint64_t>(static_cast<double>(odd) * step);
    if (exact == product + 1) table.Words[odd >> 7] |= std::uint64_t{1} << ((odd >> 1) & 63);
    else if (exact != product) table.Derived = false;
  }
  return table;
}

template <const TCountScale& Scale, const double& Step, int Part>
constexpr TAddOneTable AddOnePart = DeriveAddOnePart(Scale, Step, Part);

template <const TCountScale& Scale, const double& Step, int... Parts>
constexpr TAddOneTable JoinAddOneParts(std::integer_sequence<int, Parts...>) {
  TAddOneTable table{};
  table.Derived = true;
  for (const TAddOneTable* part : {&AddOnePart<Scale, Step, Parts>...}) {
    for (int word = 0; word < 512; ++word) table.Words[word] |= part->Words[word];
    table.Derived = table.Derived && part->Derived;
  }
  if (AddsOne(table, 1) != 0) table.Derived = false;
  return table;
}

template <const TCountScale& Scale, const double& Step>
constexpr TAddOneTable DeriveAddOne() {
  return JoinAddOneParts<Scale, Step>(std::make_integer_sequence<int, AddOneParts>());
}

constexpr double StepBy32767 = 10.0 / 32767.0;
constexpr double StepBy65535 = 10.0 / 65535.0;
alignas(64) constexpr TAddOneTable AddOneBy32767 = DeriveAddOne<InputScale, StepBy32767>();
alignas(64) constexpr TAddOneTable AddOneBy65535 = DeriveAddOne<UnsignedTenScale, StepBy65535>();
static_assert(AddOneBy32767.Derived && AddOneBy65535.Derived,
              "a product is neither the exact result nor one unit below it: the table cannot correct it");

struct TFastReading {
  double Step;
  const TAddOneTable* AddOne;
  const TCountScale* Exact;  // the exact route's scale, for the fallback
};

constexpr TFastReading FastInput = {StepBy32767, &AddOneBy32767, &InputScale};
// Codes 0, 1 and 2, then the one row of codes 3 to 255.
constexpr TFastReading FastReadings[4] = {
    FastInput,
    {StepBy65535, &AddOneBy65535, &UnsignedTenScale},
    {StepBy32767 / 2, &AddOneBy32767, &FiveScale},
    FastInput,
};

[[gnu::noinline, gnu::cold]] double ExactVoltsAside(std::int32_t count, const TCountScale& scale) {
  return CountToVolts(count, scale);
}

// The volts of a count, widened exactly to 32 bits.
inline double FastVolts(std::int32_t count, const TFastReading& reading) {
  const double product = static_cast<double>(count) * reading.Step;
  const auto negative = static_cast<std::uint32_t>(count >> 31);
  const std::uint32_t magnitude = (static_cast<std::uint32_t>(count) ^ negative) - negative;
  // A double's bits hold its magnitude apart from its sign: adding one to them moves a
  // negative product away from zero as it moves a positive one.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(product) + AddsOne(*reading.AddOne, magnitude);
  if (!RoundsToNearest()) [[unlikely]] return ExactVoltsAside(count, *reading.Exact);
  return std::bit_cast<double>(bits);
}

// Volts to counts.
//
// The product y = volts × K, with K the double nearest to full scale × fraction (3276.7,
// 6553.5, 6553.4), rounds to the same integer as the exact route's X = ((full scale × volts)
// × fraction), both products rounded to 64 bits, except where a half count lies between them
// or on one of them. How far apart they can be, with T = full scale × fraction × volts the
// true value, |T| <= 65535 < 2^16 within every span, u = 2^-53 and w = 2^-64 the units of
// rounding of double and extended:
//
//   K = (full scale × fraction)(1 + k), y = volts × K (1 + e),  |k|, |e| <= u:  |y - T| <= |T| (2u + u^2)
//   fraction = (0.1 or 0.2)(1 + f), X = T (1 + a)(1 + b)(1 + f),  |a|, |b|, |f| <= w:  |X - T| <= |T| (3w + 3w^2 + w^3)
//
// so |y - X| < 2^16 (2.01 × 2^-53 + 3.01 × 2^-64) < 2^-36. When y lies at least that far from
// every half count, X lies on the same side of the same half counts and is none of them, and
// both round to the same integer. The fast route takes the bound as 2^-32 (a margin of 16 that
// costs nothing): it keeps its integer n when |y - n| < 1/2 - 2^-32 and otherwise hands the
// volts to the exact route. Exact halves, such as 5.0 V on code 0 (16383.5 counts), are of
// that kind; random volts meet the band about once in 10^9.
//
// The integer comes from adding 1.5 × 2^52, which leaves y rounded to nearest, ties to even,
// in the low bits of the sum; y - n is exact (y and n are multiples of y's last place, and
// |y - n| <= 1/2). Volts are limited to the span first, as the exact route does; zero and
// subnormal volts, whose product would underflow, give 0 as they do there.
struct TFastWriting {
  double Lowest, Highest;  // the span
  double CountsPerVolt;    // K
};

constexpr TFastWriting FastWritings[3] = {
    {-10.0, 10.0, 3276.7},
    {0.0, 10.0, 6553.5},
    {-5.0, 5.0, 6553.4},
};

constexpr double RoundingOffset = 0x1.8p52;
constexpr double SafeDistance = 0.5 - 0x1p-32;

[[gnu::noinline, gnu::cold]] std::uint16_t ExactCountAside(std::uint8_t code, std::uint64_t bits) {
  return VoltsToCount(Ranges[code], bits);
}

// The 16 bits that code 0, 1 or 2 stores for volts; volts must not be NaN.
inline std::uint16_t FastVoltsToCount(std::uint8_t code, double volts) {
  const auto bits = std::bit_cast<std::uint64_t>(volts);
  if ((bits & 0x7FF0000000000000u) == 0) return 0;
  const TFastWriting& writing = FastWritings[code];
  // Written so that the compiler limits without a branch (maxsd, minsd): the side of a span
  // that volts fall on is as good as random.
  double limited = volts < writing.Lowest ? writing.Lowest : volts;
  limited = limited > writing.Highest ? writing.Highest : limited;
  const double product = limited * writing.CountsPerVolt;
  const double rounded = product + RoundingOffset;
  const double offset = product - (rounded - RoundingOffset);
  if (!(std::fabs(offset) < SafeDistance) || !RoundsToNearest()) [[unlikely]] return ExactCountAside(code, bits);
  // The sum's low 16 bits are n in two's complement: 1.5 × 2^52 has none set.
  return static_cast<std::uint16_t>(std::bit_cast<std::uint64_t>(rounded));
}

#endif  // DRAVIK_FAST_CONVERSION

// The route the exported functions take.
#if DRAVIK_FAST_CONVERSION && !defined(KM_EXACT_CONVERSION)
double InputVolts(std::int16_t count) { return FastVolts(count, FastInput); }
double OutputVolts(std::uint8_t code, std::uint32_t raw) {
  return FastVolts(OutputCount(code, raw), FastReadings[code < 3 ? code : 3]);
}
std::uint16_t OutputField(std::uint8_t code, double volts) { return FastVoltsToCount(code, volts); }
#else
double InputVolts(std::int16_t count) { return CountToVolts(count, InputScale); }
double OutputVolts(std::uint8_t code, std::uint32_t raw) { return CountToVolts(OutputCount(code, raw), RangeOf(code).Scale); }
std::uint16_t OutputField(std::uint8_t code, double volts) {
  return VoltsToCount(Ranges[code], std::bit_cast<std::uint64_t>(volts));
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
double FastInputVolts(std::int16_t count) { return FastVolts(count, FastInput); }
double FastOutputVolts(std::uint8_t code, std::uint16_t raw) {
  return FastVolts(OutputCount(code, raw), FastReadings[code < 3 ? code : 3]);
}
std::uint16_t FastOutputCount(std::uint8_t code, double volts) { return FastVoltsToCount(code, volts); }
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
  const std::uint8_t code = DACRanges[card][channel];
  return Dravik::OutputVolts(code, Rtd::DACounts(block, card, channel).Load());
}

uint16_t DRAVIK_CALL SetDAVoltage(int32_t card, int32_t channel, double volts) {
  TRTDBlock* const block = RTD;
  if (block == nullptr) return 0;
  const std::uint8_t code = DACRanges[card][channel];
  const Rtd::TField<std::uint16_t> field = Rtd::DACounts(block, card, channel);
  // Codes 3 to 255 have no span, and NaN names no volts: nothing is written then. NaN is told
  // from its bits, before any floating-point operation could raise the invalid flag for it.
  if (code < 3 && !Dravik::IsNotANumber(std::bit_cast<std::uint64_t>(volts))) field.Store(Dravik::OutputField(code, volts));
  // A second load: the driver may have changed the field since the store.
  return field.Load();
}

}  // extern "C"
