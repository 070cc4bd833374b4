// ExtendedProduct.h - products rounded to the x87 extended format (64-bit significand).
// Done exactly in integers.
#pragma once

#include <bit>
#include <cstdint>

// The conversions multiply by constants held in the x87's extended format and round every
// product to that format, to nearest with ties to even. Plain double arithmetic gives other
// results; long double is that format on some targets only; and even on the x87 a host may
// have set the precision control to 53 bits, or another rounding mode. So the products are
// formed here exactly, in integers, and rounded by hand. Nothing here is a floating-point
// operation, so neither the target nor the caller's floating-point state can change a result.
//
// Every function here works on positive numbers only. The callers keep the sign apart: each
// rounding is to nearest, which treats a number and its negative alike.
namespace Dravik::Extended {

// The positive number Significand × 2^Exponent, with bit 63 of Significand set.
struct TExtended {
  std::uint64_t Significand;
  std::int32_t Exponent;
};

// An unsigned 128-bit number High × 2^64 + Low.
struct TWide {
  std::uint64_t High;
  std::uint64_t Low;
};

// The full product of two 64-bit numbers from four 32-bit products, for targets without a
// 128-bit integer type (32-bit Windows among them).
constexpr TWide MultiplyWidePortable(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t lowHalf = 0xFFFFFFFFu;
  const std::uint64_t lowLow = (a & lowHalf) * (b & lowHalf);
  const std::uint64_t lowHigh = (a & lowHalf) * (b >> 32);
  const std::uint64_t highLow = (a >> 32) * (b & lowHalf);
  const std::uint64_t highHigh = (a >> 32) * (b >> 32);
  // Three numbers below 2^32 each: the sum cannot overflow.
  const std::uint64_t middle = (lowLow >> 32) + (lowHigh & lowHalf) + (highLow & lowHalf);
  return {highHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32), (middle << 32) | (lowLow & lowHalf)};
}

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 TUint128;
#endif

// The full product of two 64-bit numbers.
constexpr TWide MultiplyWide(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
  const TUint128 product = static_cast<TUint128>(a) * b;
  return {static_cast<std::uint64_t>(product >> 64), static_cast<std::uint64_t>(product)};
#else
  return MultiplyWidePortable(a, b);
#endif
}

// The full product of a 64-bit and a 32-bit number from two 32-bit products.
constexpr TWide MultiplyWidePortable(std::uint64_t a, std::uint32_t b) {
  const std::uint64_t low = (a & 0xFFFFFFFFu) * b;
  const std::uint64_t high = (a >> 32) * b;
  const std::uint64_t sum = low + (high << 32);
  return {(high >> 32) + (sum < low ? 1u : 0u), sum};
}

// The full product of a 64-bit and a 32-bit number.
constexpr TWide MultiplyWide(std::uint64_t a, std::uint32_t b) {
#if defined(__SIZEOF_INT128__)
  return MultiplyWide(a, std::uint64_t{b});
#else
  return MultiplyWidePortable(a, b);
#endif
}

// value + addend, for a sum below 2^128.
constexpr TWide Add(TWide value, std::uint64_t addend) {
  const std::uint64_t low = value.Low + addend;
  return {value.High + (low < addend ? 1u : 0u), low};
}

// 1 when kept + dropped / 2^64 is to be rounded up to kept + 1, else 0: dropped is more than
// one half, or exactly one half and kept is odd (ties to even). One comparison, with no
// branch, because which way a rounding goes is as good as random.
constexpr std::uint64_t RoundsUp(std::uint64_t kept, std::uint64_t dropped) {
  constexpr std::uint64_t half = std::uint64_t{1} << 63;
  return dropped > half - (kept & 1) ? 1 : 0;
}

// kept × 2^exponent after a rounding that may have carried kept from all ones to zero, that
// is to 2^64: then the significand is 2^63 and the exponent one more.
constexpr TExtended Renormalize(std::uint64_t kept, std::int32_t exponent) {
  const std::uint64_t carried = kept == 0 ? 1 : 0;
  return {kept | (carried << 63), exponent + static_cast<std::int32_t>(carried)};
}

// The product of an extended number and an integer of exactly Bits bits (its bit Bits - 1
// set), rounded to the extended format. Knowing the integer's length, the product has
// 63 + Bits or 64 + Bits bits, so only one bit decides how many low bits are dropped.
template <int Bits>
constexpr TExtended Multiply(TExtended a, std::uint32_t b) {
  static_assert(2 <= Bits && Bits <= 32);
  const TWide product = MultiplyWide(a.Significand, b);
  // 1 when the product has 64 + Bits bits: then Bits low bits are dropped, else Bits - 1.
  const auto longer = static_cast<int>(product.High >> (Bits - 1));
  const int excess = Bits - 1 + longer;
  std::uint64_t kept = (product.High << (64 - excess)) | (product.Low >> excess);
  // The dropped bits are kept left-aligned, so that one comparison with one half rounds them.
  const std::uint64_t dropped = product.Low << (64 - excess);
  kept += RoundsUp(kept, dropped);
  return Renormalize(kept, a.Exponent + excess);
}

// value × 2^exponent rounded to the extended format, for value of 2^64 and more: what the
// product of two significands gives.
constexpr TExtended RoundBroad(TWide value, std::int32_t exponent) {
  // The number has 64 + excess bits, excess from 1 to 64, and the low `excess` bits are
  // dropped. A shift by 64 is not defined, hence Low's shift in two steps.
  const int excess = 64 - std::countl_zero(value.High);
  std::uint64_t kept = (value.High << (64 - excess)) | ((value.Low >> 1) >> (excess - 1));
  const std::uint64_t dropped = value.Low << (64 - excess);
  kept += RoundsUp(kept, dropped);
  return Renormalize(kept, exponent + excess);
}

// The product of two extended numbers, rounded to the extended format.
constexpr TExtended Multiply(TExtended a, TExtended b) {
  return RoundBroad(MultiplyWide(a.Significand, b.Significand), a.Exponent + b.Exponent);
}

// The bits of the double nearest to ±value (ties to even). The value must lie well inside the
// normal range of double, as every volt value of the conversions does (a few thousandths to
// a few tens).
constexpr std::uint64_t ToDoubleBits(TExtended value, bool negative) {
  std::uint64_t kept = value.Significand >> 11;  // 53 bits, the leading one included
  kept += RoundsUp(kept, value.Significand << 53);
  // kept × 2^(Exponent + 11) is 1.f × 2^(Exponent + 63), with the biased exponent
  // Exponent + 63 + 1023. Adding kept, leading one included, to the field one below that
  // sets the field right, and a rounding that carried kept up to 2^53 raises it by one more.
  const std::uint64_t field = static_cast<std::uint64_t>(value.Exponent + 1086 - 1) << 52;
  return (negative ? std::uint64_t{1} << 63 : 0) | (field + kept);
}

// The integer nearest to value (ties to even). The value must be below 2^63, that is
// Exponent at most -1; the conversions' values stay below 2^17.
constexpr std::uint64_t RoundToInteger(TExtended value) {
  const int shift = -value.Exponent;
  if (shift > 64) return 0;  // below one half
  const std::uint64_t kept = (value.Significand >> 1) >> (shift - 1);
  const std::uint64_t dropped = value.Significand << (64 - shift);
  return kept + RoundsUp(kept, dropped);
}

// The extended number of a double's magnitude, exactly; the double must be normal (neither
// zero, subnormal, infinite nor NaN).
constexpr TExtended FromNormalDouble(std::uint64_t bits) {
  const auto biased = static_cast<std::int32_t>((bits >> 52) & 0x7FF);
  const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  return {significand << 11, biased - 1075 - 11};
}

}  // namespace Dravik::Extended
